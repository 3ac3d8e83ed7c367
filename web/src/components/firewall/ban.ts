// Banning and releasing one address in a host's firewall, with the
// confirmation that names it: shared by the firewall tab and the SSH login
// records (through BanIPButton or directly). Every view that shows ban states
// hears of each change made here, so a ban made in one tab shows in the other.
import { banIP, confirmDanger, showError, unbanIP, type HostTarget } from '../../api'
import { answerAddress, showAnswer } from '../../lib/hostAnswer'

type BanListener = (target: HostTarget, ip: string, banned: boolean) => void
const listeners = new Set<BanListener>()

/** Calls `fn` after every ban or release the host took; answers the function that stops it. */
export function onBanChanged(fn: BanListener): () => void {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

/**
 * Asks, then bans (ban true) or releases the address on the target's host.
 * Answers true once the host took the change (what its answer says is shown:
 * a warning stays until closed); false when the user backed out or the host
 * refused (the refusal is shown to the user).
 */
export async function confirmAndSetBan(target: HostTarget, address: string, ban: boolean): Promise<boolean> {
  const ip = address.trim()
  const ok = ban
    ? await confirmDanger(`在主机防火墙中封禁 ${ip}？来自该地址的所有入站连接都将被拒绝。`, '封禁 IP', '封禁')
    : await confirmDanger(`解除对 ${ip} 的封禁？该地址将可以再次连接主机。`, '解封 IP', '解封')
  if (!ok) return false
  let answer: unknown
  try {
    answer = ban ? await banIP(target, ip) : await unbanIP(target, ip)
  } catch (e) {
    showError(e)
    return false
  }
  // The console names the address as it went to the firewall (an IPv4-mapped
  // one as its IPv4 address), and may add a caveat: its words, not ours.
  const named = answerAddress(answer) || ip
  showAnswer(answer, ban ? `已封禁 ${named}` : `已解封 ${named}`)
  for (const fn of listeners) fn(target, ip, ban)
  return true
}
