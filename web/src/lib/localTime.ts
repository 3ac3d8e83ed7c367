// Times as the pages show them: in the browser's own zone, the way the rest
// of the console writes them ("2024-03-05 17:00:00"), never a zone's name.

const two = (n: number) => String(n).padStart(2, '0')

/** "2024-03-05 17:00:00" in the browser's zone; without the seconds when `seconds` is false. */
export function localDateTime(d: Date, seconds = true): string {
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
  const time = `${two(d.getHours())}:${two(d.getMinutes())}${seconds ? `:${two(d.getSeconds())}` : ''}`
  return `${day} ${time}`
}
