// Banning and releasing one address in a host's firewall, with the
// confirmation that names it: shared by the firewall tab and the SSH login
// records (through BanIPButton or directly). Every view that shows ban states
// hears of each change made here, so a ban made in one tab shows in the other.
import {
  banIP,
  confirmDanger,
  getFirewall,
  hostView,
  showError,
  showSuccess,
  showWarning,
  unbanIP,
  type HostTarget,
} from '../../api'
import { banQuestion, banWouldNotAct } from '../../lib/firewall'
import { banNote, banOffText, banRefusal, unbanNote, type AnswerNote, type BanPlace } from '../../lib/hostAnswer'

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

export interface BanOptions {
  /** The page asked from, whose control the advice for a firewall that is off points at. */
  place?: BanPlace
  /** Where a ban the firewall would not act on is said (beside a typed address); a lasting error message when absent. */
  refuse?: (text: string) => void
}

/**
 * Asks, then bans (ban true) or releases the address on the target's host.
 * Before a ban it asks the host where it sees this console come from, and
 * reads the host's firewall: a firewall that is off, on which the ban would
 * not act, is said at once (through `refuse`), with nothing asked or sent.
 * Answers true once the host took the change (a release that found no ban
 * says so, and the address is not banned either way); false when the user
 * backed out or the ban was refused (the refusal is shown).
 */
export async function confirmAndSetBan(
  target: HostTarget,
  address: string,
  ban: boolean,
  { place = 'login-log', refuse = (text: string) => showError(new Error(text)) }: BanOptions = {},
): Promise<boolean> {
  const ip = address.trim()
  if (!ban) {
    if (!(await confirmDanger(`解除对 ${ip} 的封禁？该地址将可以再次连接主机。`, '解封 IP', '解封'))) return false
    try {
      showNote(unbanNote(await unbanIP(target, ip), ip))
    } catch (e) {
      showError(e)
      return false
    }
    for (const fn of listeners) fn(target, ip, false)
    return true
  }
  // The firewall's state unread leaves the word to the ban's own answer.
  const [view, state] = await Promise.all([hostView(target), getFirewall(target).catch(() => null)])
  const off = banWouldNotAct(state, ip)
  if (off) {
    refuse(banOffText(off, place))
    return false
  }
  const ask = banQuestion(ip, view.seen, state?.backend ?? '')
  if (!(await confirmDanger(ask.message, ask.title, ask.confirm))) return false
  try {
    showNote(banNote(await banIP(target, ip), ip))
  } catch (e) {
    const refusal = banRefusal(e, place)
    if (refusal) refuse(refusal)
    else showError(e)
    return false
  }
  for (const fn of listeners) fn(target, ip, true)
  return true
}
