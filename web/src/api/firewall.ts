// The firewall of a host (ufw, firewalld or iptables) and its IP bans.
import { request } from './client'
import { hostOutput } from './quick'
import { hostPath, type HostTarget } from './target'
import { HOST_VIEW_COMMAND, readHostView, type HostView } from '../lib/firewall'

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

/** A ban's answer: the address as it went to the firewall (an IPv4-mapped one as its IPv4 address). */
export interface BanAnswer {
  ok: boolean
  ip: string
}

/** A release's answer: `found` is false when no ban of the address stood, so nothing was lifted. */
export interface UnbanAnswer {
  ok: boolean
  found: boolean
}

/** Bans the address; refused with 409 when the host's firewall is off (the ban would not act). */
export const banIP = (t: HostTarget, ip: string) =>
  request<BanAnswer>('POST', hostPath(t, 'monitor/ssh-login-logs/ban'), { json: { ip } })

/** Lifts every ban of the address (also one written in its ::ffff: form). */
export const unbanIP = (t: HostTarget, ip: string) =>
  request<UnbanAnswer>('POST', hostPath(t, 'monitor/ssh-login-logs/unban'), { json: { ip } })

// Long enough for a pooled connection's command; a host that takes longer is
// asked nothing more, and the question then claims nothing about it.
const CONNECTION_PROBE_MS = 10000

/**
 * What the host tells of this console's SSH connection (its
 * $SSH_CONNECTION: the address the console comes from and the host's address
 * and port it arrives on) and of the TCP ports it listens on from outside,
 * read between markers whatever the host's start files print around them;
 * each part null where the host does not tell (no such variable, no
 * /proc/net/tcp, a failed run).
 */
export async function hostView(t: HostTarget): Promise<HostView> {
  try {
    return readHostView(await hostOutput(t, HOST_VIEW_COMMAND, AbortSignal.timeout(CONNECTION_PROBE_MS)))
  } catch {
    return { seen: null, listening: null }
  }
}
