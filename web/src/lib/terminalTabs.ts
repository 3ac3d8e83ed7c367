// The terminal tabs of one browser tab, kept in session storage ("open_tabs"
// and "open_tabs_active") so that a reload shows the same tabs and each
// re-attaches to its running shell by its identifier.
import { isTabId } from './tabid'

export interface TerminalTabInfo {
  /** The tab identifier: the server keys the shell by it. */
  sid: string
  /** A stored server ("server") or the host of this tab's guest or quick session ("quick"). */
  kind: 'server' | 'quick'
  /** The stored server's id; 0 for a quick tab. */
  serverId: number
  /** The text on the tab. */
  label: string
}

export interface StoredTabs {
  tabs: TerminalTabInfo[]
  active: string | null
}

function validTab(v: unknown): v is TerminalTabInfo {
  if (!v || typeof v !== 'object') return false
  const t = v as Record<string, unknown>
  if (!isTabId(t.sid) || typeof t.label !== 'string') return false
  if (t.kind === 'server') return Number.isSafeInteger(t.serverId) && (t.serverId as number) > 0
  return t.kind === 'quick' && t.serverId === 0
}

/**
 * The tabs kept in storage. Broken entries and repeated identifiers are
 * dropped; quick tabs are dropped unless the tab still holds its guest or
 * quick session (without its token there is no way to the shell).
 */
export function restoreTabs(tabsText: string | null, activeText: string | null, withQuickSession: boolean): StoredTabs {
  let list: unknown
  try {
    list = tabsText ? JSON.parse(tabsText) : []
  } catch {
    list = []
  }
  const seen = new Set<string>()
  const tabs: TerminalTabInfo[] = []
  for (const v of Array.isArray(list) ? list : []) {
    if (!validTab(v) || seen.has(v.sid)) continue
    if (v.kind === 'quick' && !withQuickSession) continue
    seen.add(v.sid)
    tabs.push({ sid: v.sid, kind: v.kind, serverId: v.serverId, label: v.label.slice(0, 200) })
  }
  const active = activeText && seen.has(activeText) ? activeText : (tabs[0]?.sid ?? null)
  return { tabs, active }
}

export function storeTabsText(tabs: TerminalTabInfo[]): string {
  return JSON.stringify(tabs.map(({ sid, kind, serverId, label }) => ({ sid, kind, serverId, label })))
}

/** A label not yet used by another tab: "web", then "web (2)", "web (3)", ... */
export function uniqueLabel(base: string, tabs: TerminalTabInfo[]): string {
  const used = new Set(tabs.map((t) => t.label))
  if (!used.has(base)) return base
  for (let n = 2; ; n++) if (!used.has(`${base} (${n})`)) return `${base} (${n})`
}

/**
 * The tab to show once `closing` (a tab's identifier, or a test of which tabs
 * go) has gone: the active tab when it stays, else the nearest one that stays
 * on its right, else on its left.
 */
export function nextActive(tabs: TerminalTabInfo[], closing: string | ((t: TerminalTabInfo) => boolean), active: string | null): string | null {
  const goes = typeof closing === 'string' ? (t: TerminalTabInfo) => t.sid === closing : closing
  const i = tabs.findIndex((t) => t.sid === active)
  if (i < 0 || !goes(tabs[i])) return active
  const right = tabs.slice(i + 1).find((t) => !goes(t))
  const left = tabs.slice(0, i).reverse().find((t) => !goes(t))
  return (right ?? left)?.sid ?? null
}
