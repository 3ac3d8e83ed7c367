// The host a per-server page works on: a stored server (its API lives under
// "/api/servers/{id}/") or the host of this tab's guest session (under
// "/api/guest/", the guest token added by the API client). The monitor page's
// route names the guest's host with the server id "0".
export type HostTarget = { kind: 'server'; id: number } | { kind: 'guest' }

/** The target named by a route's serverId parameter: "0" (or anything that is not a positive id) is the guest's host. */
export function targetFromParam(serverId: string | undefined): HostTarget {
  const id = Number(serverId)
  return Number.isSafeInteger(id) && id > 0 ? { kind: 'server', id } : { kind: 'guest' }
}

/** The API path of a per-server sub-path: hostPath(t, 'monitor/history') -> "/api/servers/7/monitor/history" or "/api/guest/monitor/history". */
export function hostPath(target: HostTarget, sub: string): string {
  const rest = sub.replace(/^\/+/, '')
  return target.kind === 'server' ? `/api/servers/${target.id}/${rest}` : `/api/guest/${rest}`
}

/** The server id the file-manager, plugin and socket routes take: 0 for the guest's host. */
export function targetID(target: HostTarget): number {
  return target.kind === 'server' ? target.id : 0
}
