import { describe, expect, it } from 'vitest'
import { firewallRunning, looksLikeIP, rightsProblem, rulePortText, rulesCoverPort } from './firewall'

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
