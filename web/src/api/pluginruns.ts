// Plugins on a server: the plugin session a plugin page works in, and the
// address of the page in its frame. The page itself runs commands through
// the bridge script; the console only opens and closes its session.
import { apiURL, currentGuestToken, request } from './client'
import { pluginRenderURL } from './plugins'

/**
 * Opens a plugin session on a stored server (or, with id 0 while this tab
 * holds a guest token, on the guest's or quick session's host) and answers
 * its id.
 */
export async function openPluginSession(serverID: number, signal?: AbortSignal): Promise<string> {
  const v = await request<{ session_id: string }>('POST', '/api/plugins/session', { json: { server_id: serverID }, signal })
  return v.session_id
}

export async function closePluginSession(sessionID: string): Promise<void> {
  await request('POST', '/api/plugins/session/close', { json: { session_id: sessionID } })
}

/** Closes a session while the page goes away: the request outlives the page. */
export function closePluginSessionOnExit(sessionID: string): void {
  void fetch(apiURL('/api/plugins/session/close'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ session_id: sessionID }),
    credentials: 'same-origin',
    keepalive: true,
  }).catch(() => {
    // the idle time ends a session that could not be closed
  })
}

/**
 * The address of a plugin's page in its frame: the bridge script reads the
 * server, the session and (for a guest or quick session) the token from it.
 */
export function pluginFrameURL(pluginID: string, serverID: number, sessionID: string): string {
  const params = new URLSearchParams({ server_id: String(serverID), session_id: sessionID })
  const guest = currentGuestToken()
  if (guest) params.set('guest', guest)
  return `${pluginRenderURL(pluginID)}?${params.toString()}`
}
