/** Length of a text in UTF-8 bytes (the server counts password lengths this way). */
export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length
}

/**
 * The values a host printed between markers, "MARK<value>MARK", in output,
 * in order; whatever else its shell start files printed around them is
 * passed over. A value never spans lines or holds "<" or ">".
 */
export function markedValues(output: string, mark: string): string[] {
  return [...output.matchAll(new RegExp(`${mark}<([^<>\\n]*)>${mark}`, 'g'))].map((m) => m[1])
}

/**
 * A name cut where a line may break without cutting a word: first after each
 * "/", ":" and "@" (between a registry, its path, a tag or a digest, or a
 * template and its instance), then, inside each of those parts, after each
 * "." and "-" (between the words of a host name, a version or a unit name).
 * A separator at the very start or end of a part stays with its neighbour.
 *   "registry.example:5000/app:release-1.2" ->
 *     [["registry.", "example:"], ["5000/"], ["app:"], ["release-", "1.", "2"]]
 */
export function nameParts(name: string): string[][] {
  return cutAfter(name, '/:@').map((part) => cutAfter(part, '.-'))
}

// Cuts after every run of the separators that stands between two other
// characters: a run at the start stays with the word after it.
function cutAfter(text: string, separators: string): string[] {
  const isSep = (c: string) => separators.includes(c)
  const pieces: string[] = []
  let start = 0
  for (let i = 1; i < text.length; i++) {
    if (isSep(text[i - 1]) && !isSep(text[i]) && ![...text.slice(start, i)].every(isSep)) {
      pieces.push(text.slice(start, i))
      start = i
    }
  }
  pieces.push(text.slice(start))
  return pieces
}

/** A failure's text in two parts; see failureParts. */
export interface FailureParts {
  /** What failed, in the user's words. */
  lead: string
  /** The tool's, library's or provider's own words on it; '' when there are none. */
  words: string
}

const HAN = /\p{Script=Han}/u

/**
 * A failure's text in its two parts: the lead says in Chinese what failed,
 * and under it stand the own words of the tool, library or provider that
 * refused. The words are the lines after the first ("无法连接 AI 供应商…\n
 * Post …: Couldn't connect to server"), and, where the first line goes on
 * after its last Chinese word with ": " or "：", the rest of that line too
 * ("添加定时任务失败: crontab 拒绝了该任务: "-":1: bad minute" -> "添加定时任务
 * 失败: crontab 拒绝了该任务" and ""-":1: bad minute"). A text without a Chinese
 * word keeps its first line whole as the lead.
 */
export function failureParts(text: string): FailureParts {
  const cut = text.indexOf('\n')
  const first = cut < 0 ? text : text.slice(0, cut)
  const rest = cut < 0 ? '' : text.slice(cut + 1)
  const chars = [...first]
  let lastHan = -1
  for (let i = 0; i < chars.length; i++) if (HAN.test(chars[i])) lastHan = i
  if (lastHan >= 0) {
    const after = chars.slice(0, lastHan + 1).join('').length
    const sep = /: |：/.exec(first.slice(after))
    const told = sep ? first.slice(after + sep.index + sep[0].length).trim() : ''
    if (sep && told) return { lead: first.slice(0, after + sep.index), words: rest ? `${told}\n${rest}` : told }
  }
  return { lead: first, words: rest }
}
