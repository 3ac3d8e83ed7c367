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
