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
