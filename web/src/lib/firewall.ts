// Pure helpers of the firewall tab.
import type { FirewallRule, FirewallState } from '../api/firewall'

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
