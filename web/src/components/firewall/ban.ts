// Banning and releasing one address in a host's firewall, with the
// confirmation that names it: shared by the firewall tab and the SSH login
// records (through BanIPButton or directly). Every view that shows ban states
// hears of each change made here, so a ban made in one tab shows in the other.
import { banIP, confirmDanger, consoleConnection, showError, showSuccess, showWarning, unbanIP, type HostTarget } from '../../api'
import { banQuestion } from '../../lib/firewall'
import { banNote, banRefusal, unbanNote, type AnswerNote, type BanPlace } from '../../lib/hostAnswer'

type BanListener = (target: HostTarget, ip: string, banned: boolean) => void
const listeners = new Set<BanListener>()

/** Calls `fn` after every ban or release the host took; answers the function that stops it. */
export function onBanChanged(fn: BanListener): () => void {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

// A release that found no ban stays until closed, like a refusal: the user
// meant to change something and nothing changed.
function showNote(note: AnswerNote) {
  if (note.kind === 'success') return showSuccess(note.text)
  showWarning(note.text)
}

/**
 * Asks, then bans (ban true) or releases the address on the target's host
 * (asking the host first where it sees this console come from),
 * from the page `place` (whose control a refusal for a firewall that is off
 * points at). Answers true once the host took the change (a release that
 * found no ban says so, and the address is not banned either way); false when
 * the user backed out or the host refused (the refusal is shown).
 */
export async function confirmAndSetBan(
  target: HostTarget,
  address: string,
  ban: boolean,
  place: BanPlace = 'login-log',
): Promise<boolean> {
  const ip = address.trim()
  // A ban of the address the host sees this console come from asks in words
  // that the console goes with it.
  const ask = ban ? banQuestion(ip, await consoleConnection(target)) : null
  const ok = ask
    ? await confirmDanger(ask.message, ask.title, ask.confirm)
    : await confirmDanger(`解除对 ${ip} 的封禁？该地址将可以再次连接主机。`, '解封 IP', '解封')
  if (!ok) return false
  try {
    showNote(ban ? banNote(await banIP(target, ip), ip) : unbanNote(await unbanIP(target, ip), ip))
  } catch (e) {
    const refusal = ban ? banRefusal(e, place) : null
    showError(refusal ? new Error(refusal) : e)
    return false
  }
  for (const fn of listeners) fn(target, ip, ban)
  return true
}
