import { describe, expect, it } from 'vitest'
import {
  addressKey,
  banQuestion,
  banWouldNotAct,
  closeRuleQuestion,
  consolePortOf,
  dialledOnHost,
  firewallRunning,
  HOST_VIEW_COMMAND,
  looksLikeIP,
  parseProcSocket,
  parseSSHConnection,
  portSpecRefusal,
  readHostView,
  readSSHConnection,
  rightsProblem,
  rulePortText,
  rulesCoverPort,
  SSH_CONNECTION_COMMAND,
  startQuestion,
  type ConsoleReach,
} from './firewall'
import type { FirewallRule } from '../api/firewall'

describe('firewall helpers', () => {
  it('writes a rule as the port or the range its path takes', () => {
    expect(rulePortText({ port: 22, port_end: 22, proto: 'tcp' })).toBe('22')
    expect(rulePortText({ port: 22, proto: 'tcp' })).toBe('22')
    expect(rulePortText({ port: 8000, port_end: 8080, proto: 'udp' })).toBe('8000-8080')
  })

  it('tells a login without rights from other failures', () => {
    const rights = '登录用户 varnokplain 不是 root，无权查看或修改防火墙（ufw 需要 root 权限）；请以 root 登录该服务器后再操作'
    expect(rightsProblem(`获取防火墙规则失败: ${rights}`)).toBe(rights)
    expect(rightsProblem(rights)).toBe(rights)
    expect(rightsProblem('获取防火墙规则失败: ERROR: You need to be root to run this script')).toBe('')
    expect(rightsProblem('未检测到可用的防火墙（ufw / firewalld / iptables）')).toBe('')
  })

  it('finds the rule that covers a port, by protocol', () => {
    const rules = [
      { port: 80, port_end: 80, proto: 'tcp' as const },
      { port: 2000, port_end: 2999, proto: 'tcp' as const },
      { port: 22, port_end: 22, proto: 'udp' as const },
    ]
    const cases: [number, 'tcp' | 'udp', boolean][] = [
      [22, 'tcp', false],
      [22, 'udp', true],
      [2222, 'tcp', true],
      [2000, 'tcp', true],
      [2999, 'tcp', true],
      [3000, 'tcp', false],
    ]
    for (const [port, proto, want] of cases) expect(rulesCoverPort(rules, port, proto), `${port}/${proto}`).toBe(want)
    expect(rulesCoverPort(null, 22)).toBe(false)
  })

  it('reads every tool’s running state', () => {
    for (const [status, want] of [
      ['active', true],
      ['running', true],
      ['inactive', false],
      ['not running', false],
      ['', false],
    ] as const)
      expect(firewallRunning({ status }), status).toBe(want)
  })

  it('catches obvious typos in an address', () => {
    for (const ok of ['203.0.113.7', ' 2001:db8::7 ', '::ffff:203.0.113.7', '0.0.0.0']) expect(looksLikeIP(ok), ok).toBe(true)
    for (const bad of ['203.0.113.07', '203.0.113.256', '203.0.113', 'example.com', '10.0.0.0/8', '', 'fe80::1%eth0'])
      expect(looksLikeIP(bad), bad).toBe(false)
  })
})

describe('ports typed for a rule', () => {
  it('refuses what the server would refuse, in its words', () => {
    const cases: [string, string][] = [
      ['22', ''],
      [' 80， 443 ,, 8000-8080 ', ''],
      ['+22', ''],
      ['1-65535', ''],
      ['99999', '端口必须在 1-65535 之间'],
      ['0', '端口必须在 1-65535 之间'],
      ['', '请输入有效的端口或端口范围'],
      [' , ，', '请输入有效的端口或端口范围'],
      ['22, http', '端口格式无效: "http"'],
      ['80-', '端口格式无效: "80-"'],
      ['80 - 90', '端口格式无效: "80 - 90"'],
      ['0-10', '端口范围起点无效: 端口必须在 1-65535 之间'],
      ['10-70000', '端口范围终点无效: 端口必须在 1-65535 之间'],
      ['90-80', '端口范围起点不能大于终点: "90-80"'],
    ]
    for (const [text, want] of cases) expect(portSpecRefusal(text), JSON.stringify(text)).toBe(want)
  })
})

describe("the console's own connection", () => {
  it('writes an address one way for comparing', () => {
    const cases: [string, string][] = [
      ['203.0.113.7', '203.0.113.7'],
      [' ::FFFF:203.0.113.7 ', '203.0.113.7'],
      ['::ffff:cb00:7107', '203.0.113.7'],
      ['2001:DB8:0::01', '2001:db8:0:0:0:0:0:1'],
      ['2001:db8::1', '2001:db8:0:0:0:0:0:1'],
      ['::1', '0:0:0:0:0:0:0:1'],
      ['::', '0:0:0:0:0:0:0:0'],
      ['64:ff9b::203.0.113.7', '64:ff9b:0:0:0:0:cb00:7107'],
      ['2001:db8::1::2', ''],
      ['1:2:3:4:5:6:7', ''],
      ['999.1.1.1', ''],
      ['', ''],
    ]
    for (const [text, want] of cases) expect(addressKey(text), text).toBe(want)
  })

  it('reads what the host says of the connection, and nothing it did not say', () => {
    expect(parseSSHConnection('127.0.0.1 51234 127.0.0.1 22\n')).toEqual({ address: '127.0.0.1', hostAddress: '127.0.0.1', port: 22 })
    expect(parseSSHConnection('2001:db8::5 40000 2001:db8::1 2222')).toEqual({ address: '2001:db8::5', hostAddress: '2001:db8::1', port: 2222 })
    for (const bad of ['', '\n', '127.0.0.1 51234 127.0.0.1', 'x 1 y 22', '127.0.0.1 1 host 22', '127.0.0.1 1 127.0.0.1 99999', 'sh: 1: bad'])
      expect(parseSSHConnection(bad), bad).toBeNull()
  })

  it("finds the value between its markers, whatever the host's start files print around it", () => {
    // The line the command prints, as a POSIX shell's printf would.
    const printed = (value: string) => `varnok-ssh<${value}>varnok-ssh\n`
    const seen = { address: '198.51.100.9', hostAddress: '10.0.0.5', port: 22 }
    const cases: [string, string, typeof seen | null][] = [
      ['alone', printed('198.51.100.9 50000 10.0.0.5 22'), seen],
      ['after a banner and a motd', `欢迎登录 web-01\nLast login: Mon\n${printed('198.51.100.9 50000 10.0.0.5 22')}`, seen],
      ['with the banner on the same line', `*** managed host ***${printed('198.51.100.9 50000 10.0.0.5 22')}bye\n`, seen],
      // A shell that echoes each command (set -x in a start file) shows the
      // command's words, never a marker whole.
      ['behind an echoed command', `+ ${SSH_CONNECTION_COMMAND}\n${printed('198.51.100.9 50000 10.0.0.5 22')}`, seen],
      ['the variable unset', printed(''), null],
      ['a banner only', 'Welcome\n198.51.100.9 50000 10.0.0.5 22\n', null],
      ['no output', '', null],
    ]
    for (const [what, output, want] of cases) expect(readSSHConnection(output), what).toEqual(want)
    expect(SSH_CONNECTION_COMMAND).not.toContain('varnok-ssh<')
  })

  it("reads the host's listening sockets as /proc/net/tcp and tcp6 print them", () => {
    const cases: [string, { address: string; port: number } | null][] = [
      ['0100007F:0016', { address: '127.0.0.1', port: 22 }],
      ['0116FEA9:0016', { address: '169.254.22.1', port: 22 }],
      ['00000000:1F90', { address: '0.0.0.0', port: 8080 }],
      ['00000000000000000000000001000000:0016', { address: '0:0:0:0:0:0:0:1', port: 22 }],
      ['00000000000000000000000000000000:08AE', { address: '0:0:0:0:0:0:0:0', port: 2222 }],
      ['0000000000000000FFFF00000100007F:0016', { address: '0:0:0:0:0:ffff:7f00:1', port: 22 }],
      ['B80D0120000000000000000001000000:01BB', { address: '2001:db8:0:0:0:0:0:1', port: 443 }],
      ['0100007F:0000', null],
      ['0100007F', null],
      ['127.0.0.1:22', null],
      ['', null],
    ]
    for (const [text, want] of cases) expect(parseProcSocket(text), text).toEqual(want)
  })

  it('reads which ports the host listens on from outside, and nothing where it did not list them', () => {
    const listen = (v: string) => `varnok-listen<${v}>varnok-listen\n`
    const ssh = 'varnok-ssh<127.0.0.1 40000 127.0.0.1 22>varnok-ssh\n'
    const cases: [string, string, number[] | null][] = [
      // The test host: its sshd on its loopback and on the outside link, a registry on the loopback.
      ['loopback ones left out', ssh + ['0100007F:1388', '0100007F:0016', '0116FEA9:0016', 'end'].map(listen).join(''), [22]],
      ['wildcards of both families, once each, in order', ['00000000:1F90', '00000000000000000000000000000000:0016', '00000000:0016', 'end'].map(listen).join(''), [22, 8080]],
      ['a mapped loopback', ['0000000000000000FFFF00000100007F:2710', 'end'].map(listen).join(''), []],
      ['nothing listening', listen('end'), []],
      ['no /proc/net/tcp', ssh, null],
      ['the list cut short', listen('00000000:0016'), null],
      ['behind an echoed command and a banner', `+ ${HOST_VIEW_COMMAND}\nWelcome\n${listen('00000000:0016')}${listen('end')}`, [22]],
    ]
    for (const [what, output, want] of cases) expect(readHostView(output).listening, what).toEqual(want)
    expect(readHostView(ssh).seen).toEqual({ address: '127.0.0.1', hostAddress: '127.0.0.1', port: 22 })
    expect(HOST_VIEW_COMMAND).not.toContain('varnok-listen<')
    expect(HOST_VIEW_COMMAND).not.toContain('varnok-ssh<')
  })

  const rule = (port: number, port_end = port, proto: 'tcp' | 'udp' = 'tcp'): FirewallRule => ({ port, port_end, proto })
  const reach = (dialHost: string, dialPort: number, seen: string | null, listening: number[] | null): ConsoleReach => ({
    dialHost,
    dialPort,
    seen: seen === null ? null : parseSSHConnection(seen),
    listening,
  })
  // Dialled on a loopback port that a relay elsewhere carries to the host's
  // own loopback (the test host's shape): the host listens on 22 only.
  const relayed = reach('127.0.0.1', 23000, '127.0.0.1 40000 127.0.0.1 22', [22])
  const relayedUnlisted = reach('127.0.0.1', 23000, '127.0.0.1 40000 127.0.0.1 22', null)
  // A relay on the host itself takes the console in on 2222 and hands it to its sshd's loopback.
  const relayOnHost = reach('203.0.113.5', 2222, '127.0.0.1 40000 127.0.0.1 22', [22, 2222])
  // Dialled on a router's port forwarded to the host's 22.
  const forwarded = reach('203.0.113.5', 2222, '203.0.113.77 40000 10.0.0.5 22', [22])
  const forwardedUnlisted = reach('203.0.113.5', 2222, '203.0.113.77 40000 10.0.0.5 22', null)
  const byName = reach('gw.example.com', 2222, '203.0.113.77 40000 10.0.0.5 22', null)
  const direct = reach('10.0.0.5', 22, '10.0.0.9 40000 10.0.0.5 22', [22])
  // The host's own address dialled on 2222: a redirect on the host sends it to 22, where its sshd listens.
  const redirected = reach('10.0.0.5', 2222, '10.0.0.9 40000 10.0.0.5 22', [22])
  const redirectedUnlisted = reach('10.0.0.5', 2222, '10.0.0.9 40000 10.0.0.5 22', null)
  const unread = reach('10.0.0.5', 2222, null, null)
  const unreadListening = reach('10.0.0.5', 2222, null, [22, 2222])
  const unreadElsewhere = reach('10.0.0.5', 2222, null, [22])

  it("takes the dialled port for the host's own only where the host listens on it", () => {
    const cases: [string, ConsoleReach, boolean][] = [
      ['relayed to its loopback', relayed, false],
      ['relayed, its ports unlisted', relayedUnlisted, false],
      ['a relay on the host', relayOnHost, true],
      ['a forward on another device', forwarded, false],
      ['a forward, its ports unlisted', forwardedUnlisted, false],
      ['dialled by a name', byName, false],
      ['redirected on the host', redirected, false],
      ['dialled on its own address, its ports unlisted', redirectedUnlisted, true],
      ['the host did not tell', unread, false],
      ['IPv6 written two ways, its ports unlisted', reach('2001:DB8::1', 2222, '2001:db8::9 1 2001:db8:0::1 22', null), true],
    ]
    for (const [what, r, want] of cases) expect(dialledOnHost(r), what).toBe(want)
  })

  it('finds the rule that opens a port carrying the console through the firewall', () => {
    const cases: [FirewallRule, ConsoleReach, { port: number; dialled: boolean } | null][] = [
      // Over the host's loopback nothing the rules say reaches the console's leg.
      [rule(23000), relayed, null],
      [rule(22), relayed, null],
      [rule(1, 65535), relayed, null],
      [rule(23000), relayedUnlisted, null],
      [rule(2222), relayOnHost, { port: 2222, dialled: true }],
      [rule(1, 65535), relayOnHost, { port: 2222, dialled: true }],
      [rule(22), relayOnHost, null],
      [rule(2222, 2222, 'udp'), relayOnHost, null],
      [rule(22), direct, { port: 22, dialled: true }],
      [rule(2222), direct, null],
      // The router's port is not the host's: closing it here cuts nothing.
      [rule(2222), forwarded, null],
      [rule(22), forwarded, { port: 22, dialled: false }],
      [rule(22), redirected, { port: 22, dialled: false }],
      [rule(2222), redirected, null],
      [rule(2222), redirectedUnlisted, { port: 2222, dialled: true }],
      [rule(2222), unread, { port: 2222, dialled: true }],
      [rule(2222), unreadListening, { port: 2222, dialled: true }],
      [rule(2222), unreadElsewhere, null],
    ]
    for (const [r, at, want] of cases) expect(consolePortOf(r, at), JSON.stringify([r, at])).toEqual(want)
  })

  it('asks in words that the console goes with the rule of its port, and says why where it does not', () => {
    const plain = closeRuleQuestion(rule(80), relayed, true)
    expect(plain.message).toBe('关闭端口 80/tcp？关闭后外部将无法再访问该端口。')
    for (const running of [true, false]) {
      const own = closeRuleQuestion(rule(2000, 3000), relayOnHost, running)
      expect(own.message).toMatch(/^本控制台正通过端口 2222\/tcp 连接这台主机（规则 2000-3000\/tcp 包含该端口）。/)
      expect(own.message).toMatch(/本控制台和所有经端口 2222 的 SSH 会话都将被切断/)
      expect(own.message.includes('一旦启动防火墙')).toBe(!running)
      expect(own.confirm).toBe('仍然关闭')
    }
    const seenThere = closeRuleQuestion(rule(22), forwarded, true)
    expect(seenThere.message).toMatch(/^主机看到本控制台的 SSH 连接从端口 22\/tcp 进入。关闭后本控制台和所有经端口 22 的 SSH 会话都将被切断/)

    // Relayed to the host's loopback: neither the dialled port nor the daemon's carries the console past the firewall.
    const dialledElsewhere = closeRuleQuestion(rule(23000), relayed, true)
    expect(dialledElsewhere.title).toBe('关闭端口')
    expect(dialledElsewhere.confirm).toBe('关闭')
    expect(dialledElsewhere.message).toBe(
      '关闭端口 23000/tcp？关闭后外部将无法再访问该端口。主机没有在本控制台拨号的端口 23000/tcp 上监听，它不是这台主机的端口，关闭这条规则不会切断本控制台。',
    )
    for (const at of [relayed, relayedUnlisted, relayOnHost]) {
      const daemon = closeRuleQuestion(rule(22), at, true)
      expect(daemon.title).toBe('关闭端口')
      expect(daemon.confirm).toBe('关闭')
      expect(daemon.message).toMatch(/^关闭端口 22\/tcp？关闭后外部将无法再访问该端口。主机看到本控制台的 SSH 连接经它自己的回环地址 127\.0\.0\.1 从端口 22\/tcp 进入：/)
      expect(daemon.message).toContain('防火墙不过滤回环地址上的连接，关闭这条规则不会切断这一段')
      expect(daemon.message).not.toContain('都将被切断')
    }
    expect(closeRuleQuestion(rule(22), relayed, false).message).toContain('关闭后一旦启动防火墙，隧道将无法重新建立')
    // The host's ports unlisted: nothing is claimed of the dialled port.
    expect(closeRuleQuestion(rule(23000), relayedUnlisted, true).message).toBe('关闭端口 23000/tcp？关闭后外部将无法再访问该端口。')
    // The host's view unread: a TCP rule may be its daemon's; a UDP one is not.
    const unknown = closeRuleQuestion(rule(22), unread, true)
    expect(unknown.title).toBe('关闭端口')
    expect(unknown.message).toContain('无法读取主机看到的本控制台 SSH 连接')
    expect(unknown.message).toContain('无法确定这条规则是否放行主机 SSH 服务所用的端口')
    expect(closeRuleQuestion(rule(53, 53, 'udp'), unread, true).message).toBe('关闭端口 53/udp？关闭后外部将无法再访问该端口。')
  })

  it('bans in words that the console goes with it only where the ban would refuse its connection', () => {
    const relayedSeen = parseSSHConnection('::ffff:127.0.0.1 40000 127.0.0.1 22')
    const outsideSeen = parseSSHConnection('198.51.100.9 40000 10.0.0.5 22')
    expect(banQuestion('198.51.100.7', relayedSeen, 'ufw')).toEqual({
      title: '封禁 IP',
      message: '在主机防火墙中封禁 198.51.100.7？来自该地址的所有入站连接都将被拒绝。',
      confirm: '封禁',
    })
    const unknownBan = banQuestion('198.51.100.7', null)
    expect(unknownBan.message).toMatch(/^在主机防火墙中封禁 198\.51\.100\.7？来自该地址的所有入站连接都将被拒绝。无法读取主机看到的本控制台 SSH 连接/)
    expect(unknownBan.message).toContain('无法确定 198.51.100.7 是否就是本控制台连接主机所用的地址')
    const cases: [string, string, typeof relayedSeen, string, boolean][] = [
      // A ban through iptables goes ahead of everything in INPUT, the loopback's packets included.
      ['over the loopback, iptables', '127.0.0.1', relayedSeen, 'iptables', true],
      ['over the loopback, the tool unknown', '::ffff:127.0.0.1', relayedSeen, '', true],
      ['over the loopback, ufw', '127.0.0.1', relayedSeen, 'ufw', false],
      ['over the loopback, firewalld', '::ffff:127.0.0.1', relayedSeen, 'firewalld', false],
      ['from outside, ufw', '198.51.100.9', outsideSeen, 'ufw', true],
      ['from outside, firewalld', '::ffff:198.51.100.9', outsideSeen, 'firewalld', true],
    ]
    for (const [what, ip, seen, backend, cuts] of cases) {
      const q = banQuestion(ip, seen, backend)
      if (cuts) {
        expect(q.title, what).toBe('封禁本控制台的地址')
        expect(q.message, what).toContain(`主机看到本控制台正从 ${ip} 连接它`)
        expect(q.message, what).toMatch(/本控制台和所有从该地址连接的 SSH 会话都将被切断/)
        expect(q.confirm, what).toBe('仍然封禁')
        continue
      }
      expect(q.title, what).toBe('封禁 IP')
      expect(q.message, what).toBe(
        `在主机防火墙中封禁 ${ip}？主机看到本控制台正经它自己的回环地址从 ${ip} 连接它（SSH 端口 22）：` +
          `${backend} 不过滤回环地址上的连接，这条封禁不会切断本控制台，对来自 ${ip} 的连接也不起作用。`,
      )
      expect(q.confirm, what).toBe('封禁')
    }
  })

  it('says a ban would not act on an inactive ufw, in the words of the server', () => {
    const cases: [string, { backend: string; status: string } | null, string, string][] = [
      ['ufw off', { backend: 'ufw', status: 'inactive' }, ' 203.0.113.7 ', '防火墙（ufw）未启用，封禁 203.0.113.7 不会生效'],
      ['a mapped address, as banned', { backend: 'ufw', status: 'inactive' }, '::FFFF:203.0.113.7', '防火墙（ufw）未启用，封禁 203.0.113.7 不会生效'],
      ['IPv6 as typed', { backend: 'ufw', status: 'inactive' }, '2001:DB8::7', '防火墙（ufw）未启用，封禁 2001:DB8::7 不会生效'],
      ['ufw on', { backend: 'ufw', status: 'active' }, '203.0.113.7', ''],
      // Its state unread: the ban's own answer says.
      ['ufw, state unknown', { backend: 'ufw', status: '' }, '203.0.113.7', ''],
      // iptables acts at once; a stopped firewalld refuses the ban itself.
      ['iptables', { backend: 'iptables', status: 'inactive' }, '203.0.113.7', ''],
      ['firewalld stopped', { backend: 'firewalld', status: 'not running' }, '203.0.113.7', ''],
      ['nothing read', null, '203.0.113.7', ''],
    ]
    for (const [what, state, ip, want] of cases) expect(banWouldNotAct(state, ip), what).toBe(want)
  })

  it("before the start, offers to open the ports that carry the console through the firewall, the dialled one only where the host listens on it", () => {
    interface Want {
      open: number[]
      confirm: string
      says: string[]
      not?: string[]
    }
    const cases: [string, ConsoleReach, FirewallRule[] | null, Want | null][] = [
      [
        'a forward on another device',
        forwarded,
        null,
        {
          open: [22],
          confirm: '放行 22/tcp 并启动',
          says: [
            '主机看到本控制台的 SSH 连接从端口 22/tcp 进入；',
            '本控制台拨号的端口 2222/tcp 属于把连接转给这台主机的端口转发或 NAT 设备（主机没有在该端口上监听），不在这台主机上，无需在此放行',
            '经该端口的 SSH 会话',
          ],
        },
      ],
      [
        'a forward, its ports unlisted',
        forwardedUnlisted,
        null,
        { open: [22], confirm: '放行 22/tcp 并启动', says: ['本控制台拨号的端口 2222/tcp 属于把连接转给这台主机的端口转发或 NAT 设备，不在这台主机上'] },
      ],
      ['the forwarded port opened already', forwarded, [rule(22)], null],
      // Opening the router's port does not keep the console in.
      [
        "only the router's port opened",
        forwarded,
        [rule(2222)],
        { open: [22], confirm: '放行 22/tcp 并启动', says: ['主机看到本控制台的 SSH 连接从端口 22/tcp 进入'] },
      ],
      [
        'relayed to its loopback',
        relayed,
        [rule(80)],
        {
          open: [22],
          confirm: '放行 22/tcp 并启动',
          says: [
            '主机看到本控制台的 SSH 连接经它自己的回环地址 127.0.0.1 从端口 22/tcp 进入：',
            '防火墙不过滤回环地址上的连接，这一段不受规则影响；主机没有在本控制台拨号的端口 23000/tcp 上监听，它不是这台主机的端口，无需在此放行。',
            '当前规则中没有放行 22/tcp：启动防火墙后，从外部连接该端口的 SSH 会话将被拒绝',
            '本控制台经回环地址的这一段不受影响',
          ],
          not: ['23000/tcp 并启动', '都可能被切断'],
        },
      ],
      [
        'relayed, its ports unlisted',
        relayedUnlisted,
        null,
        { open: [22], confirm: '放行 22/tcp 并启动', says: ['主机没有列出它监听的端口，无法确定本控制台拨号的端口 23000/tcp 是否在这台主机上'] },
      ],
      ['relayed, the daemon open', relayed, [rule(22)], null],
      [
        'a relay on the host',
        relayOnHost,
        [],
        {
          open: [2222, 22],
          confirm: '放行 2222/tcp、22/tcp 并启动',
          says: [
            '主机在本控制台拨号的端口 2222/tcp 上监听，中转经它进入这台主机。',
            '当前规则中没有放行 2222/tcp，启动防火墙后，本控制台和所有经该端口的 SSH 会话都可能被切断',
            '当前规则中也没有放行 22/tcp：',
          ],
        },
      ],
      ['a relay on the host, its port open', relayOnHost, [rule(2222)], { open: [22], confirm: '放行 22/tcp 并启动', says: ['当前规则中没有放行 22/tcp：'], not: ['都可能被切断'] }],
      ['a relay on the host, both open in one range', relayOnHost, [rule(1, 30000)], null],
      ['dialled straight', direct, [], { open: [22], confirm: '放行 22/tcp 并启动', says: ['主机看到本控制台的 SSH 连接从端口 22/tcp 进入。当前规则中没有放行 22/tcp，'] }],
      ['dialled straight, open', direct, [rule(22)], null],
      ['a UDP rule does not count', direct, [rule(22, 22, 'udp')], { open: [22], confirm: '放行 22/tcp 并启动', says: [] }],
      ['redirected on the host', redirected, [], { open: [22], confirm: '放行 22/tcp 并启动', says: ['（主机没有在该端口上监听）'] }],
      [
        'the host also listens on the dialled port',
        reach('203.0.113.5', 2222, '203.0.113.77 40000 10.0.0.5 22', [22, 2222]),
        null,
        { open: [2222, 22], confirm: '放行 2222/tcp、22/tcp 并启动', says: ['主机看到本控制台的 SSH 连接从端口 22/tcp 进入；主机也在本控制台拨号的端口 2222/tcp 上监听。', '经这些端口的 SSH 会话'] },
      ],
      [
        'unread, the dialled port closed',
        unread,
        null,
        { open: [2222], confirm: '放行 2222/tcp 并启动', says: ['无法读取主机看到的本控制台 SSH 连接', '它可能不是本控制台拨号的端口 2222/tcp'] },
      ],
      ['unread, the host listens on the dialled port', unreadListening, null, { open: [2222], confirm: '放行 2222/tcp 并启动', says: [] }],
      [
        'unread, the host does not listen on the dialled port',
        unreadElsewhere,
        null,
        {
          open: [],
          confirm: '启动',
          says: ['无法读取主机看到的本控制台 SSH 连接', '主机没有在本控制台拨号的端口 2222/tcp 上监听，它不是这台主机的端口，无需在此放行。', '请确认主机 SSH 服务的端口已放行'],
        },
      ],
      [
        'unread, the dialled port open',
        unread,
        [rule(2222)],
        { open: [], confirm: '启动', says: ['无法读取主机看到的本控制台 SSH 连接', '请确认主机 SSH 服务的端口也已放行'] },
      ],
    ]
    for (const [what, at, rules, want] of cases) {
      const q = startQuestion(at, rules)
      if (want === null) {
        expect(q, what).toBeNull()
        continue
      }
      expect(q, what).not.toBeNull()
      expect(q!.open, what).toEqual(want.open)
      expect(q!.confirm, what).toBe(want.confirm)
      for (const part of want.says) expect(q!.message, what).toContain(part)
      for (const part of want.not ?? []) expect(q!.message + q!.confirm, what).not.toContain(part)
      // Only the question that opens nothing backs out on its other button.
      expect(q!.cancelStarts, what).toBe(want.open.length > 0)
      expect(q!.cancel, what).toBe(want.open.length > 0 ? '直接启动' : '取消')
    }
  })
})
