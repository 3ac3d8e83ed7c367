// How the monitor pages write figures: sizes and rates as the whole
// interface writes them (lib/bytes), percentages with one decimal.
import { BYTE_UNITS } from './bytes'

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

/** A value axis chosen for its data: its top, the step between labels, and the labels. */
export interface AxisScale {
  max: number
  interval: number
  label: (v: number) => string
}

/**
 * A rate axis from 0 reaching at least top (bytes per second): three to five
 * labels in one unit, 1, 2 or 5 times a power of ten apart and never below
 * 1 B/s, written with as many decimals as the step needs, so no two read the
 * same: 1.5 -> 0, 1, 2 B/s; 3000 -> 0, 1, 2, 3 KiB/s.
 */
export function rateAxis(top: number): AxisScale {
  let v = Number.isFinite(top) && top > 0 ? top : 1
  let i = 0
  while (v >= 1024 && i < BYTE_UNITS.length - 1) {
    v /= 1024
    i++
  }
  const raw = v / 4
  const magnitude = 10 ** Math.floor(Math.log10(raw))
  let step = [1, 2, 5, 10].map((m) => m * magnitude).find((s) => s >= raw * (1 - 1e-9)) ?? 10 * magnitude
  if (i === 0) step = Math.max(1, step)
  const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9))
  const unit = 1024 ** i
  return {
    max: Math.ceil(v / step - 1e-9) * step * unit,
    interval: step * unit,
    label: (x) => `${(x / unit).toFixed(decimals)} ${BYTE_UNITS[i]}/s`,
  }
}
