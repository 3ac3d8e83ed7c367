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

// The host's listening TCP sockets, one marked line each, and then "end"
// once /proc/net/tcp (or tcp6) was read at all, so that a host that did not
// list them is told from one that listens on nothing. Only sockets in the
// LISTEN state (0A) are printed: a busy server's connections stay out.
const LISTEN_MARK = 'varnok-listen'
const LISTENING_COMMAND =
  `cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '$4 == "0A" { m = "varnok-" "listen"; print m "<" $2 ">" m } ` +
  `END { if (NR) { m = "varnok-" "listen"; print m "<end>" m } }'`

/** The command that prints, between markers, $SSH_CONNECTION and the host's listening TCP sockets, for readHostView. */
export const HOST_VIEW_COMMAND = `${SSH_CONNECTION_COMMAND}; ${LISTENING_COMMAND}`

/**
 * One socket address as Linux prints it in /proc/net/tcp and tcp6: the
 * address's 32-bit words in hex in the machine's own byte order, read here
 * as a little-endian machine's (x86, ARM), then ":" and the port in hex.
 * null for anything else.
 *   "0100007F:0016" -> 127.0.0.1 port 22; "00000000000000000000000000000000:0016" -> :: port 22
 */
export function parseProcSocket(text: string): { address: string; port: number } | null {
  const m = /^([0-9A-Fa-f]{8}|[0-9A-Fa-f]{32}):([0-9A-Fa-f]{4})$/.exec(text.trim())
  if (!m) return null
  const port = parseInt(m[2], 16)
  if (port < 1) return null
  const bytes: number[] = []
  for (let w = 0; w < m[1].length; w += 8)
    for (let b = 6; b >= 0; b -= 2) bytes.push(parseInt(m[1].slice(w + b, w + b + 2), 16))
  if (bytes.length === 4) return { address: bytes.join('.'), port }
  const groups: string[] = []
  for (let i = 0; i < 16; i += 2) groups.push(((bytes[i] << 8) | bytes[i + 1]).toString(16))
  return { address: groups.join(':'), port }
}

const isLoopback = (key: string) => key.startsWith('127.') || key === '0:0:0:0:0:0:0:1'

/** What the host tells of this console's connection and of its own ports. */
export interface HostView {
  /** How its SSH daemon sees the connection; null when it did not say. */
  seen: ConsoleConnection | null
  /**
   * The TCP ports it listens on at an address other than its loopback (the
   * wildcard address included), ascending: those a connection from outside
   * can reach. null when it did not list its sockets.
   */
  listening: number[] | null
}

/** What the host said in the output of HOST_VIEW_COMMAND, whatever else its start files printed. */
export function readHostView(output: string): HostView {
  const seen = readSSHConnection(output)
  const values = markedValues(output, LISTEN_MARK)
  if (!values.includes('end')) return { seen, listening: null }
  const ports = new Set<number>()
  for (const value of values) {
    const socket = parseProcSocket(value)
    if (socket && !isLoopback(addressKey(socket.address))) ports.add(socket.port)
  }
  return { seen, listening: [...ports].sort((a, b) => a - b) }
}

/**
 * Where this console reaches a host: the address and port it dials (the
 * address as stored, perhaps a name; '' when unknown), and what the host
 * itself tells (HostView).
 */
export interface ConsoleReach extends HostView {
  dialHost: string
  dialPort: number
}

/**
 * Whether the host sees the console's connection arrive on its own loopback:
 * a relay (a port forward, a tunnel, a proxy) brought it there, and no
 * firewall filters the loopback, so no port rule of the host's keeps or cuts
 * that last leg.
 */
export function arrivesOverLoopback(seen: ConsoleConnection | null): boolean {
  return seen !== null && isLoopback(addressKey(seen.hostAddress))
}

/**
 * Whether the port the console dials is a port of the host itself: the host
 * listens on it at an address other than its loopback (a relay on the host
 * may take the console in there). Where the host did not list its ports,
 * only when it sees the connection arrive on the very address the console
 * dials (no forward or NAT in between). Behind a forward on another device,
 * or a relay that ends on the host's loopback, the dialled port is not the
 * host's.
 */
export function dialledOnHost(reach: ConsoleReach): boolean {
  if (!reach.seen) return false
  if (reach.listening) return reach.listening.includes(reach.dialPort)
  if (arrivesOverLoopback(reach.seen)) return false
  const dialled = addressKey(reach.dialHost)
  return dialled !== '' && dialled === addressKey(reach.seen.hostAddress)
}

/** A port of the console's own SSH connection: the one it dials, or the one the host sees it arrive on. */
export interface ConsolePort {
  port: number
  dialled: boolean
}

/**
 * The TCP ports that carry this console's connection through the host's
 * firewall, as far as the host tells, the dialled one first: the port the
 * host sees the connection arrive on (unless over its loopback, which no
 * firewall filters), and the dialled port where it is the host's own. Where
 * the host did not say how it sees the connection, the dialled port, unless
 * the host listens elsewhere only.
 */
export function consolePorts(reach: ConsoleReach): ConsolePort[] {
  const { seen, dialPort, listening } = reach
  if (!seen) return listening && !listening.includes(dialPort) ? [] : [{ port: dialPort, dialled: true }]
  const out: ConsolePort[] = []
  const filtered = !arrivesOverLoopback(seen)
  if (dialledOnHost(reach) || (filtered && seen.port === dialPort)) out.push({ port: dialPort, dialled: true })
  if (filtered && seen.port !== dialPort) out.push({ port: seen.port, dialled: false })
  return out
}

/**
 * The console's own SSH port that a rule opens (consolePorts), the dialled
 * one first; null when the rule opens none of them.
 */
export function consolePortOf(rule: FirewallRule, reach: ConsoleReach): ConsolePort | null {
  if (rule.proto !== 'tcp') return null
  return consolePorts(reach).find((p) => rule.port <= p.port && p.port <= ruleEnd(rule)) ?? null
}

/** Said in every question that depends on the host's view when the host did not give it. */
const UNREAD_CONNECTION = '无法读取主机看到的本控制台 SSH 连接（主机没有给出 $SSH_CONNECTION）'

/** What to ask before a change on a host's firewall: the box's title, its text and its red button. */
export interface FirewallQuestion {
  title: string
  message: string
  confirm: string
}

const coversPort = (rule: FirewallRule, port: number) => rule.proto === 'tcp' && rule.port <= port && port <= ruleEnd(rule)

/** The leg of the console's connection that arrives over the host's loopback, and what it means for the rules. */
const loopbackLeg = (seen: ConsoleConnection) =>
  `主机看到本控制台的 SSH 连接经它自己的回环地址 ${seen.hostAddress} 从端口 ${seen.port}/tcp 进入：` +
  '本控制台是经一条中转（端口转发、隧道或代理）到达这台主机的，而防火墙不过滤回环地址上的连接'

/**
 * What the host tells of the dialled port, for the start question, where it
 * is not simply the port the connection arrives on.
 */
function dialledClause(reach: ConsoleReach): string {
  const { dialPort: d, listening } = reach
  const loop = arrivesOverLoopback(reach.seen)
  if (dialledOnHost(reach))
    return loop ? `主机在本控制台拨号的端口 ${d}/tcp 上监听，中转经它进入这台主机` : `主机也在本控制台拨号的端口 ${d}/tcp 上监听`
  if (loop && !listening)
    return `主机没有列出它监听的端口，无法确定本控制台拨号的端口 ${d}/tcp 是否在这台主机上；若中转经它进入这台主机，它也须放行`
  if (loop) return `主机没有在本控制台拨号的端口 ${d}/tcp 上监听，它不是这台主机的端口，无需在此放行`
  const evidence = listening ? '（主机没有在该端口上监听）' : ''
  return `本控制台拨号的端口 ${d}/tcp 属于把连接转给这台主机的端口转发或 NAT 设备${evidence}，不在这台主机上，无需在此放行`
}

/**
 * The question before closing `rule`; in words that the console and every
 * SSH session go with it when the rule opens a port that carries the
 * console's connection through the host's firewall (consolePorts), and
 * saying so where the host's view could not be read, since the rule may
 * then be the one its SSH daemon needs. A rule of the port the connection
 * reaches over the host's loopback, or of a dialled port the host does not
 * listen on, cuts no console: the question says why.
 */
export function closeRuleQuestion(rule: FirewallRule, reach: ConsoleReach, running: boolean): FirewallQuestion {
  const name = `${rulePortText(rule)}/${rule.proto}`
  const own = consolePortOf(rule, reach)
  const when = running ? '关闭后' : '关闭后一旦启动防火墙，'
  if (own === null) {
    const { seen, dialPort } = reach
    let why = ''
    if (seen === null && rule.proto === 'tcp')
      why = `${UNREAD_CONNECTION}，无法确定这条规则是否放行主机 SSH 服务所用的端口；若是，${when}本控制台和经该端口的 SSH 会话都将被切断。`
    else if (seen !== null && arrivesOverLoopback(seen) && coversPort(rule, seen.port))
      why =
        `${loopbackLeg(seen)}，关闭这条规则不会切断这一段；` +
        `但若本控制台所经的中转是经这台主机 SSH 服务的隧道，${when}隧道将无法重新建立。`
    else if (seen !== null && reach.listening && coversPort(rule, dialPort))
      why = `主机没有在本控制台拨号的端口 ${dialPort}/tcp 上监听，它不是这台主机的端口，关闭这条规则不会切断本控制台。`
    return { title: '关闭端口', message: `关闭端口 ${name}？关闭后外部将无法再访问该端口。${why}`, confirm: '关闭' }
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
 * every port that carries this console's connection through the host's
 * firewall must stay open (consolePorts: the port the host's SSH daemon sees
 * it arrive on, and the dialled one where the host listens on it), each
 * named for what it is. Where the connection arrives over the host's
 * loopback, that leg passes the firewall whatever its rules: the daemon's
 * port is offered all the same, for the sessions from outside, in words
 * that say the console does not depend on it. Where the host's view could
 * not be read, only the dialled port is known, and the question says that
 * the daemon's may be another.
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
  const stake = consolePorts(reach).map((p) => p.port)
  if (seen === null) {
    const unread = `${UNREAD_CONNECTION}，无法确定主机的 SSH 服务在哪个端口接收本控制台的连接`
    if (!stake.length)
      return question(
        `${unread}；主机没有在本控制台拨号的端口 ${dialPort}/tcp 上监听，它不是这台主机的端口，无需在此放行。请确认主机 SSH 服务的端口已放行，再启动防火墙。`,
        [],
      )
    const behind = `${unread}：主机位于端口转发或 NAT 之后时，它可能不是本控制台拨号的端口 ${dialPort}/tcp。`
    const missing = open(stake)
    if (!missing.length)
      return question(`${behind}当前规则已放行 ${dialPort}/tcp；请确认主机 SSH 服务的端口也已放行，再启动防火墙。`, [])
    return question(
      `${behind}当前规则中没有放行 ${dialPort}/tcp，${risk(missing)}建议先放行该端口，并确认主机 SSH 服务的端口也已放行。`,
      missing,
    )
  }
  const loop = arrivesOverLoopback(seen)
  const missing = open(stake)
  const daemon = loop && !stake.includes(seen.port) ? open([seen.port]) : []
  if (!missing.length && !daemon.length) return null
  let how = loop ? `${loopbackLeg(seen)}，这一段不受规则影响` : `主机看到本控制台的 SSH 连接从端口 ${seen.port}/tcp 进入`
  if (loop || dialPort !== seen.port) how += `；${dialledClause(reach)}`
  let message = `${how}。`
  if (missing.length) message += `当前规则中没有放行 ${tcpList(missing)}，${risk(missing)}建议先放行。`
  if (daemon.length)
    message +=
      `当前规则中${missing.length ? '也' : ''}没有放行 ${seen.port}/tcp：启动防火墙后，从外部连接该端口的 SSH 会话将被拒绝，` +
      '经这台主机 SSH 服务的隧道也将无法重新建立；本控制台经回环地址的这一段不受影响。'
  return question(message, [...missing, ...daemon])
}

// The tools whose bans stand behind their acceptance of the loopback: ufw
// lets the loopback through in its own chains ahead of every user rule, and
// firewalld before its zones. A ban through iptables goes first in INPUT
// and also refuses the loopback's packets from that address.
const BANS_SPARE_LOOPBACK = new Set(['ufw', 'firewalld'])

/**
 * The question before banning `ip`; in words that the console and every SSH
 * session from that address go with it when the host sees the console
 * connect from it (`console`, as the host told it) and the ban of the
 * firewall tool `backend` ('' when unknown) would refuse that connection,
 * and saying so where the host's view could not be read (`console` null).
 * Over the host's loopback, where ufw and firewalld let everything through,
 * the question says that the ban cuts no console and acts on nothing.
 */
export function banQuestion(ip: string, console: ConsoleConnection | null, backend = ''): FirewallQuestion {
  const own = console !== null && addressKey(ip) !== '' && addressKey(ip) === addressKey(console.address)
  if (!own) {
    const unread = console === null ? `${UNREAD_CONNECTION}，无法确定 ${ip} 是否就是本控制台连接主机所用的地址；若是，封禁后本控制台将无法再连接这台主机。` : ''
    return { title: '封禁 IP', message: `在主机防火墙中封禁 ${ip}？来自该地址的所有入站连接都将被拒绝。${unread}`, confirm: '封禁' }
  }
  if (arrivesOverLoopback(console) && BANS_SPARE_LOOPBACK.has(backend))
    return {
      title: '封禁 IP',
      message:
        `在主机防火墙中封禁 ${ip}？主机看到本控制台正经它自己的回环地址从 ${ip} 连接它（SSH 端口 ${console.port}）：` +
        `${backend} 不过滤回环地址上的连接，这条封禁不会切断本控制台，对来自 ${ip} 的连接也不起作用。`,
      confirm: '封禁',
    }
  return {
    title: '封禁本控制台的地址',
    message:
      `主机看到本控制台正从 ${ip} 连接它（SSH 端口 ${console.port}）。封禁后本控制台和所有从该地址连接的 SSH 会话都将被切断，` +
      `之后无法再从这里连接这台主机，只能在主机本地解除封禁。确定要封禁吗？`,
    confirm: '仍然封禁',
  }
}

/**
 * Why a ban of `ip` would not act on the firewall in `state`, in the words
 * the server refuses it with (409), '' when it would or the state is not
 * known: an inactive ufw takes the rule into its files but neither applies
 * nor lists it. The page says so before it asks anything; the server checks
 * again when the ban is sent, and has the last word. The address is named as
 * the ban would write it: an IPv4-mapped one as its IPv4 address.
 */
export function banWouldNotAct(state: Pick<FirewallState, 'backend' | 'status'> | null, ip: string): string {
  if (state?.backend !== 'ufw' || state.status !== 'inactive') return ''
  const key = addressKey(ip)
  return `防火墙（ufw）未启用，封禁 ${key && !key.includes(':') ? key : ip.trim()} 不会生效`
}
