// The terminal tabs of this browser tab. Each tab has its own identifier, kept
// with the tab list in session storage, so that after a reload every tab
// re-attaches to its running shell. While a guest or quick session is held
// only its tabs are shown (they need its token); otherwise the
// administrator's tabs on stored servers are.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import * as api from '../api'
import { OPEN_TABS_ACTIVE_KEY, OPEN_TABS_KEY, readText, writeText } from '../lib/storage'
import { newTabId } from '../lib/tabid'
import { nextActive, restoreTabs, storeTabsText, uniqueLabel, type TerminalTabInfo } from '../lib/terminalTabs'
import { useSessionStore } from './session'

export const useTerminalsStore = defineStore('terminals', () => {
  const session = useSessionStore()
  const stored = restoreTabs(
    readText(OPEN_TABS_KEY, 'sessionStorage'),
    readText(OPEN_TABS_ACTIVE_KEY, 'sessionStorage'),
    session.isGuest,
  )
  const all = ref<TerminalTabInfo[]>(stored.tabs)
  const activeSid = ref<string | null>(stored.active)

  const kind = computed<TerminalTabInfo['kind']>(() => (session.isGuest ? 'quick' : 'server'))
  const tabs = computed(() => all.value.filter((t) => t.kind === kind.value))
  const active = computed(() => tabs.value.find((t) => t.sid === activeSid.value) ?? tabs.value[0] ?? null)

  // Quick tabs belong to the session token they were opened with.
  watch(
    () => session.guestToken,
    () => {
      all.value = all.value.filter((t) => t.kind !== 'quick')
    },
  )

  watch(
    [all, activeSid],
    () => {
      writeText(OPEN_TABS_KEY, storeTabsText(all.value), 'sessionStorage')
      writeText(OPEN_TABS_ACTIVE_KEY, activeSid.value, 'sessionStorage')
    },
    { deep: true },
  )

  function add(tab: TerminalTabInfo): TerminalTabInfo {
    all.value.push(tab)
    activeSid.value = tab.sid
    return tab
  }

  /** A new terminal on a stored server, made the active tab. */
  function openServer(server: { id: number; name: string }): TerminalTabInfo {
    return add({ sid: newTabId(), kind: 'server', serverId: server.id, label: uniqueLabel(server.name, tabs.value) })
  }

  /** A new terminal on the host of this tab's guest or quick session. */
  function openQuick(): TerminalTabInfo {
    const t = session.guestTarget
    const base = t ? `${t.user}@${t.host}${t.port !== 22 ? ':' + t.port : ''}` : '终端'
    return add({ sid: newTabId(), kind: 'quick', serverId: 0, label: uniqueLabel(base, tabs.value) })
  }

  function activate(sid: string) {
    if (tabs.value.some((t) => t.sid === sid)) activeSid.value = sid
  }

  /** Closes the tab and ends its shell on the server. */
  async function close(sid: string) {
    const tab = all.value.find((t) => t.sid === sid)
    if (!tab) return
    activeSid.value = nextActive(tabs.value, sid, active.value?.sid ?? null)
    all.value = all.value.filter((t) => t.sid !== sid)
    try {
      await api.closeTerminal(tab.serverId, tab.sid)
    } catch (e) {
      api.showError(e, '结束远程会话失败')
    }
  }

  /**
   * Drops every tab on a deleted server, with its file panel. Its shells are
   * gone with it, so nothing is asked of the server.
   */
  function dropServer(serverId: number) {
    const gone = (t: TerminalTabInfo) => t.kind === 'server' && t.serverId === serverId
    activeSid.value = nextActive(tabs.value, gone, active.value?.sid ?? null)
    all.value = all.value.filter((t) => !gone(t))
  }

  return { tabs, active, openServer, openQuick, activate, close, dropServer }
})
