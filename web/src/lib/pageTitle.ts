// The browser tab's title: the server first (among many open tabs it is what
// tells them apart), then the page, then the product, as index.html names it:
// "web-01 · 工作台 - Tarnovel-QUORDA-AI运维助手", "web-01 · 监控 - ...",
// "快速连接 - ...". App.vue sets it for every page from the route and the
// stores; no page sets it itself.

export const PRODUCT_NAME = 'Tarnovel-QUORDA-AI运维助手'

/** The title of a page (the route's title) on a server (its name, or "" for none). */
export function documentTitle(page: string, server = ''): string {
  const head = [server.trim(), page.trim()].filter(Boolean).join(' · ')
  return head ? `${head} - ${PRODUCT_NAME}` : PRODUCT_NAME
}

/** What the title may name a server from. */
export interface TitleSources {
  /** The route's server id parameter (monitor and plugin pages), if it has one. */
  serverIdParam?: string
  /** The workspace's active terminal tab, if any. */
  activeTab?: { kind: 'server' | 'quick'; serverId: number; label: string } | null
  /** The selected server of the workspace's sidebar (administrator). */
  currentServerId?: number | null
  /** The stored servers as far as they are read. */
  servers: readonly { id: number; name: string }[]
  /** The host of this tab's guest or quick session, or "". */
  guestHost: string
}

/**
 * The server a page is about: a page of one server (monitor, plugins) names
 * the server of its address ("0" is the guest's host); the workspace names
 * the server of the active terminal, else the one selected in the sidebar,
 * else the guest's host. "" when there is none, or when the stored server is
 * not read yet.
 */
export function titleServer(src: TitleSources): string {
  const nameOf = (id: number) => src.servers.find((s) => s.id === id)?.name ?? ''
  if (src.serverIdParam !== undefined) {
    const id = Number(src.serverIdParam)
    return Number.isSafeInteger(id) && id > 0 ? nameOf(id) : src.guestHost
  }
  const tab = src.activeTab
  if (tab) return tab.kind === 'server' ? nameOf(tab.serverId) || tab.label : src.guestHost || tab.label
  if (src.guestHost) return src.guestHost
  return src.currentServerId ? nameOf(src.currentServerId) : ''
}
