// The administrator's inventory as the workspace shows it: groups, servers and
// proxies, the server currently selected in the sidebar, and the last
// connection test of each server. Components change the inventory through the
// API and then call load(), so every view reads the same lists.
import { defineStore } from 'pinia'
import { computed, reactive, ref } from 'vue'
import * as api from '../api'
import { useTerminalsStore } from './terminals'

export interface TestState {
  running: boolean
  /** Set once a test finished: whether it logged in, and the text to show. */
  ok?: boolean
  text?: string
}

export const useServersStore = defineStore('servers', () => {
  const servers = ref<api.Server[]>([])
  const groups = ref<api.Group[]>([])
  const proxies = ref<api.Proxy[]>([])
  const loading = ref(false)
  const loaded = ref(false)
  const loadError = ref('')
  const currentId = ref<number | null>(null)
  const tests = reactive<Record<number, TestState>>({})

  const current = computed(() => servers.value.find((s) => s.id === currentId.value) ?? null)

  let pending: Promise<void> | null = null

  /** Reads the three lists again; concurrent calls share one round of requests. */
  function load(): Promise<void> {
    if (pending) return pending
    loading.value = true
    pending = (async () => {
      try {
        const [s, g, p] = await Promise.all([api.listServers(), api.listGroups(), api.listProxies()])
        servers.value = s
        groups.value = g
        proxies.value = p
        loadError.value = ''
        loaded.value = true
        if (currentId.value !== null && !s.some((x) => x.id === currentId.value)) currentId.value = null
        for (const id of Object.keys(tests).map(Number)) if (!s.some((x) => x.id === id)) delete tests[id]
      } catch (e) {
        loadError.value = api.errorText(e, '读取服务器列表失败')
      } finally {
        loading.value = false
        pending = null
      }
    })()
    return pending
  }

  /**
   * Runs one change of the inventory through the API, then reads the lists
   * again and shows `success`. A refused change shows the server's text and
   * reloads nothing. Never throws; answers whether the change went through.
   */
  async function change(work: () => Promise<unknown>, success: string): Promise<boolean> {
    try {
      await work()
    } catch (e) {
      api.showError(e)
      return false
    }
    await load()
    api.showSuccess(success)
    return true
  }

  /**
   * Deletes a stored server. The server ends its terminal and file sessions,
   * so its tabs (with their file panels) close here at once, before they
   * could offer to reopen a shell that can no longer be.
   */
  function remove(id: number): Promise<boolean> {
    return change(async () => {
      await api.deleteServer(id)
      useTerminalsStore().dropServer(id)
    }, '服务器已删除')
  }

  function select(id: number | null) {
    currentId.value = id
  }

  /** Selects the server and opens a new terminal tab on it. */
  function openTerminal(server: api.Server) {
    currentId.value = server.id
    useTerminalsStore().openServer(server)
  }

  /** Tests the stored server's login; the result stays beside the server until the next test or change. */
  async function test(id: number): Promise<TestState> {
    const state: TestState = { running: true }
    tests[id] = state
    try {
      const r = await api.testServer(id)
      tests[id] = r.ok ? { running: false, ok: true, text: '连接成功' } : { running: false, ok: false, text: r.error || '连接失败' }
    } catch (e) {
      tests[id] = { running: false, ok: false, text: api.errorText(e, '连接测试失败') }
    }
    return tests[id]
  }

  function clearTest(id: number) {
    delete tests[id]
  }

  const groupName = (id: number | null) => (id === null ? '' : (groups.value.find((g) => g.id === id)?.name ?? ''))
  const proxyName = (id: number | null) => (id === null ? '' : (proxies.value.find((p) => p.id === id)?.name ?? ''))

  return { servers, groups, proxies, loading, loaded, loadError, currentId, current, tests, load, change, remove, select, openTerminal, test, clearTest, groupName, proxyName }
})
