// How this console reaches a host, for the questions asked before a firewall
// change that could cut it off: the port it dials (the stored server's, or
// the guest session's) and what the host itself sees of the connection.
import { consoleConnection, getServer, type HostTarget } from '../../api'
import type { ConsoleReach } from '../../lib/firewall'
import { useSessionStore } from '../../stores/session'

/** The port this console dials to reach the host's SSH; 22 when the stored server cannot be read. */
export async function consoleSSHPort(target: HostTarget): Promise<number> {
  if (target.kind === 'guest') return useSessionStore().guestTarget?.port ?? 22
  try {
    return (await getServer(target.id)).port || 22
  } catch {
    return 22
  }
}

/** The dialled port and, where the host tells it, the address and port it sees the console on. */
export async function consoleReach(target: HostTarget): Promise<ConsoleReach> {
  const [dialPort, seen] = await Promise.all([consoleSSHPort(target), consoleConnection(target)])
  return { dialPort, seen }
}
