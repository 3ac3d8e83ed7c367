// systemd services, the crontab, SSH login logs and per-connection traffic of
// one host (a stored server or the guest's host).
import { request } from './client'
import { hostPath, type HostTarget } from './target'

// ---- services ----

/** One service unit as `systemctl list-units` shows it, with its unit-file state ("unknown" when unread). */
export interface ServiceUnit {
  name: string
  load: string
  active: string
  sub: string
  enabled: string
  description: string
}

export type ServiceAction = 'start' | 'stop' | 'restart' | 'reload' | 'enable' | 'disable'

const unitPath = (t: HostTarget, name: string, what: string) =>
  hostPath(t, `services/${encodeURIComponent(name)}/${what}`)

export async function listServices(t: HostTarget): Promise<ServiceUnit[]> {
  const r = await request<{ services: ServiceUnit[] | null }>('GET', hostPath(t, 'services'))
  return r.services ?? []
}

/** Runs the action; the answer only says that it was done, naming the unit and the action. */
export function serviceAction(
  t: HostTarget,
  name: string,
  action: ServiceAction,
): Promise<{ ok: boolean; name: string; action: ServiceAction }> {
  return request('POST', unitPath(t, name, 'action'), { json: { action } })
}

/** `systemctl status` of the unit (also for a stopped one). */
export async function serviceStatus(t: HostTarget, name: string): Promise<string> {
  return (await request<{ status: string }>('GET', unitPath(t, name, 'status'))).status
}

/** The unit's last `tail` journal lines (1 to 1000). */
export async function serviceLogs(t: HostTarget, name: string, tail: number): Promise<string> {
  return (await request<{ logs: string }>('GET', unitPath(t, name, 'logs'), { query: { tail } })).logs
}

// ---- crontab ----

/** The login user's crontab, line by line; null when the user has none yet. */
export async function getCrontab(t: HostTarget): Promise<string[] | null> {
  return (await request<{ lines: string[] | null }>('GET', hostPath(t, 'crontab'))).lines
}

export async function addCronLine(t: HostTarget, line: string): Promise<void> {
  await request('POST', hostPath(t, 'crontab'), { json: { line } })
}

/** Replaces entry n (from 1) of the listing. */
export async function updateCronLine(t: HostTarget, n: number, line: string): Promise<void> {
  await request('PUT', hostPath(t, `crontab/${n}`), { json: { line } })
}

export async function deleteCronLine(t: HostTarget, n: number): Promise<void> {
  await request('DELETE', hostPath(t, `crontab/${n}`))
}

// ---- SSH login logs ----

export interface SSHLoginLog {
  ip: string
  user: string
  success: boolean
  /** Local time of the console (its zone is the page's time_zone), "2006-01-02 15:04:05". */
  time: string
}

export interface SSHLoginLogsPage {
  logs: SSHLoginLog[]
  total: number
  page: number
  page_size: number
  success_count: number
  failed_count: number
  first_time?: string
  last_time?: string
  /** The console's zone that every time here (and from/to) is in: "UTC+08:00", "UTC", or "UTC+01:00/UTC+02:00" across a daylight-saving change. */
  time_zone: string
  source?: string
  error?: string
}

export interface SSHLoginLogsQuery {
  /** "2006-01-02T15:04" in the console's zone, or an RFC 3339 time. */
  from?: string
  to?: string
  status?: 'success' | 'fail'
  page?: number
  page_size?: number
  /** Collect anew instead of using the cached collection. */
  force?: boolean
  archive?: string
}

export function getSSHLoginLogs(t: HostTarget, q: SSHLoginLogsQuery): Promise<SSHLoginLogsPage> {
  return request<SSHLoginLogsPage>('GET', hostPath(t, 'monitor/ssh-login-logs'), {
    query: {
      from: q.from || undefined,
      to: q.to || undefined,
      status: q.status,
      page: q.page,
      page_size: q.page_size,
      force: q.force ? 1 : undefined,
      archive: q.archive || undefined,
    },
  })
}

/** The rotated archives of the host's authentication log, newest first, and a message when they cannot be read. */
export async function getSSHLogArchives(t: HostTarget): Promise<{ archives: string[]; error: string }> {
  const r = await request<{ archives: string[] | null; error?: string }>('GET', hostPath(t, 'monitor/ssh-login-logs/archives'))
  return { archives: r.archives ?? [], error: r.error ?? '' }
}

// ---- connections ----

export interface ConnPair {
  source_ip: string
  source_port: number
  dest_ip: string
  dest_port: number
  /** Bytes per second from source to destination. */
  tx_bps: number
  rx_bps: number
}

export interface ConnectionsResult {
  nic: string
  source?: string
  pairs: ConnPair[] | null
  error?: string
}

/** The host's network interfaces from one snapshot, with the one that carries its default route marked. */
export async function listInterfaces(t: HostTarget): Promise<{ interface: string; main?: boolean }[]> {
  const snap = await request<{ nets: { interface: string; main?: boolean }[] | null }>('GET', hostPath(t, 'monitor'))
  return snap.nets ?? []
}

export function getConnections(t: HostTarget, nic: string): Promise<ConnectionsResult> {
  return request<ConnectionsResult>('GET', hostPath(t, 'monitor/connections'), { query: { nic } })
}

/** Installs iftop with the host's package manager (may take minutes). */
export async function installNetTool(t: HostTarget): Promise<void> {
  await request('POST', hostPath(t, 'monitor/install-net-tool'))
}
