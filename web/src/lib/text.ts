/** Length of a text in UTF-8 bytes (the server counts password lengths this way). */
export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length
}
