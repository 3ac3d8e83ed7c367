// Host monitoring: snapshots, the metric history, processes and the live
// monitor socket of one host (a stored server or the guest's host).
import { LiveMonitorHub, type LiveListener, type SocketLike } from '../lib/liveMonitor'
import { currentGuestToken, request } from './client'
import { getGuestSettings, getSettings } from './settings'
import { hostPath, targetID, type HostTarget } from './target'
import { parseInterval, MONITOR_INTERVAL, PROCESS_INTERVAL } from '../lib/intervals'
import { wsURL } from '../lib/ws'

export interface MemoryInfo {
  total_mb: number
  used_mb: number
  free_mb: number
  available_mb: number
  used_percent: number
}

export interface SwapInfo {
  total_mb: number
  used_mb: number
  free_mb: number
  used_percent: number
}

export interface DiskInfo {
  mount: string
  fs: string
  total_gb: number
  used_gb: number
  free_gb: number
  used_percent: number
}

export interface ServiceStatus {
  name: string
  active: boolean
  state: string
}

export interface NetInfo {
  interface: string
  rx_bps: number
  tx_bps: number
  main?: boolean
}

export interface DiskIOInfo {
  device: string
  rbps: number
  wbps: number
}

export interface TempInfo {
  zone: string
  type: string
  temp_c: number
}

export interface HardwareReading {
  id: string
  name: string
  value: number
}

/** One sample of a host; lists without entries are null. */
export interface Snapshot {
  machine_type: string
  fans: HardwareReading[] | null
  power: HardwareReading[] | null
  hostname: string
  os: string
  cpu_model: string
  kernel: string
  uptime: string
  load1: number
  load5: number
  load15: number
  cores: number
  cpu_percent: number
  cpu_ready: boolean
  memory: MemoryInfo
  swap: SwapInfo
  disks: DiskInfo[] | null
  services: ServiceStatus[] | null
  nets: NetInfo[] | null
  disk_io: DiskIOInfo[] | null
  temps: TempInfo[] | null
  /** Why the snapshot failed. */
  error?: string
}

/** One point of the metric history. */
export interface HistorySample {
  t: number
  cpu_percent: number
  mem_percent: number
  swap_percent: number
  load1: number
  rx_bps: number
  tx_bps: number
  disks: { mount: string; used_percent: number }[] | null
  disk_io: { device: string; rbps: number; wbps: number }[] | null
  temps: { zone: string; type: string; temp_c: number }[] | null
}

export interface ProcessInfo {
  pid: number
  user: string
  cpu_percent: number
  mem_percent: number
  rss_mb: number
  command: string
}

export interface ProcessDetail {
  pid: number
  ppid: number
  user: string
  stat: string
  elapsed: string
  cpu_time: string
  vsz_mb: number
  rss_mb: number
  command: string
}

export type KillSignal = 'TERM' | 'KILL'

/** A fresh snapshot of the host. */
export function getSnapshot(target: HostTarget): Promise<Snapshot> {
  return request<Snapshot>('GET', hostPath(target, 'monitor'))
}

/** The host's metric history, oldest first. */
export async function getMonitorHistory(target: HostTarget): Promise<HistorySample[]> {
  const r = await request<{ series: HistorySample[] | null }>('GET', hostPath(target, 'monitor/history'))
  return r.series ?? []
}

/** The processes by CPU use: the first `limit`, or every match of `search`. */
export async function listProcesses(target: HostTarget, opts: { limit?: number; search?: string } = {}): Promise<ProcessInfo[]> {
  const r = await request<{ processes: ProcessInfo[] | null }>('GET', hostPath(target, 'processes'), {
    query: { limit: opts.limit, search: opts.search || undefined },
  })
  return r.processes ?? []
}

export function getProcessDetail(target: HostTarget, pid: number): Promise<ProcessDetail> {
  return request<ProcessDetail>('GET', hostPath(target, `processes/${pid}`))
}

export async function killProcess(target: HostTarget, pid: number, signal: KillSignal): Promise<void> {
  await request('POST', hostPath(target, `processes/${pid}/kill`), { json: { signal } })
}

/** The URL of the host's live monitor socket (with the guest token when one is held). */
export function monitorSocketURL(target: HostTarget, interval: number, pinterval: number): string {
  return wsURL(`/ws/monitor/${targetID(target)}`, { interval, pinterval, guest: currentGuestToken() })
}

// Every view of one host shares its socket.
const live = new LiveMonitorHub()

/** Watches the host over its live monitor socket until the returned function is called. */
export function watchLiveMonitor(target: HostTarget, listener: LiveListener): () => void {
  const key = target.kind === 'server' ? `server:${target.id}` : `guest:${currentGuestToken()}`
  const open = (interval: number, pinterval: number): SocketLike => {
    const ws = new WebSocket(monitorSocketURL(target, interval, pinterval))
    const s: SocketLike = { onmessage: null, onclose: null, close: () => ws.close() }
    ws.onmessage = (ev) => s.onmessage?.(ev)
    ws.onclose = (ev) => s.onclose?.(ev)
    return s
  }
  return live.watch(key, open, listener)
}

/** The live monitor's intervals from the settings (the guest's own when this tab is a guest's), in seconds. */
export async function monitorIntervals(): Promise<{ interval: number; pinterval: number }> {
  try {
    const s = currentGuestToken() ? await getGuestSettings() : await getSettings()
    return { interval: parseInterval(s.monitor_interval, MONITOR_INTERVAL), pinterval: parseInterval(s.process_interval, PROCESS_INTERVAL) }
  } catch {
    return { interval: MONITOR_INTERVAL.def, pinterval: PROCESS_INTERVAL.def }
  }
}
