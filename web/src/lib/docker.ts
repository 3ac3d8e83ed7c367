// The Docker tab's own logic: the create form's checks (the same rules the
// server applies, so that a mistake is shown beside its field before anything
// is sent), the container list's filter and sort, the Chinese for Docker's
// states and status lines (moved on by the time since they were listed),
// Docker's times in the browser's zone, log lines with or without their time
// stamps, and the progress of a pull by layer.
import { localDateTime } from './localTime'
import { firstRefusal, PORT_RULE, readNumber, type NumberRule } from './numberField'
import { durationLabel } from './sysadmin'
import { markedValues, utf8Length } from './text'

/** One published port as typed: the port boxes keep their text, refused beside the row until corrected. */
export interface PortRow {
  host_ip: string
  host: string
  container: string
  proto: '' | 'tcp' | 'udp'
}

export interface VolumeRow {
  host: string
  container: string
  readonly: boolean
}

/** What the create form holds; the restart policy's count is only used for "on-failure". */
export interface CreateForm {
  name: string
  image: string
  ports: PortRow[]
  envText: string
  volumes: VolumeRow[]
  restart: '' | 'no' | 'always' | 'unless-stopped' | 'on-failure'
  /** The retry count as typed; empty for no limit. */
  retries: string
}

export const RETRIES_RULE: NumberRule = { min: 0, max: 99999, optional: true }

/** A row of the port list that holds nothing at all: left out of the request. */
const emptyPortRow = (p: PortRow) => !p.host.trim() && !p.container.trim() && !p.host_ip.trim()

/** The two number boxes of a port row, in their order on the screen. */
export const PORT_BOXES = [
  { part: 'host', label: '主机端口', rule: PORT_RULE },
  { part: 'container', label: '容器端口', rule: PORT_RULE },
] as const

export interface PortRefusal {
  /** The box refused: the host port, the container port or the address to bind. */
  part: 'host' | 'container' | 'host_ip'
  text: string
}

/**
 * The first refusal of a port row, or null. With `all` false (nothing sent
 * yet) a refusal that more typing may mend (a box still empty) waits; an
 * empty row refuses nothing.
 */
export function portRowRefusal(p: PortRow, all: boolean): PortRefusal | null {
  if (emptyPortRow(p)) return null
  const box = firstRefusal(PORT_BOXES, (b) => p[b.part], all)
  if (box) return { part: box.box.part, text: box.text }
  if (!validHostIP(p.host_ip.trim())) return { part: 'host_ip', text: '绑定地址须为 IPv4 地址，如 127.0.0.1，留空为全部地址' }
  return null
}

const NAME = /^[a-zA-Z0-9][a-zA-Z0-9_.-]*$/
const IMAGE = /^[A-Za-z0-9][A-Za-z0-9._/:@-]*$/
const ENV = /^[A-Za-z_][A-Za-z0-9_]*=[^\r\n']*$/
const SUBNET = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\/(\d{1,2})$/
// As the daemon takes a mirror: a scheme, a host (a name or a bracketed IPv6
// address) and an optional port, with nothing after but a closing "/".
const MIRROR = /^https?:\/\/(?:[A-Za-z0-9][A-Za-z0-9_.-]*|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?\/?$/


/** Container and network names. */
export const validName = (s: string) => utf8Length(s) >= 1 && utf8Length(s) <= 128 && NAME.test(s)
/** An image reference: repository, tag or digest. */
export const validImageRef = (s: string) => utf8Length(s) >= 1 && utf8Length(s) <= 256 && IMAGE.test(s)
/** One NAME=value assignment. */
export const validEnv = (s: string) => utf8Length(s) <= 4097 && ENV.test(s)

/** "" or four dot-separated numbers 0..255. */
export function validHostIP(s: string): boolean {
  if (s === '') return true
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^[+-]?\d+$/.test(p) && Number(p) >= 0 && Number(p) <= 255)
}

/** "" or an IPv4 subnet a.b.c.d/n. */
export function validSubnet(s: string): boolean {
  if (s === '') return true
  const m = SUBNET.exec(s)
  return !!m && m.slice(1, 5).every((o) => Number(o) <= 255) && Number(m[5]) <= 32
}

export function validMirror(s: string): boolean {
  if (utf8Length(s) < 1 || utf8Length(s) > 512) return false
  const m = MIRROR.exec(s)
  return !!m && (m[1] === undefined || (Number(m[1]) >= 1 && Number(m[1]) <= 65535))
}

/**
 * The refusal of a mirror address in the words the server refuses it with:
 * the address quoted, then the rule the server sent (nothing when it is not
 * known yet).
 */
export function mirrorRefusal(address: string, rule: string): string {
  return `无效的加速地址: ${JSON.stringify(address)}${rule ? `（${rule}）` : ''}`
}

const unsafePath = /['\r\n\t]/

/** The environment entries of the form's text: one per line, blank lines skipped. */
export function envList(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.replace(/\r$/, ''))
    .filter((l) => l.trim() !== '')
}

/** The mirror addresses of a text with one per line, trimmed, repeats and blank lines dropped. */
export function mirrorList(text: string): string[] {
  const out: string[] = []
  for (const line of text.split('\n')) {
    const m = line.trim()
    if (m && !out.includes(m)) out.push(m)
  }
  return out
}

export interface CreateBody {
  name: string
  image: string
  ports: { host: number; container: number; proto: string; host_ip?: string }[]
  envs: string[]
  volumes: VolumeRow[]
  restart: string
}

/**
 * The create request of a form, or the first mistake in it (field key and
 * text). Rows left entirely empty are ignored.
 */
export function createBody(f: CreateForm): { body: CreateBody } | { field: string; error: string } {
  const image = f.image.trim()
  if (!validImageRef(image)) return { field: 'image', error: '请输入有效的镜像名，如 nginx:1.25' }
  const name = f.name.trim()
  if (name && !validName(name)) return { field: 'name', error: '名称以字母或数字开头，只能含字母、数字、_ . -' }
  const ports: CreateBody['ports'] = []
  for (const [i, p] of f.ports.entries()) {
    if (emptyPortRow(p)) continue
    const refused = portRowRefusal(p, true)
    if (refused) return { field: `port-${i}`, error: refused.text }
    const hostIP = p.host_ip.trim()
    ports.push({ host: Number(p.host.trim()), container: Number(p.container.trim()), proto: p.proto, ...(hostIP ? { host_ip: hostIP } : {}) })
  }
  const envs = envList(f.envText)
  for (const e of envs) {
    if (!validEnv(e)) return { field: 'envs', error: `无效的环境变量: ${e}（格式 NAME=value，值中不能有单引号）` }
  }
  const volumes: VolumeRow[] = []
  for (const [i, v] of f.volumes.entries()) {
    if (!v.host.trim() && !v.container.trim()) continue
    if (!v.host || !v.container || unsafePath.test(v.host) || unsafePath.test(v.container)) {
      return { field: `volume-${i}`, error: '主机目录和容器目录都要填写，且不能含单引号、换行或制表符' }
    }
    volumes.push({ host: v.host, container: v.container, readonly: v.readonly })
  }
  let restart: string = f.restart
  if (f.restart === 'on-failure') {
    const retries = readNumber(f.retries, RETRIES_RULE)
    if (retries.refusal) return { field: 'retries', error: retries.refusal }
    if (retries.value !== null) restart = `on-failure:${retries.value}`
  }
  return { body: { name, image, ports, envs, volumes, restart } }
}

/** The summary Docker prints for published ports, one mapping a line, IPv6 duplicates of IPv4 ones dropped. */
export function portLines(ports: string): string[] {
  if (!ports) return []
  const out: string[] = []
  for (const p of ports.split(', ')) {
    const v4 = p.replace(/^:::/, '0.0.0.0:').replace(/^\[::\]:/, '0.0.0.0:')
    if (v4 !== p && ports.includes(v4)) continue
    out.push(p)
  }
  return out
}

export interface ContainerRow {
  id: string
  name: string
  image: string
  state: string
  status: string
  ports: string
  created_at: string
}

export type StateFilter = 'all' | 'running' | 'stopped'

/** The containers that match the search (name, image or id) and the state filter. */
export function filterContainers<T extends ContainerRow>(list: T[], search: string, state: StateFilter): T[] {
  const q = search.trim().toLowerCase()
  return list.filter((c) => {
    if (state === 'running' && c.state !== 'running') return false
    if (state === 'stopped' && c.state === 'running') return false
    if (!q) return true
    return c.name.toLowerCase().includes(q) || c.image.toLowerCase().includes(q) || c.id.toLowerCase().startsWith(q)
  })
}

/** The tag colour of a container state. */
export function stateType(state: string): 'success' | 'warning' | 'info' | 'danger' {
  if (state === 'running') return 'success'
  if (state === 'paused' || state === 'restarting') return 'warning'
  if (state === 'dead') return 'danger'
  return 'info'
}

/**
 * What the tab of an ended shell says when its container is on the host but
 * not running, so that a new shell could only fail until it runs again; ''
 * while it runs.
 */
export function stoppedShellText(name: string, state: string): string {
  if (state === 'running') return ''
  const how = state === 'paused' ? '已暂停' : state === 'restarting' ? '正在重启' : '已停止'
  return `容器“${name}”${how}，终端已结束。`
}

// The daemon's answer goes between markers: the host's shell start files may
// print lines of their own around it.
const STATE_MARK = 'varnok-state'

/** The command that asks the daemon for one container's own state, for readContainerState. */
export const containerStateCommand = (cid: string) =>
  `docker inspect --type container --format '${STATE_MARK}<{{.State.Status}}>${STATE_MARK}' ${cid}`

/**
 * The container's state in the output of containerStateCommand: Docker's
 * word for it ("running", "exited", ...), 'gone' when the daemon has no such
 * container, null when the output tells neither (no docker, a refusal).
 */
export function readContainerState(output: string, cid: string): string | null {
  const state = markedValues(output, STATE_MARK).find((v) => /^[a-z]+$/.test(v))
  if (state) return state
  return output.includes(`No such container: ${cid}`) || output.includes(`No such object: ${cid}`) ? 'gone' : null
}

/** A container's state ('gone' when it is no longer on the host) and when it was asked for (ms). */
export interface KnownState {
  state: string
  at: number
}

export interface SettleTiming {
  /** How long to keep asking while the daemon still says "running" or "removing". */
  withinMs: number
  everyMs: number
  now?: () => number
  sleep?: (ms: number) => Promise<void>
}

/**
 * What became of a container whose shell just ended, as its daemon tells it:
 * a stop or a removal ends the shell a moment before the daemon marks the
 * container exited or removed, so a "running" or "removing" answer is asked
 * again until another comes or `withinMs` has passed. A container still
 * running then keeps running (its shell was left); one still being removed
 * counts as gone. Null when the daemon cannot be asked (`ask` answers null).
 */
export async function settleContainerState(ask: () => Promise<string | null>, t: SettleTiming): Promise<KnownState | null> {
  const now = t.now ?? Date.now
  const sleep = t.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)))
  const until = now() + t.withinMs
  for (;;) {
    const at = now()
    const state = await ask()
    if (state === null) return null
    const settled = state !== 'running' && state !== 'removing'
    if (settled || now() >= until) return { state: state === 'removing' ? 'gone' : state, at }
    await sleep(t.everyMs)
  }
}

/** Chinese names of the container states Docker reports. */
export function stateLabel(state: string): string {
  const names: Record<string, string> = {
    running: '运行中',
    exited: '已停止',
    created: '已创建',
    paused: '已暂停',
    restarting: '重启中',
    removing: '删除中',
    dead: '异常',
  }
  return names[state] ?? state
}

const HEALTH: Record<string, string> = {
  healthy: '健康',
  unhealthy: '不健康',
  'health: starting': '健康检查中',
  paused: '已暂停',
}

/**
 * The status line of "docker ps" in Chinese, or unchanged when Docker worded
 * it in a way not known here ("Up 29 minutes (healthy)" -> "已运行 29 分钟（健康）",
 * "Exited (0) 3 minutes ago" -> "3 分钟前退出（退出码 0）").
 */
export function containerStatusLabel(status: string): string {
  const t = status.trim()
  const fixed: Record<string, string> = { Created: '已创建', Dead: '异常', 'Removal In Progress': '正在删除' }
  if (fixed[t]) return fixed[t]
  const up = /^Up (.+?)(?: \(([^)]*)\))?$/.exec(t)
  if (up) {
    const d = durationLabel(up[1])
    const note = up[2] === undefined ? '' : HEALTH[up[2].toLowerCase()]
    if (d !== null && note !== undefined) return `已运行${/^\d/.test(d) ? ' ' : ''}${d}${note ? `（${note}）` : ''}`
    return status
  }
  const ended = /^(Exited|Restarting) \((-?\d+)\) (.+) ago$/.exec(t)
  const d = ended && durationLabel(ended[3])
  if (!ended || d === null) return status
  return ended[1] === 'Exited' ? `${d}前退出（退出码 ${ended[2]}）` : `重启中（上次退出码 ${ended[2]}，${d}前）`
}

// A time as the docker client lists it: "2024-03-05 09:00:00 +0000 UTC" (the
// zone's name may be missing, seconds may have a fraction).
const LISTED_TIME = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)(?:\.\d+)? ([+-])(\d\d)(\d\d)(?: \S+)?$/
// The same time in RFC 3339, as the console may pass it on: "2024-03-05T09:00:00Z".
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)$/i

/** The moment a Docker time names, in the client's listing form or in RFC 3339; null when it reads otherwise. */
export function parseDockerTime(text: string): Date | null {
  const t = text.trim()
  if (RFC3339.test(t)) {
    const d = new Date(t)
    return Number.isNaN(d.getTime()) ? null : d
  }
  const m = LISTED_TIME.exec(t)
  if (!m) return null
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number)
  const offset = (m[7] === '-' ? -1 : 1) * (Number(m[8]) * 60 + Number(m[9]))
  return new Date(Date.UTC(y, mo - 1, d, h, mi, s) - offset * 60000)
}

/** A Docker time in the browser's zone ("2024-03-05 09:00:00 +0000 UTC" or "2024-03-05T09:00:00Z" -> "2024-03-05 17:00:00" at +08:00); unchanged when it does not read. */
export function dockerLocalTime(text: string): string {
  const d = parseDockerTime(text)
  return d ? localDateTime(d) : text
}

// The stamp "docker logs --timestamps" puts before each line (RFC 3339, UTC,
// nanoseconds).
const STAMP = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d) /

/** Log text with the time stamp that "docker logs --timestamps" puts before each line removed. */
export function withoutTimestamps(logs: string): string {
  return logs
    .split('\n')
    .map((l) => l.replace(STAMP, ''))
    .join('\n')
}

/** Log text with each line's time stamp in the browser's zone, to the millisecond ("2024-05-01 18:00:00.123 ready"). */
export function withLocalTimestamps(logs: string): string {
  return logs
    .split('\n')
    .map((l) =>
      l.replace(STAMP, (stamp, time: string, fraction: string | undefined, zone: string) => {
        const ms = fraction ? fraction.slice(1, 4).padEnd(3, '0') : '000'
        const d = new Date(`${time}.${ms}${zone}`)
        return Number.isNaN(d.getTime()) ? stamp : `${localDateTime(d)}.${ms} `
      }),
    )
    .join('\n')
}

// ---- relative times of the status lines ----

const UNIT_SECONDS: Record<string, number> = {
  second: 1,
  minute: 60,
  hour: 3600,
  day: 86400,
  week: 7 * 86400,
  month: 30 * 86400,
  year: 365 * 86400,
}

/**
 * The least number of seconds a duration as Docker words it stands for
 * ("Less than a second" 0, "About a minute" 60, "3 hours" 9000: Docker
 * rounds hours); null when it is not one.
 */
export function durationSeconds(text: string): number | null {
  const t = text.trim().toLowerCase()
  if (t === 'less than a second') return 0
  if (t === 'about a minute') return 60
  if (t === 'about an hour') return 3600
  const m = /^(\d+) (second|minute|hour|day|week|month|year)s?$/.exec(t)
  if (!m) return null
  const n = Number(m[1])
  return m[2] === 'hour' ? Math.max(0, n * 3600 - 1800) : n * UNIT_SECONDS[m[2]]
}

/** A duration in Docker's own words, as its status lines give them (0 -> "Less than a second", 90 -> "About a minute"). */
export function humanDuration(seconds: number): string {
  const s = Math.floor(seconds)
  if (s < 1) return 'Less than a second'
  if (s === 1) return '1 second'
  if (s < 60) return `${s} seconds`
  const minutes = Math.floor(s / 60)
  if (minutes === 1) return 'About a minute'
  if (minutes < 60) return `${minutes} minutes`
  const hours = Math.round(s / 3600)
  if (hours === 1) return 'About an hour'
  if (hours < 48) return `${hours} hours`
  if (hours < 24 * 7 * 2) return `${Math.floor(hours / 24)} days`
  if (hours < 24 * 30 * 2) return `${Math.floor(hours / 24 / 7)} weeks`
  if (hours < 24 * 365 * 2) return `${Math.floor(hours / 24 / 30)} months`
  return `${Math.floor(s / 3600 / 24 / 365)} years`
}

/**
 * A status line as it reads `elapsed` seconds after Docker gave it: Docker
 * words the time since the container started or ended as of the listing, so
 * a shown list moves it on by itself ("Up 5 seconds" 10 s later is "Up 15
 * seconds", "Exited (0) About a minute ago" an hour later is "Exited (0)
 * About an hour ago"). Lines without such a time are unchanged.
 */
export function advanceStatus(status: string, elapsed: number): string {
  if (!(elapsed > 0)) return status
  const later = (d: string) => {
    const s = durationSeconds(d)
    return s === null ? null : humanDuration(s + elapsed)
  }
  const up = /^(\s*Up )(.+?)( \([^)]*\))?(\s*)$/.exec(status)
  if (up) {
    const d = later(up[2])
    return d === null ? status : `${up[1]}${d}${up[3] ?? ''}${up[4]}`
  }
  const ended = /^(\s*(?:Exited|Restarting) \(-?\d+\) )(.+)( ago\s*)$/.exec(status)
  const d = ended && later(ended[2])
  return ended && d !== null ? `${ended[1]}${d}${ended[3]}` : status
}

/** One layer's (or the whole pull's) last reported status. */
export interface PullStep {
  id: string
  status: string
}

/**
 * The state of a pull from its output lines: the last status of each layer
 * ("a1b2c3d4e5f6: Downloading ..."), in the order the layers first appeared,
 * and the last line that names no layer.
 */
export function pullProgress(lines: string[]): { layers: PullStep[]; summary: string } {
  const layers: PullStep[] = []
  let summary = ''
  for (const line of lines) {
    const m = /^([0-9a-f]{12}): (.*)$/.exec(line)
    if (!m) {
      summary = line
      continue
    }
    const at = layers.findIndex((l) => l.id === m[1])
    if (at < 0) layers.push({ id: m[1], status: m[2] })
    else layers[at] = { id: m[1], status: m[2] }
  }
  return { layers, summary }
}
