// Pure helpers of the firewall tab.
import type { FirewallRule, FirewallState } from '../api/firewall'
import { markedValues } from './text'

/** The error the server gives for a host without ufw, firewalld and iptables. */
export const NO_FIREWALL_TEXT = '未检测到可用的防火墙（ufw / firewalld / iptables）'

/**
 * What a firewall failure says about the login's rights, '' when it says
 * nothing of them: on a login other than root the server answers with the
 * step, then "登录用户 … 不是 root，无权查看或修改防火墙…".
 */
export function rightsProblem(error: string): string {
  const at = error.indexOf('登录用户 ')
  return at >= 0 && error.includes('不是 root，无权查看或修改防火墙', at) ? error.slice(at) : ''
}

/** The last port of a rule (a rule without port_end is a single port). */
export function ruleEnd(rule: FirewallRule): number {
  return rule.port_end && rule.port_end > 0 ? rule.port_end : rule.port
}

/** "80" for a single port, "8000-8080" for a range: the text the rule's path and the user see. */
export function rulePortText(rule: FirewallRule): string {
  const end = ruleEnd(rule)
  return end === rule.port ? String(rule.port) : `${rule.port}-${end}`
}

/** Whether the firewall is switched on, by the state words of each tool. */
export function firewallRunning(state: Pick<FirewallState, 'status'>): boolean {
  return state.status === 'active' || state.status === 'running'
}

/** Whether some rule opens `port` for `proto`. */
export function rulesCoverPort(rules: FirewallRule[] | null, port: number, proto: FirewallRule['proto'] = 'tcp'): boolean {
  return (rules ?? []).some((r) => r.proto === proto && r.port <= port && port <= ruleEnd(r))
}

const MAX_PORT = 65535

function portRefusal(n: number): string {
  return n >= 1 && n <= MAX_PORT ? '' : '端口必须在 1-65535 之间'
}

/**
 * Why the server would refuse a list of ports and ranges as typed ("22,
 * 80-90", full-width commas too), in its own words; '' when it takes it.
 * The page says so beside the field before anything is sent.
 *   "99999" -> "端口必须在 1-65535 之间", "90-80" -> "端口范围起点不能大于终点: \"90-80\""
 */
export function portSpecRefusal(text: string): string {
  const tokens = text
    .replaceAll('，', ',')
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '')
  if (!tokens.length) return '请输入有效的端口或端口范围'
  const number = /^\+?\d+$/
  for (const token of tokens) {
    const bad = `端口格式无效: ${JSON.stringify(token)}`
    const dash = token.indexOf('-')
    if (dash < 0) {
      if (!number.test(token)) return bad
      const why = portRefusal(Number(token))
      if (why) return why
      continue
    }
    const [start, end] = [token.slice(0, dash), token.slice(dash + 1)]
    if (!number.test(start) || !number.test(end)) return bad
    const startWhy = portRefusal(Number(start))
    if (startWhy) return `端口范围起点无效: ${startWhy}`
    const endWhy = portRefusal(Number(end))
    if (endWhy) return `端口范围终点无效: ${endWhy}`
    if (Number(end) < Number(start)) return `端口范围起点不能大于终点: ${JSON.stringify(token)}`
  }
  return ''
}

/**
 * A quick check of an address the user types, so that an obvious typo is
 * caught before the request; the server checks it again and has the last word.
 */
export function looksLikeIP(text: string): boolean {
  const s = text.trim()
  if (/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.test(s)) {
    return s.split('.').every((o) => Number(o) <= 255 && (o === '0' || !o.startsWith('0')))
  }
  return s.includes(':') && /^[0-9A-Fa-f:.]+$/.test(s)
}

/**
 * The address text in one form for comparing: an IPv4-mapped IPv6 address as
 * its IPv4 address, any other IPv6 address as its eight groups in lower-case
 * hex without leading zeros; '' for a text that is no address.
 *   "::FFFF:10.0.0.1" -> "10.0.0.1", "2001:DB8:0::01" -> "2001:db8:0:0:0:0:0:1"
 */
export function addressKey(text: string): string {
  let s = text.trim().toLowerCase()
  if (!looksLikeIP(s)) return ''
  if (!s.includes(':')) return s
  // A dotted IPv4 tail is the last two groups.
  const v4 = /:(\d{1,3}(?:\.\d{1,3}){3})$/.exec(s)
  if (v4) {
    if (!looksLikeIP(v4[1])) return ''
    const o = v4[1].split('.').map(Number)
    s = `${s.slice(0, v4.index + 1)}${((o[0] << 8) | o[1]).toString(16)}:${((o[2] << 8) | o[3]).toString(16)}`
  }
  const halves = s.split('::')
  if (halves.length > 2) return ''
  const left = halves[0] ? halves[0].split(':') : []
  const right = halves.length === 2 && halves[1] ? halves[1].split(':') : []
  const fill = 8 - left.length - right.length
  if (halves.length === 1 ? fill !== 0 : fill < 1) return ''
  const groups = [...left, ...Array<string>(halves.length === 2 ? fill : 0).fill('0'), ...right]
  if (groups.some((g) => !/^[0-9a-f]{1,4}$/.test(g))) return ''
  const n = groups.map((g) => parseInt(g, 16))
  if (n.slice(0, 5).every((g) => g === 0) && n[5] === 0xffff) return [n[6] >> 8, n[6] & 255, n[7] >> 8, n[7] & 255].join('.')
  return n.map((g) => g.toString(16)).join(':')
}

/**
 * How the host sees this console's SSH connection: the address it comes
 * from, and the host's own address and port it arrives at.
 */
export interface ConsoleConnection {
  address: string
  hostAddress: string
  port: number
}

/**
 * Reads $SSH_CONNECTION as the host's SSH daemon sets it ("client-address
 * client-port host-address host-port"); null when it is missing or malformed,
 * so that nothing is claimed that the host did not say.
 */
export function parseSSHConnection(value: string): ConsoleConnection | null {
  const f = value.trim().split(/\s+/)
  if (f.length !== 4 || !addressKey(f[0]) || !addressKey(f[2]) || !/^\d{1,5}$/.test(f[3])) return null
  const port = Number(f[3])
  return port >= 1 && port <= 65535 ? { address: f[0], hostAddress: f[2], port } : null
}

// The host's shell start files may print lines of their own (a banner, a
// motd script) around the answer, so the value goes between markers. The
// line never holds a marker whole, so a shell that echoes what it runs
// cannot be taken for the answer.
const CONNECTION_MARK = 'varnok-ssh'

/** The command that prints $SSH_CONNECTION between markers, for readSSHConnection. */
export const SSH_CONNECTION_COMMAND = `printf '%s%s<%s>%s%s\\n' varnok- ssh "$SSH_CONNECTION" varnok- ssh`

/**
 * What the host said of the connection in the output of
 * SSH_CONNECTION_COMMAND, whatever else its start files printed; null when
 * it said nothing that reads as one.
 */
export function readSSHConnection(output: string): ConsoleConnection | null {
  for (const value of markedValues(output, CONNECTION_MARK)) {
    const seen = parseSSHConnection(value)
    if (seen) return seen
  }
  return null
}

/**
 * Where this console reaches a host: the address and port it dials (the
 * address as stored, perhaps a name; '' when unknown), and what the host
 * itself sees of the connection, null when it could not be read.
 */
export interface ConsoleReach {
  dialHost: string
  dialPort: number
  seen: ConsoleConnection | null
}

const isLoopback = (key: string) => key.startsWith('127.') || key === '0:0:0:0:0:0:0:1'

/**
 * Whether the port the console dials is a port of the host itself, as far as
 * the host tells: the host sees the connection arrive on the address the
 * console dials (no forward or NAT in between), or on its own loopback (a
 * relay on the host took it in on the dialled port). Behind a forward on
 * another device the dialled port is that device's.
 */
export function dialledOnHost(reach: ConsoleReach): boolean {
  if (!reach.seen) return false
  const host = addressKey(reach.seen.hostAddress)
  if (isLoopback(host)) return true
  const dialled = addressKey(reach.dialHost)
  return dialled !== '' && dialled === host
}

/** A port of the console's own SSH connection: the one it dials, or the one the host sees it arrive on. */
export interface ConsolePort {
  port: number
  dialled: boolean
}

/**
 * The console's own SSH port that a rule opens: the port the console dials
 * (unless the host tells that it is a forwarding device's, not its own),
 * else the port the host sees it arrive on (different behind a port
 * forward); null when the rule opens neither.
 */
export function consolePortOf(rule: FirewallRule, reach: ConsoleReach): ConsolePort | null {
  if (rule.proto !== 'tcp') return null
  const covers = (port: number) => rule.port <= port && port <= ruleEnd(rule)
  const dialledHere = !reach.seen || reach.seen.port === reach.dialPort || dialledOnHost(reach)
  if (dialledHere && covers(reach.dialPort)) return { port: reach.dialPort, dialled: true }
  if (reach.seen && covers(reach.seen.port)) return { port: reach.seen.port, dialled: false }
  return null
}

/** Said in every question that depends on the host's view when the host did not give it. */
const UNREAD_CONNECTION = '无法读取主机看到的本控制台 SSH 连接（主机没有给出 $SSH_CONNECTION）'

/** What to ask before a change on a host's firewall: the box's title, its text and its red button. */
export interface FirewallQuestion {
  title: string
  message: string
  confirm: string
}

/**
 * The question before closing `rule`; in words that the console and every
 * SSH session go with it when the rule opens the console's own port (as the
 * console dials it, or as the host sees it arrive there), and saying so
 * where the host's view could not be read, since the rule may then be the
 * one its SSH daemon needs.
 */
export function closeRuleQuestion(rule: FirewallRule, reach: ConsoleReach, running: boolean): FirewallQuestion {
  const name = `${rulePortText(rule)}/${rule.proto}`
  const own = consolePortOf(rule, reach)
  const when = running ? '关闭后' : '关闭后一旦启动防火墙，'
  if (own === null) {
    const unread =
      reach.seen === null && rule.proto === 'tcp'
        ? `${UNREAD_CONNECTION}，无法确定这条规则是否放行主机 SSH 服务所用的端口；若是，${when}本控制台和经该端口的 SSH 会话都将被切断。`
        : ''
    return { title: '关闭端口', message: `关闭端口 ${name}？关闭后外部将无法再访问该端口。${unread}`, confirm: '关闭' }
  }
  const port = `${own.port}/tcp`
  const how = own.dialled ? `本控制台正通过端口 ${port} 连接这台主机` : `主机看到本控制台的 SSH 连接从端口 ${port} 进入`
  const within = name === port ? '' : `（规则 ${name} 包含该端口）`
  return {
    title: '关闭 SSH 端口',
    message:
      `${how}${within}。${when}本控制台和所有经端口 ${own.port} 的 SSH 会话都将被切断：` +
      '新的连接无法建立，已打开的终端也可能断开，之后只能在主机本地恢复。确定要关闭吗？',
    confirm: '仍然关闭',
  }
}

/** The question before switching the firewall on, and what its buttons do. */
export interface StartQuestion extends FirewallQuestion {
  /** The TCP ports the confirm button opens before the start. */
  open: number[]
  /** The other button's text; it starts without opening anything when `cancelStarts`, else it backs out. */
  cancel: string
  cancelStarts: boolean
}

const tcpList = (ports: number[]) => ports.map((p) => `${p}/tcp`).join('、')

/**
 * What to ask before the firewall goes on, null when nothing is at stake:
 * the port the host's SSH daemon sees this console arrive on must stay open
 * (behind a port forward or NAT it is not the port the console dials), and
 * so must the dialled port where it is the host's own too. Each is named for
 * what it is. Where the host's view could not be read, only the dialled port
 * is known, and the question says that the daemon's may be another.
 */
export function startQuestion(reach: ConsoleReach, rules: FirewallRule[] | null): StartQuestion | null {
  const open = (ports: number[]) => ports.filter((p) => !rulesCoverPort(rules, p, 'tcp'))
  const risk = (ports: number[]) =>
    `启动防火墙后，本控制台和所有经${ports.length > 1 ? '这些' : '该'}端口的 SSH 会话都可能被切断，之后只能在主机本地恢复。`
  // Opening nothing, the other button backs out; else it starts without opening.
  const question = (message: string, ports: number[]): StartQuestion => ({
    title: '启动防火墙',
    message,
    confirm: ports.length ? `放行 ${tcpList(ports)} 并启动` : '启动',
    open: ports,
    cancel: ports.length ? '直接启动' : '取消',
    cancelStarts: ports.length > 0,
  })
  const { seen, dialPort } = reach
  if (seen === null) {
    const unread = `${UNREAD_CONNECTION}，无法确定主机的 SSH 服务在哪个端口接收本控制台的连接：主机位于端口转发或 NAT 之后时，它可能不是本控制台拨号的端口 ${dialPort}/tcp。`
    const missing = open([dialPort])
    if (!missing.length)
      return question(`${unread}当前规则已放行 ${dialPort}/tcp；请确认主机 SSH 服务的端口也已放行，再启动防火墙。`, [])
    return question(
      `${unread}当前规则中没有放行 ${dialPort}/tcp，${risk(missing)}建议先放行该端口，并确认主机 SSH 服务的端口也已放行。`,
      missing,
    )
  }
  const both = dialPort !== seen.port && dialledOnHost(reach)
  const missing = open(both ? [seen.port, dialPort] : [seen.port])
  if (!missing.length) return null
  let how = `主机看到本控制台的 SSH 连接从端口 ${seen.port}/tcp 进入`
  if (both) how += `，本控制台拨号连接的端口 ${dialPort}/tcp 也在这台主机上`
  else if (dialPort !== seen.port)
    how += `；本控制台拨号的端口 ${dialPort}/tcp 属于把连接转给这台主机的端口转发或 NAT 设备，不在这台主机上，无需在此放行`
  return question(`${how}。当前规则中没有放行 ${tcpList(missing)}，${risk(missing)}建议先放行。`, missing)
}

/**
 * The question before banning `ip`; in words that the console and every SSH
 * session from that address go with it when the host sees the console
 * connect from it (`console`, as the host told it), and saying so where the
 * host's view could not be read (`console` null).
 */
export function banQuestion(ip: string, console: ConsoleConnection | null): FirewallQuestion {
  const own = console !== null && addressKey(ip) !== '' && addressKey(ip) === addressKey(console.address)
  if (!own) {
    const unread = console === null ? `${UNREAD_CONNECTION}，无法确定 ${ip} 是否就是本控制台连接主机所用的地址；若是，封禁后本控制台将无法再连接这台主机。` : ''
    return { title: '封禁 IP', message: `在主机防火墙中封禁 ${ip}？来自该地址的所有入站连接都将被拒绝。${unread}`, confirm: '封禁' }
  }
  return {
    title: '封禁本控制台的地址',
    message:
      `主机看到本控制台正从 ${ip} 连接它（SSH 端口 ${console.port}）。封禁后本控制台和所有从该地址连接的 SSH 会话都将被切断，` +
      `之后无法再从这里连接这台主机，只能在主机本地解除封禁。确定要封禁吗？`,
    confirm: '仍然封禁',
  }
}
