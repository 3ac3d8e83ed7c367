import { describe, expect, it } from 'vitest'
import type { ProcessInfo, Snapshot } from '../api/monitor'
import { LiveMonitorHub, reconnectDelay, type SocketLike, type Timers } from './liveMonitor'
import { formatGiB, formatMiB, formatRate } from './bytes'
import { formatPercent, rateAxis, usageLevel } from './monitorFormat'
import { appendPoint, MIN_TREND_SPAN, pointFromHistory, pointFromSnapshot, trendWindow, withGaps, type TrendPoint } from './monitorSeries'
import { matchesProcess, shortCommand, sortProcesses } from './processTable'
import { normalizeServiceList } from './watchedServices'

function snapshot(over: Partial<Snapshot> = {}): Snapshot {
  return {
    machine_type: 'virtual', fans: null, power: null, hostname: 'h', os: '', cpu_model: '', kernel: '', uptime: '',
    load1: 0.5, load5: 0, load15: 0, cores: 2, cpu_percent: 12, cpu_ready: true,
    memory: { total_mb: 1024, used_mb: 512, free_mb: 512, available_mb: 512, used_percent: 50 },
    swap: { total_mb: 0, used_mb: 0, free_mb: 0, used_percent: 0 },
    disks: null, services: null, nets: null, disk_io: null, temps: null, ...over,
  }
}

describe('figures', () => {
  it.each([
    [formatRate(0), '0 B/s'],
    [formatRate(1536), '1.50 KiB/s'],
    [formatRate(NaN), '0 B/s'],
    [formatRate(250 * 1024 * 1024), '250 MiB/s'],
    [formatRate(200), '200 B/s'],
    [formatRate(150 * 1024), '150 KiB/s'],
    [formatRate(3 * 1048576), '3.00 MiB/s'],
    [formatMiB(1536), '1.50 GiB'],
    [formatMiB(512), '512 MiB'],
    [formatGiB(0.5), '512 MiB'],
    [formatGiB(2048), '2.00 TiB'],
    [formatPercent(12.345), '12.3%'],
    [formatPercent(Infinity), '0.0%'],
  ])('%s is %s', (got, want) => expect(got).toBe(want))

  // Every label of a rate axis differs from the others, in one unit.
  it.each([
    [0, '0 B/s|1 B/s'],
    [1.5, '0 B/s|1 B/s|2 B/s'],
    [900, '0 B/s|500 B/s|1000 B/s'],
    [3000, '0 KiB/s|1 KiB/s|2 KiB/s|3 KiB/s'],
    [1100, '0.0 KiB/s|0.5 KiB/s|1.0 KiB/s|1.5 KiB/s'],
    [1.05 * 1048576, '0.0 MiB/s|0.5 MiB/s|1.0 MiB/s|1.5 MiB/s'],
    [NaN, '0 B/s|1 B/s'],
  ])('a rate axis up to %s reads %s', (top, want) => {
    const a = rateAxis(top)
    const labels: string[] = []
    for (let k = 0; k * a.interval <= a.max * (1 + 1e-9); k++) labels.push(a.label(k * a.interval))
    expect(labels.join('|')).toBe(want)
    expect(a.max).toBeGreaterThanOrEqual(Number.isFinite(top) ? top : 0)
  })

  it('grades usage', () => {
    expect([usageLevel(10), usageLevel(70), usageLevel(95)]).toEqual(['success', 'warning', 'exception'])
  })
})

describe('trend points', () => {
  it('takes the main interface, else every one, and every disk together', () => {
    const s = snapshot({
      nets: [{ interface: 'eth0', rx_bps: 10, tx_bps: 1 }, { interface: 'eth1', rx_bps: 100, tx_bps: 2, main: true }],
      disk_io: [{ device: 'sda', rbps: 5, wbps: 6 }, { device: 'sdb', rbps: 1, wbps: 2 }],
    })
    expect(pointFromSnapshot(s, 9)).toEqual({ t: 9, cpu: 12, mem: 50, load: 0.5, rx: 100, tx: 2, read: 6, write: 8 })
    s.nets![1].main = false
    expect(pointFromSnapshot(s, 9).rx).toBe(110)
    expect(pointFromSnapshot(snapshot({ error: '主机连接失败' }), 9).cpu).toBeNull()
    expect(
      pointFromHistory({ t: 5, cpu_percent: 1, mem_percent: 2, swap_percent: 0, load1: 3, rx_bps: 4, tx_bps: 5, disks: null, disk_io: null, temps: null }),
    ).toEqual({ t: 5, cpu: 1, mem: 2, load: 3, rx: 4, tx: 5, read: 0, write: 0 })
  })

  it('leaves a gap where nothing was sampled, and none where the rhythm only slowed', () => {
    const at = (...ts: number[]) => ts.map((t): TrendPoint => ({ t, cpu: 1, mem: 1, load: 1, rx: 1, tx: 1, read: 1, write: 1 }))
    const gapsOf = (points: TrendPoint[], interval: number) =>
      withGaps(points, interval).flatMap((p) => (p.cpu === null ? [p.t] : []))
    // The page closed for five minutes between 1 s snapshots.
    expect(gapsOf(at(1, 2, 3, 303, 304), 1)).toEqual([153])
    // A host that answers slowly spaces its snapshots out step by step.
    expect(gapsOf(at(0, 1, 3, 7, 15, 30, 60, 90), 1)).toEqual([])
    // History taken every 60 s by another watcher, then the page at 5 s.
    expect(gapsOf(at(0, 60, 120, 160, 165, 170), 5)).toEqual([])
    // The page at 600 s, and sparse history: only a step far beyond both is a gap.
    expect(gapsOf(at(0, 600, 1200, 4000), 600)).toEqual([2600])
    expect(gapsOf(at(0, 300, 600, 605), 5)).toEqual([150, 450])
    expect(gapsOf(at(5), 1)).toEqual([])
  })

  it('gives the time axis the span of the points, a few minutes at least, ending at the newest', () => {
    const line = (...ts: number[]) => ({ data: ts.map((t): [number, number | null] => [t, 1]) })
    const cases: [string, { data: [number, number | null][] }[], [number, number] | null][] = [
      ['no points', [line(), line()], null],
      ['one point', [line(1000)], [1000 - MIN_TREND_SPAN, 1000]],
      ['a few live seconds', [line(1000, 1002, 1004)], [1004 - MIN_TREND_SPAN, 1004]],
      ['an hour of history', [line(0, 1800, 3600)], [0, 3600]],
      ['lines of different lengths', [line(500, 900), line(100, 1000)], [100, 1000]],
    ]
    for (const [what, lines, want] of cases) expect(trendWindow(lines), what).toEqual(want)
  })

  it('keeps the newest points in time order', () => {
    const p = (t: number): TrendPoint => ({ t, cpu: t, mem: 0, load: 0, rx: 0, tx: 0, read: 0, write: 0 })
    let points: TrendPoint[] = []
    for (let t = 1; t <= 5; t++) points = appendPoint(points, p(t), 3)
    expect(points.map((x) => x.t)).toEqual([3, 4, 5])
    points = appendPoint(points, { ...p(5), cpu: 99 }, 3)
    expect(points.map((x) => [x.t, x.cpu])).toEqual([[3, 3], [4, 4], [5, 99]])
  })
})

describe('process table', () => {
  const rows: ProcessInfo[] = [
    { pid: 1234, user: 'root', cpu_percent: 5, mem_percent: 1, rss_mb: 10, command: 'nginx' },
    { pid: 88, user: 'www-data', cpu_percent: 50, mem_percent: 2, rss_mb: 300, command: 'php-fpm: pool' },
    { pid: 512, user: 'Root', cpu_percent: 5, mem_percent: 3, rss_mb: 1, command: 'sshd' },
  ]
  it.each([
    ['ROOT', [1234, 512]],
    ['12', [1234, 512]],
    ['PHP', [88]],
    ['  ', [1234, 88, 512]],
    ['none', []],
  ])('search %j', (search, pids) => {
    expect(rows.filter((p) => matchesProcess(p, search)).map((p) => p.pid)).toEqual(pids)
  })
  it('finds a process by the arguments of its command line', () => {
    const sleeper: ProcessInfo = { pid: 4321, user: 'deploy', cpu_percent: 0, mem_percent: 0, rss_mb: 1, command: 'sleep 7300' }
    const script: ProcessInfo = { pid: 77, user: 'root', cpu_percent: 0, mem_percent: 0, rss_mb: 1, command: '/usr/bin/python3 /opt/Backup/run.py --full' }
    expect([sleeper, script].filter((p) => matchesProcess(p, '7300')).map((p) => p.pid)).toEqual([4321])
    expect([sleeper, script].filter((p) => matchesProcess(p, 'backup/RUN')).map((p) => p.pid)).toEqual([77])
    expect(shortCommand('sleep 7300')).toBe('sleep 7300')
    expect(shortCommand('java ' + '-X'.repeat(60), 10)).toBe('java -X-X-…')
  })
  it('sorts numbers by value and ties stay in order', () => {
    expect(sortProcesses(rows, 'cpu_percent', 'descending').map((p) => p.pid)).toEqual([88, 1234, 512])
    expect(sortProcesses(rows, 'pid', 'ascending').map((p) => p.pid)).toEqual([88, 512, 1234])
    expect(sortProcesses(rows, 'command', 'ascending').map((p) => p.command)).toEqual(['nginx', 'php-fpm: pool', 'sshd'])
  })
})

class fakeSocket implements SocketLike {
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  closed = false
  constructor(readonly interval: number, readonly pinterval: number) {}
  close() {
    this.closed = true
  }
  send(v: unknown) {
    this.onmessage?.({ data: JSON.stringify(v) })
  }
  end() {
    this.onclose?.({})
  }
}

function fakeTimers() {
  const pending: { fn: () => void; ms: number }[] = []
  const clock = { ms: 0 }
  const timers: Timers = {
    now: () => clock.ms,
    set: (fn, ms) => {
      const t = { fn, ms }
      pending.push(t)
      return t
    },
    clear: (h) => {
      const i = pending.indexOf(h as never)
      if (i >= 0) pending.splice(i, 1)
    },
  }
  return { timers, pending, clock }
}

/** An opener of fake sockets that keeps every socket it opened. */
function sockets() {
  const opened: fakeSocket[] = []
  const open = (i: number, p: number) => {
    const s = new fakeSocket(i, p)
    opened.push(s)
    return s
  }
  return { opened, open }
}

describe('live monitor sockets', () => {
  it('retries after 3 s, doubling up to 30 s', () => {
    expect([1, 2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([3000, 6000, 12000, 24000, 30000, 30000])
  })

  it('shares one socket per host at the shortest intervals and reconnects while watched', () => {
    const { timers, pending } = fakeTimers()
    const hub = new LiveMonitorHub(timers)
    const { opened, open } = sockets()
    const seen: string[] = []
    const stopMini = hub.watch('server:1', open, { interval: 3, pinterval: 60, onSnapshot: (s) => seen.push('mini ' + s.hostname) })
    const stopPage = hub.watch('server:1', open, {
      interval: 1,
      pinterval: 5,
      onSnapshot: (s) => seen.push('page ' + s.hostname),
      onProcesses: (rows, err) => seen.push(`procs ${rows?.length ?? 'none'} ${err}`),
    })
    // The page wanted shorter intervals: the socket was opened again with them.
    expect(opened.map((s) => [s.interval, s.pinterval, s.closed])).toEqual([[3, 60, true], [1, 5, false]])
    expect(hub.sockets).toBe(1)
    const live = opened[1]
    live.send(snapshot())
    live.send({ type: 'processes', processes: [{ pid: 1 }] })
    live.send({ type: 'processes', error: 'top: not found' })
    expect(seen).toEqual(['mini h', 'page h', 'procs 1 ', 'procs none top: not found'])

    // The host refused the probe: the server closes; the views hear why and a retry comes after 3 s, then 6 s.
    const states: string[] = []
    const stopWatcher = hub.watch('server:1', open, { interval: 9, pinterval: 9, onStatus: (st, e, ms) => states.push(`${st} ${e} ${ms}`) })
    live.send({ error: '无法连接服务器: 主机连接失败' })
    live.end()
    expect(pending.map((t) => t.ms)).toEqual([3000])
    pending.shift()!.fn()
    opened[opened.length - 1].end()
    expect(pending.map((t) => t.ms)).toEqual([6000])
    expect(states.slice(-3)).toEqual(['retrying 无法连接服务器: 主机连接失败 3000', 'connecting 无法连接服务器: 主机连接失败 0', 'retrying 无法连接服务器: 主机连接失败 6000'])
    pending.shift()!.fn()
    opened[opened.length - 1].send(snapshot())
    expect(states[states.length - 1]).toBe('live  0')

    // The page leaves: back to the mini monitor's intervals; the last one leaving closes it for good.
    stopWatcher()
    stopPage()
    const last = opened[opened.length - 1]
    expect([last.interval, last.pinterval]).toEqual([3, 60])
    stopMini()
    expect(last.closed).toBe(true)
    expect(hub.sockets).toBe(0)
    last.end()
    expect(pending).toEqual([])
  })
})

describe('each view\'s own interval', () => {
  it('hears a snapshot every interval it asked for, whatever the socket\'s rhythm', () => {
    const { timers, clock } = fakeTimers()
    const hub = new LiveMonitorHub(timers)
    const { opened, open } = sockets()
    const heard: Record<string, number[]> = { fast: [], page: [], slow: [] }
    const listen = (name: string, interval: number) =>
      hub.watch('server:2', open, { interval, pinterval: 60, onSnapshot: () => heard[name].push(clock.ms / 1000) })
    listen('fast', 3)
    listen('page', 10)
    const stopSlow = listen('slow', 120)
    expect(opened[opened.length - 1].interval).toBe(3)
    // A snapshot every 3 s, a little late now and then, for two minutes.
    for (let t = 0; t <= 120; t += 3) {
      clock.ms = t * 1000 + (t % 9 === 0 ? 40 : 0)
      opened[opened.length - 1].send(snapshot())
    }
    expect(heard.fast.length).toBe(41)
    expect(heard.page.map(Math.round)).toEqual([0, 9, 21, 30, 39, 51, 60, 69, 81, 90, 99, 111, 120])
    expect(heard.slow.map(Math.round)).toEqual([0, 120])
    // A view alone at more than a minute: the socket itself stops at 60 s.
    const alone = new LiveMonitorHub(fakeTimers().timers)
    const other = sockets()
    alone.watch('server:3', other.open, { interval: 600, pinterval: 60 })
    expect(other.opened[0].interval).toBe(60)
    stopSlow()
  })
})

describe('watched services', () => {
  it.each([
    ['sshd, nginx.service，docker', 'sshd,nginx.service,docker'],
    ['  ', ''],
    ['a;b c', 'a,b,c'],
  ])('%j -> %j', (typed, want) => expect(normalizeServiceList(typed)).toBe(want))
})
