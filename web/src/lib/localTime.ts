// Times as the pages show them: in the browser's own zone, the way the rest
// of the console writes them ("2024-03-05 17:00:00"), never a zone's name.

const two = (n: number) => String(n).padStart(2, '0')

/** "2024-03-05 17:00:00" in the browser's zone; without the seconds when `seconds` is false. */
export function localDateTime(d: Date, seconds = true): string {
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
  const time = `${two(d.getHours())}:${two(d.getMinutes())}${seconds ? `:${two(d.getSeconds())}` : ''}`
  return `${day} ${time}`
}

/**
 * A zone's offset as the console names it beside its times: "UTC+08:00",
 * "UTC-05:00", "UTC" for none. `minutesEast` is the offset east of UTC.
 */
export function zoneLabel(minutesEast: number): string {
  if (minutesEast === 0) return 'UTC'
  const abs = Math.abs(minutesEast)
  return `UTC${minutesEast < 0 ? '-' : '+'}${two(Math.floor(abs / 60))}:${two(abs % 60)}`
}

/** The browser's own zone now, named as zoneLabel does. */
export const browserZone = (d = new Date()): string => zoneLabel(-d.getTimezoneOffset())
