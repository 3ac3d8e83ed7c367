// The firewall of a host (ufw, firewalld or iptables) and its IP bans.
import { request } from './client'
import type { HostChangeAnswer } from './sysadmin'
import { hostPath, type HostTarget } from './target'

export type FirewallProto = 'tcp' | 'udp'

/** One open-port rule as the host reports it; port_end is the last port of a range. */
export interface FirewallRule {
  port: number
  port_end?: number
  proto: FirewallProto
  comment?: string
}

/** The detected tool, its state ("active"/"inactive", "running"/"not running", "" when unknown) and the open ports. */
export interface FirewallState {
  backend: string
  status: string
  rules: FirewallRule[] | null
}

export interface AllowPortsInput {
  /** A list of ports and ranges: "22, 80-90". */
  ports: string
  proto: FirewallProto
  comment: string
}

export const getFirewall = (t: HostTarget) => request<FirewallState>('GET', hostPath(t, 'firewall'))

export const allowPorts = (t: HostTarget, body: AllowPortsInput) =>
  request<{ ok: boolean }>('POST', hostPath(t, 'firewall/rules'), { json: body })

/** Closes one rule: its port or "start-end" and its protocol. */
export const deleteFirewallRule = (t: HostTarget, port: string, proto: FirewallProto) =>
  request<{ ok: boolean }>('DELETE', hostPath(t, `firewall/rules/${encodeURIComponent(port)}/${proto}`))

export const setFirewallRunning = (t: HostTarget, action: 'start' | 'stop') =>
  request<{ ok: boolean }>('POST', hostPath(t, `firewall/${action}`))

/** Installs the firewall tool that fits the host's distribution (may take minutes). */
export const installFirewall = (t: HostTarget) =>
  request<{ backend: string; installed: boolean }>('POST', hostPath(t, 'firewall/install'))

export const listBannedIPs = (t: HostTarget) =>
  request<{ ips: string[] | null }>('GET', hostPath(t, 'monitor/ssh-login-logs/banned')).then((v) => v.ips ?? [])

/** Bans the address; the answer may carry a "warning" (a firewall that is switched off, say) or a "message". */
export const banIP = (t: HostTarget, ip: string) =>
  request<HostChangeAnswer>('POST', hostPath(t, 'monitor/ssh-login-logs/ban'), { json: { ip } })

export const unbanIP = (t: HostTarget, ip: string) =>
  request<HostChangeAnswer>('POST', hostPath(t, 'monitor/ssh-login-logs/unban'), { json: { ip } })
