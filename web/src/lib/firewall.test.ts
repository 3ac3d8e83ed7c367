import { describe, expect, it } from 'vitest'
import {
  addressKey,
  banQuestion,
  closeRuleQuestion,
  consolePortOf,
  dialledOnHost,
  firewallRunning,
  looksLikeIP,
  parseSSHConnection,
  portSpecRefusal,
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

  const rule = (port: number, port_end = port, proto: 'tcp' | 'udp' = 'tcp'): FirewallRule => ({ port, port_end, proto })
  const reach = (dialHost: string, dialPort: number, seen: string | null): ConsoleReach => ({
    dialHost,
    dialPort,
    seen: seen === null ? null : parseSSHConnection(seen),
  })
  // Dialled on a loopback port that a relay carries to the host's own loopback (the test host's shape).
  const relayed = reach('127.0.0.1', 23000, '127.0.0.1 40000 127.0.0.1 22')
  // Dialled on a router's port forwarded to the host's 22.
  const forwarded = reach('203.0.113.5', 2222, '203.0.113.77 40000 10.0.0.5 22')
  const byName = reach('gw.example.com', 2222, '203.0.113.77 40000 10.0.0.5 22')
  const direct = reach('10.0.0.5', 22, '10.0.0.9 40000 10.0.0.5 22')
  const redirected = reach('10.0.0.5', 2222, '10.0.0.9 40000 10.0.0.5 22')
  const unread = reach('10.0.0.5', 2222, null)

  it("tells whether the dialled port is the host's own", () => {
    const cases: [string, ConsoleReach, boolean][] = [
      ['relayed on its loopback', relayed, true],
      ['a forward on another device', forwarded, false],
      ['dialled by a name', byName, false],
      ['dialled on its own address', redirected, true],
      ['the host did not tell', unread, false],
      ['IPv6 written two ways', reach('2001:DB8::1', 2222, '2001:db8::9 1 2001:db8:0::1 22'), true],
    ]
    for (const [what, r, want] of cases) expect(dialledOnHost(r), what).toBe(want)
  })

  it('finds the rule that opens the port the console dials or the host sees it on', () => {
    const cases: [FirewallRule, ConsoleReach, { port: number; dialled: boolean } | null][] = [
      [rule(23000), relayed, { port: 23000, dialled: true }],
      [rule(22000, 24000), relayed, { port: 23000, dialled: true }],
      [rule(1, 65535), relayed, { port: 23000, dialled: true }],
      [rule(22), relayed, { port: 22, dialled: false }],
      [rule(23000, 23000, 'udp'), relayed, null],
      [rule(80), relayed, null],
      [rule(22), direct, { port: 22, dialled: true }],
      [rule(2222), direct, null],
      // The router's port is not the host's: closing it here cuts nothing.
      [rule(2222), forwarded, null],
      [rule(22), forwarded, { port: 22, dialled: false }],
      [rule(2222), unread, { port: 2222, dialled: true }],
    ]
    for (const [r, at, want] of cases) expect(consolePortOf(r, at), JSON.stringify([r, at])).toEqual(want)
  })

  it('asks in words that the console goes with the rule of its port or a ban of its address', () => {
    const plain = closeRuleQuestion(rule(80), relayed, true)
    expect(plain.message).toBe('关闭端口 80/tcp？关闭后外部将无法再访问该端口。')
    for (const running of [true, false]) {
      const own = closeRuleQuestion(rule(22000, 24000), relayed, running)
      expect(own.message).toMatch(/^本控制台正通过端口 23000\/tcp 连接这台主机（规则 22000-24000\/tcp 包含该端口）。/)
      expect(own.message).toMatch(/本控制台和所有经端口 23000 的 SSH 会话都将被切断/)
      expect(own.message.includes('一旦启动防火墙')).toBe(!running)
      expect(own.confirm).toBe('仍然关闭')
    }
    const seenThere = closeRuleQuestion(rule(22), relayed, true)
    expect(seenThere.message).toMatch(/^主机看到本控制台的 SSH 连接从端口 22\/tcp 进入。关闭后本控制台和所有经端口 22 的 SSH 会话都将被切断/)
    // The host's view unread: a TCP rule may be its daemon's; a UDP one is not.
    const unknown = closeRuleQuestion(rule(22), unread, true)
    expect(unknown.title).toBe('关闭端口')
    expect(unknown.message).toContain('无法读取主机看到的本控制台 SSH 连接')
    expect(unknown.message).toContain('无法确定这条规则是否放行主机 SSH 服务所用的端口')
    expect(closeRuleQuestion(rule(53, 53, 'udp'), unread, true).message).toBe('关闭端口 53/udp？关闭后外部将无法再访问该端口。')

    const seen = parseSSHConnection('::ffff:127.0.0.1 40000 127.0.0.1 22')
    expect(banQuestion('198.51.100.7', seen).confirm).toBe('封禁')
    expect(banQuestion('198.51.100.7', seen).message).toBe('在主机防火墙中封禁 198.51.100.7？来自该地址的所有入站连接都将被拒绝。')
    const unknownBan = banQuestion('198.51.100.7', null)
    expect(unknownBan.message).toMatch(/^在主机防火墙中封禁 198\.51\.100\.7？来自该地址的所有入站连接都将被拒绝。无法读取主机看到的本控制台 SSH 连接/)
    expect(unknownBan.message).toContain('无法确定 198.51.100.7 是否就是本控制台连接主机所用的地址')
    for (const ip of ['127.0.0.1', '::ffff:127.0.0.1']) {
      const own = banQuestion(ip, seen)
      expect(own.message, ip).toContain(`主机看到本控制台正从 ${ip} 连接它`)
      expect(own.message, ip).toMatch(/本控制台和所有从该地址连接的 SSH 会话都将被切断/)
      expect(own.confirm, ip).toBe('仍然封禁')
    }
  })

  it("before the start, offers to open the port the host sees and the dialled one only where it is the host's", () => {
    interface Want {
      open: number[]
      confirm: string
      says: string[]
    }
    const cases: [string, ConsoleReach, FirewallRule[] | null, Want | null][] = [
      [
        'a forward on another device',
        forwarded,
        null,
        {
          open: [22],
          confirm: '放行 22/tcp 并启动',
          says: ['主机看到本控制台的 SSH 连接从端口 22/tcp 进入；', '本控制台拨号的端口 2222/tcp 属于把连接转给这台主机的端口转发或 NAT 设备', '经该端口的 SSH 会话'],
        },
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
        'relayed on the host',
        relayed,
        [rule(80)],
        { open: [22, 23000], confirm: '放行 22/tcp、23000/tcp 并启动', says: ['本控制台拨号连接的端口 23000/tcp 也在这台主机上', '经这些端口的 SSH 会话'] },
      ],
      ['relayed, the dialled port open', relayed, [rule(23000)], { open: [22], confirm: '放行 22/tcp 并启动', says: ['没有放行 22/tcp，'] }],
      ['relayed, both open in one range', relayed, [rule(1, 30000)], null],
      ['dialled straight', direct, [], { open: [22], confirm: '放行 22/tcp 并启动', says: ['主机看到本控制台的 SSH 连接从端口 22/tcp 进入。当前规则中没有放行 22/tcp，'] }],
      ['dialled straight, open', direct, [rule(22)], null],
      ['a UDP rule does not count', direct, [rule(22, 22, 'udp')], { open: [22], confirm: '放行 22/tcp 并启动', says: [] }],
      [
        'unread, the dialled port closed',
        unread,
        null,
        { open: [2222], confirm: '放行 2222/tcp 并启动', says: ['无法读取主机看到的本控制台 SSH 连接', '它可能不是本控制台拨号的端口 2222/tcp'] },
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
      // Only the question that opens nothing backs out on its other button.
      expect(q!.cancelStarts, what).toBe(want.open.length > 0)
      expect(q!.cancel, what).toBe(want.open.length > 0 ? '直接启动' : '取消')
    }
  })
})
