// The file a user picked in an <input type="file">.

/**
 * Takes the file picked in a file input's change event and empties the
 * input, so that picking the same file again fires another change. Answers
 * null when nothing was picked.
 */
export function takeChosenFile(ev: Event): File | null {
  const input = ev.target as HTMLInputElement
  const file = input.files?.[0] ?? null
  input.value = ''
  return file
}
