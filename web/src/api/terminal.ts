import { currentGuestToken, request } from './client'
import { wsURL } from '../lib/ws'
import type { TerminalTabInfo } from '../lib/terminalTabs'

/** What the terminal tabs need to know of a stored server. */
export interface TerminalServer {
  id: number
  name: string
  host: string
  port: number
  username: string
}

/** The stored servers a terminal can be opened on (administrator). */
export const listTerminalServers = () =>
  request<{ servers: TerminalServer[] }>('GET', '/api/servers').then((v) => v.servers ?? [])

/**
 * The socket of a tab's shell. A quick tab names the host of this tab's guest
 * or quick session and carries its token; a server tab is the administrator's.
 */
export function terminalSocketURL(tab: Pick<TerminalTabInfo, 'kind' | 'serverId' | 'sid'>): string {
  if (tab.kind === 'quick') return wsURL('/ws/quick/', { sid: tab.sid, guest: currentGuestToken() })
  return wsURL(`/ws/terminal/${tab.serverId}`, { sid: tab.sid })
}

/**
 * Ends a tab's shell for good. While a guest or quick-session token is held the
 * server keys the request by it, so only that session's shells can be named.
 */
export const closeTerminal = (serverId: number, sid: string) =>
  request<{ ok: boolean }>('POST', '/api/terminal/close', { json: { server_id: serverId, sid } })
