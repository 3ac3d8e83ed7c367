// How the monitor pages write figures: sizes and rates in binary units with
// one decimal, percentages with one decimal.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

function scaled(value: number, unit: number): string {
  let v = Number.isFinite(value) && value > 0 ? value : 0
  let i = unit
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  const digits = i === 0 || v >= 100 ? 0 : 1
  return `${v.toFixed(digits)} ${UNITS[i]}`
}

/** Bytes per second: 1536 -> "1.5 KB/s". */
export function formatRate(bytesPerSecond: number): string {
  return scaled(bytesPerSecond, 0) + '/s'
}

/** A size given in MiB: 1536 -> "1.5 GB". */
export function formatMB(mb: number): string {
  return scaled(mb, 2)
}

/** A size given in GiB: 0.5 -> "512 MB". */
export function formatGB(gb: number): string {
  return scaled(gb * 1024, 2)
}

/** 12.345 -> "12.3%"; anything that is not a number -> "0.0%". */
export function formatPercent(p: number): string {
  return `${(Number.isFinite(p) ? p : 0).toFixed(1)}%`
}

/** The level a usage bar shows: below 70 % fine, below 90 % a warning, else danger. */
export function usageLevel(p: number): 'success' | 'warning' | 'exception' {
  if (p >= 90) return 'exception'
  if (p >= 70) return 'warning'
  return 'success'
}

const LEVEL_COLORS = { success: '#67c23a', warning: '#e6a23c', exception: '#f56c6c' } as const

/** The colour of a usage bar at p percent (green, orange, red as usageLevel grades it). */
export function usageColor(p: number): string {
  return LEVEL_COLORS[usageLevel(p)]
}
