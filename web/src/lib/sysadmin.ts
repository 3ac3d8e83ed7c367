// Pure helpers of the services, cron, SSH login-log and connections tabs, and
// the Chinese for the English durations hosts print.
import type { ConnPair, ServiceAction, ServiceUnit } from '../api/sysadmin'

/**
 * Whether the console can act on a unit: its name ends in ".service", holds
 * only letters, digits, "@._-" and systemd's escapes ("\x2d" and the like, as
 * instance names carry them), and does not begin with "-" (the rule the
 * server applies).
 */
export function serviceNameActionable(name: string): boolean {
  return (
    name.length >= 8 && name.endsWith('.service') && !name.startsWith('-') && /^(?:[A-Za-z0-9@._-]|\\x[0-9A-Fa-f]{2})+$/.test(name)
  )
}

/**
 * Whether a unit is the host's SSH daemon ("ssh.service", "sshd.service", an
 * instance such as "sshd@0.service"): the console itself reaches the host
 * through it.
 */
export function isSSHDaemon(name: string): boolean {
  return /^sshd?(@[^/]*)?\.service$/.test(name)
}

/** What to ask before an action on a unit: the box's title, its text and its red button. */
export interface ServiceConfirmation {
  title: string
  message: string
  confirm: string
}

/**
 * The question asked before an action that can cut what the host offers,
 * naming the unit, in stronger words for the SSH daemon (which this console
 * and every login reach the host through); null for start, reload and
 * enable, which go ahead unasked.
 */
export function serviceConfirmation(name: string, action: ServiceAction): ServiceConfirmation | null {
  const ssh = isSSHDaemon(name)
  switch (action) {
    case 'restart':
      return ssh
        ? {
            title: '重启 SSH 服务',
            message: `重启 ${name} 期间无法建立新的 SSH 连接，已打开的连接也可能被断开；若 SSH 配置有误，服务将无法再启动，之后本控制台和所有用户都无法再通过 SSH 登录这台主机。确定要重启吗？`,
            confirm: '仍然重启',
          }
        : { title: '重启服务', message: `重启服务 ${name}？重启期间依赖它的功能会短暂中断。`, confirm: '重启' }
    case 'stop':
      return ssh
        ? {
            title: '停止 SSH 服务',
            message: `停止 ${name} 后将无法再通过 SSH 登录这台主机，本控制台也会失去与它的连接，只能在主机本地的控制台上重新启动它。确定要停止吗？`,
            confirm: '仍然停止',
          }
        : { title: '停止服务', message: `停止服务 ${name}？依赖它的功能将不可用。`, confirm: '停止' }
    case 'disable':
      return ssh
        ? {
            title: '禁用 SSH 开机启动',
            message: `禁用 ${name} 的开机启动后，主机下次重启时 SSH 不会自动运行，之后将无法通过 SSH 登录这台主机。确定要禁用吗？`,
            confirm: '仍然禁用',
          }
        : { title: '禁用开机启动', message: `禁用 ${name} 的开机启动？主机重启后它将不再自动运行。`, confirm: '禁用' }
    default:
      return null
  }
}

/**
 * The actions a unit can take, in the order the menu lists them; why the
 * others are not offered ('' when all are), and in a few words where no
 * action is left ('' otherwise), to stand in the row in their place.
 */
export interface ServiceOffer {
  actions: ServiceAction[]
  why: string
  note: string
}

const ALL_ACTIONS: ServiceAction[] = ['restart', 'start', 'stop', 'reload', 'enable', 'disable']

// What a unit's activity leaves to do: a unit that does not run has nothing
// to stop, and reloading it fails ("… is not active"); one that runs has
// nothing to start. A unit on its way up or down keeps every action.
function activityActions(active: string): ServiceAction[] {
  if (active === 'inactive' || active === 'failed') return ALL_ACTIONS.filter((a) => a !== 'stop' && a !== 'reload')
  if (active === 'active' || active === 'reloading') return ALL_ACTIONS.filter((a) => a !== 'start')
  return ALL_ACTIONS
}

// What a unit's enablement leaves to do: enabling an enabled unit or
// disabling a disabled one changes nothing; a static unit has no [Install]
// section, so systemctl does neither ("not meant to be enabled or disabled");
// a generated or transient one it refuses both for, and a masked one it
// refuses to enable. Any other state (one systemctl could not tell included)
// keeps both.
const NO_ENABLEMENT_CHANGE: Record<string, ServiceAction[]> = {
  enabled: ['enable'],
  disabled: ['disable'],
  static: ['enable', 'disable'],
  generated: ['enable', 'disable'],
  transient: ['enable', 'disable'],
  masked: ['enable'],
}

/**
 * What the services page offers for a unit: what its activity and its
 * enablement leave to do (nothing to say about the rest). A unit systemd
 * lists as "not-found" has no unit file on the host: starting, restarting,
 * reloading, enabling and disabling it all fail ("Unit … not found", "Unit
 * file … does not exist"). Only a copy still running (its file removed
 * since it started) can be stopped.
 */
export function serviceOffer(unit: Pick<ServiceUnit, 'load' | 'active' | 'enabled'>): ServiceOffer {
  if (unit.load !== 'not-found') {
    const pointless = NO_ENABLEMENT_CHANGE[unit.enabled] ?? []
    return { actions: activityActions(unit.active).filter((a) => !pointless.includes(a)), why: '', note: '' }
  }
  if (unit.active === 'inactive' || unit.active === 'failed')
    return { actions: [], why: '主机上没有这个单元的单元文件，无法启动、重启或设置开机启动', note: '无单元文件' }
  return { actions: ['stop'], why: '主机上已没有这个单元的单元文件：它仍在运行，只能停止', note: '' }
}

export type ServiceStateFilter = 'all' | 'active' | 'inactive' | 'failed'

/** The units whose name or description contains `text` (any case) and whose activity matches `state`. */
export function filterServices(units: ServiceUnit[], text: string, state: ServiceStateFilter): ServiceUnit[] {
  const needle = text.trim().toLowerCase()
  return units.filter((u) => {
    if (state !== 'all' && u.active !== state) return false
    return !needle || u.name.toLowerCase().includes(needle) || u.description.toLowerCase().includes(needle)
  })
}

/** The tag colour of a unit's activity. */
export function activeTagType(active: string): 'success' | 'info' | 'danger' | 'warning' {
  if (active === 'active') return 'success'
  if (active === 'failed') return 'danger'
  if (active === 'activating' || active === 'deactivating' || active === 'reloading') return 'warning'
  return 'info'
}

// systemd's words for a unit's load, activity and low-level state, as
// systemctl lists them; a word not here is shown as systemd wrote it.
const UNIT_STATES: Record<string, string> = {
  // activity
  active: '运行中',
  inactive: '未运行',
  failed: '失败',
  activating: '启动中',
  deactivating: '停止中',
  reloading: '重载中',
  refreshing: '刷新中',
  maintenance: '维护中',
  // low-level states of a service
  running: '运行',
  dead: '已停止',
  exited: '已退出',
  waiting: '等待中',
  condition: '条件未满足',
  'start-pre': '启动中',
  start: '启动中',
  'start-post': '启动中',
  reload: '重载中',
  'reload-signal': '重载中',
  'reload-notify': '重载中',
  stop: '停止中',
  'stop-watchdog': '停止中',
  'stop-sigterm': '停止中',
  'stop-sigkill': '停止中',
  'stop-post': '停止中',
  'final-watchdog': '停止中',
  'final-sigterm': '停止中',
  'final-sigkill': '停止中',
  'auto-restart': '等待自动重启',
  'auto-restart-queued': '等待自动重启',
  cleaning: '清理中',
  // load states
  loaded: '已加载',
  'not-found': '未找到',
  'bad-setting': '配置有误',
  error: '加载出错',
  masked: '已屏蔽',
  merged: '已合并',
  stub: '未加载',
  unknown: '未知',
}

/** The Chinese name of a unit's load, activity or low-level state ("inactive" -> "未运行"). */
export function unitStateLabel(state: string): string {
  return UNIT_STATES[state] ?? state
}

/**
 * The low-level state worth a word beside the activity: none where it only
 * repeats it (active and running, inactive and dead, failed and failed).
 */
export function unitSubLabel(active: string, sub: string): string {
  const repeats = (active === 'active' && sub === 'running') || (active === 'inactive' && sub === 'dead') || active === sub
  return repeats || !sub ? '' : unitStateLabel(sub)
}

/** The label of a unit-file state. */
export function enabledLabel(state: string): string {
  const labels: Record<string, string> = {
    enabled: '已启用',
    'enabled-runtime': '已启用（运行时）',
    disabled: '已禁用',
    static: '静态',
    masked: '已屏蔽',
    indirect: '间接',
    generated: '自动生成',
    alias: '别名',
    linked: '已链接',
    transient: '临时',
    unknown: '未知',
  }
  return labels[state] ?? state
}

/** One crontab line as the cron tab shows it. */
export interface CronEntry {
  kind: 'job' | 'env' | 'comment' | 'blank'
  schedule: string
  command: string
}

/**
 * Splits a crontab line into its schedule (five fields or an "@" word) and
 * its command; comments, blank lines and variable settings are told apart.
 *   "*\/5 * * * * /bin/backup --all" -> job "*\/5 * * * *", "/bin/backup --all"
 */
export function cronEntry(line: string): CronEntry {
  const t = line.trim()
  if (!t) return { kind: 'blank', schedule: '', command: '' }
  if (t.startsWith('#')) return { kind: 'comment', schedule: '', command: t }
  if (/^[A-Za-z_][A-Za-z0-9_]*\s*=/.test(t)) return { kind: 'env', schedule: '', command: t }
  const fields = t.startsWith('@') ? 1 : 5
  const m = t.match(new RegExp(`^((?:\\S+\\s+){${fields - 1}}\\S+)\\s+(.*)$`))
  if (!m) return { kind: 'job', schedule: t, command: '' }
  return { kind: 'job', schedule: m[1].replace(/\s+/g, ' '), command: m[2] }
}

/** "[2001:db8::1]:443" or "10.0.0.1:22". */
export function endpointText(ip: string, port: number): string {
  return ip.includes(':') ? `[${ip}]:${port}` : `${ip}:${port}`
}

/** The sum of both directions, by which the busiest pairs come first. */
export const pairTotal = (p: ConnPair): number => p.tx_bps + p.rx_bps


/**
 * The form in which an address is looked up in the host's ban list: the same
 * address however its letters are cased, and an IPv4-mapped one
 * ("::ffff:198.51.100.16", as a dual-stack sshd logs it) as its IPv4 address,
 * which is what a ban of it writes.
 */
export function addressKey(ip: string): string {
  const key = ip.trim().toLowerCase()
  const mapped = /^::ffff:(\d{1,3}(?:\.\d{1,3}){3})$/.exec(key)
  return mapped ? mapped[1] : key
}

const DURATION_UNITS: Record<string, string> = {
  second: '秒',
  minute: '分钟',
  min: '分钟',
  hour: '小时',
  day: '天',
  week: '周',
  month: '个月',
  year: '年',
}

/**
 * One English duration as Docker and uptime word it, in Chinese; null when
 * it is not one ("29 minutes" -> "29 分钟", "About an hour" -> "约 1 小时",
 * "Less than a second" -> "不到 1 秒").
 */
export function durationLabel(text: string): string | null {
  const t = text.trim().toLowerCase()
  if (t === 'less than a second') return '不到 1 秒'
  const about = /^about an? (second|minute|hour)$/.exec(t)
  if (about) return `约 1 ${DURATION_UNITS[about[1]]}`
  const n = /^(\d+) (second|minute|min|hour|day|week|month|year)s?$/.exec(t)
  return n ? `${n[1]} ${DURATION_UNITS[n[2]]}` : null
}

/**
 * A host's uptime as `uptime -p` words it, in Chinese, or the text unchanged
 * when it is worded otherwise ("up 1 week, 2 hours, 29 minutes" -> "1 周 2 小时 29 分钟").
 */
export function uptimeLabel(text: string): string {
  const m = /^up (.+)$/i.exec(text.trim())
  if (!m) return text
  const parts = m[1].split(/,\s*/).map(durationLabel)
  return parts.every((p) => p !== null) ? parts.join(' ') : text
}
