import { describe, expect, it } from 'vitest'
import {
  addressKey,
  banQuestion,
  closeRuleQuestion,
  consolePortOf,
  firewallRunning,
  looksLikeIP,
  parseSSHConnection,
  portSpecRefusal,
  rightsProblem,
  rulePortText,
  rulesCoverPort,
} from './firewall'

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
    expect(parseSSHConnection('127.0.0.1 51234 127.0.0.1 22\n')).toEqual({ address: '127.0.0.1', port: 22 })
    expect(parseSSHConnection('2001:db8::5 40000 2001:db8::1 2222')).toEqual({ address: '2001:db8::5', port: 2222 })
    for (const bad of ['', '\n', '127.0.0.1 51234 127.0.0.1', 'x 1 y 22', '127.0.0.1 1 127.0.0.1 99999', 'sh: 1: bad'])
      expect(parseSSHConnection(bad), bad).toBeNull()
  })

  it('finds the rule that opens the port the console dials or the host sees it on', () => {
    const rule = (port: number, port_end: number, proto: 'tcp' | 'udp' = 'tcp') => ({ port, port_end, proto })
    const forwarded = { dialPort: 23000, seen: { address: '127.0.0.1', port: 22 } }
    const direct = { dialPort: 22, seen: null }
    const cases: [ReturnType<typeof rule>, typeof forwarded | typeof direct, { port: number; dialled: boolean } | null][] = [
      [rule(23000, 23000), forwarded, { port: 23000, dialled: true }],
      [rule(22000, 24000), forwarded, { port: 23000, dialled: true }],
      [rule(1, 65535), forwarded, { port: 23000, dialled: true }],
      [rule(22, 22), forwarded, { port: 22, dialled: false }],
      [rule(23000, 23000, 'udp'), forwarded, null],
      [rule(80, 80), forwarded, null],
      [rule(22, 22), direct, { port: 22, dialled: true }],
      [rule(2222, 2222), direct, null],
    ]
    for (const [r, reach, want] of cases) expect(consolePortOf(r, reach), JSON.stringify([r, reach])).toEqual(want)
  })

  it('asks in words that the console goes with the rule of its port or a ban of its address', () => {
    const plain = closeRuleQuestion('80/tcp', null, true)
    expect(plain.message).toBe('关闭端口 80/tcp？关闭后外部将无法再访问该端口。')
    for (const running of [true, false]) {
      const own = closeRuleQuestion('22000-24000/tcp', { port: 23000, dialled: true }, running)
      expect(own.message).toMatch(/^本控制台正通过端口 23000\/tcp 连接这台主机（规则 22000-24000\/tcp 包含该端口）。/)
      expect(own.message).toMatch(/本控制台和所有经端口 23000 的 SSH 会话都将被切断/)
      expect(own.message.includes('一旦启动防火墙')).toBe(!running)
      expect(own.confirm).toBe('仍然关闭')
    }
    const seenThere = closeRuleQuestion('22/tcp', { port: 22, dialled: false }, true)
    expect(seenThere.message).toMatch(/^主机看到本控制台的 SSH 连接从端口 22\/tcp 进入。关闭后本控制台和所有经端口 22 的 SSH 会话都将被切断/)

    const seen = { address: '::ffff:127.0.0.1', port: 22 }
    expect(banQuestion('198.51.100.7', seen).confirm).toBe('封禁')
    expect(banQuestion('198.51.100.7', null).message).toBe('在主机防火墙中封禁 198.51.100.7？来自该地址的所有入站连接都将被拒绝。')
    for (const ip of ['127.0.0.1', '::ffff:127.0.0.1']) {
      const own = banQuestion(ip, seen)
      expect(own.message, ip).toContain(`主机看到本控制台正从 ${ip} 连接它`)
      expect(own.message, ip).toMatch(/本控制台和所有从该地址连接的 SSH 会话都将被切断/)
      expect(own.confirm, ip).toBe('仍然封禁')
    }
  })
})
