// How this console reaches a host, for the questions asked before a firewall
// change that could cut it off: the address and port it dials (the stored
// server's, or the guest session's) and what the host itself sees of the
// connection and the ports it listens on.
import { getServer, hostView, type HostTarget } from '../../api'
import type { ConsoleReach } from '../../lib/firewall'
import { useSessionStore } from '../../stores/session'

/** Where this console dials the host's SSH; port 22 and no address when the stored server cannot be read. */
async function consoleDial(target: HostTarget): Promise<{ host: string; port: number }> {
  if (target.kind === 'guest') {
    const t = useSessionStore().guestTarget
    return { host: t?.host ?? '', port: t?.port || 22 }
  }
  try {
    const s = await getServer(target.id)
    return { host: s.host, port: s.port || 22 }
  } catch {
    return { host: '', port: 22 }
  }
}

/** The dialled address and port and what the host tells: how it sees the console's connection, the ports it listens on. */
export async function consoleReach(target: HostTarget): Promise<ConsoleReach> {
  const [dial, view] = await Promise.all([consoleDial(target), hostView(target)])
  return { dialHost: dial.host, dialPort: dial.port, ...view }
}
