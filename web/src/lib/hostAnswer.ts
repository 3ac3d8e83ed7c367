// What the console answers to a ban or a release of an address, in the words
// the page shows. The fields read are those the routes send:
//   ban:     {"ok": true, "ip": the address banned} (an IPv4-mapped address is
//            banned as its IPv4 address, so the page names that one), or 409
//            when the host's firewall is off and the ban would not act; the
//            text then says what is wrong, and the page adds where to switch
//            the firewall on, which depends on the page;
//   release: {"ok": true, "found": whether a ban of it stood}.
// The host's other changes (ports, start and stop, services) answer only that
// they were done; their pages say so in their own words.
import { ApiError } from '../api/client'
import type { BanAnswer, UnbanAnswer } from '../api/firewall'

export interface AnswerNote {
  kind: 'success' | 'warning'
  text: string
}

/** The page a ban is asked from: the firewall tab itself, or the SSH login log. */
export type BanPlace = 'firewall' | 'login-log'

/** Where to switch the firewall on, as seen from each page. */
const START_ADVICE: Record<BanPlace, string> = {
  firewall: '请先点击本页上方的“启动防火墙”，再封禁',
  'login-log': '请先在“防火墙”标签页启动防火墙，再封禁',
}

const textOf = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

/** What a ban's answer says: the address as it went to the firewall, else the one asked for. */
export function banNote(answer: BanAnswer | null | undefined, asked: string): AnswerNote {
  return { kind: 'success', text: `已封禁 ${textOf(answer?.ip) || asked.trim()}` }
}

/** What a release's answer says: lifted, or that no ban of the address stood (a warning). */
export function unbanNote(answer: UnbanAnswer | null | undefined, asked: string): AnswerNote {
  const ip = asked.trim()
  if (answer?.found === false) return { kind: 'warning', text: `未找到对 ${ip} 的封禁` }
  return { kind: 'success', text: `已解封 ${ip}` }
}

/** The words for a ban that a firewall that is off would not act on ("…未启用，封禁 … 不会生效"), with the advice of the page. */
export function banOffText(why: string, place: BanPlace): string {
  return `${why}；${START_ADVICE[place]}`
}

/**
 * The text to show for a failed ban: a firewall that is off (409) gets the
 * advice that fits the page it was asked from; null for any other failure,
 * which shows its own text.
 */
export function banRefusal(e: unknown, place: BanPlace): string | null {
  if (!(e instanceof ApiError) || e.status !== 409 || !e.message) return null
  return banOffText(e.message, place)
}
