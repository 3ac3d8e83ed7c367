// How the interface writes a byte size, wherever one is shown (files,
// uploads, disks, images, memory, rates): binary units with their binary
// names, 1 KiB being 1024 bytes, and three significant figures from KiB on
// (1.50 KiB, 15.3 MiB, 191 MiB), so that one size reads the same on every
// page.

export const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'] as const

/** 0 B, 512 B, 1.50 KiB, 15.3 MiB, 191 MiB; anything that is not a size reads 0 B. */
export function formatBytes(n: number | undefined): string {
  let v = typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0
  let i = 0
  while (v >= 1024 && i < BYTE_UNITS.length - 1) {
    v /= 1024
    i++
  }
  if (i === 0) return `${Math.round(v)} B`
  // 1023.8 KiB rounds to 1024 KiB, which is written 1.00 MiB.
  if (Math.round(v) >= 1024 && i < BYTE_UNITS.length - 1) {
    v /= 1024
    i++
  }
  const digits = v >= 99.95 ? 0 : v >= 9.995 ? 1 : 2
  return `${v.toFixed(digits)} ${BYTE_UNITS[i]}`
}

/** Bytes per second: 1536 -> "1.50 KiB/s". */
export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`
}

/** A size counted in MiB (memory): 1536 -> "1.50 GiB". */
export function formatMiB(mib: number | undefined): string {
  return formatBytes((mib ?? 0) * 2 ** 20)
}

/** A size counted in GiB (file systems): 0.5 -> "512 MiB". */
export function formatGiB(gib: number | undefined): string {
  return formatBytes((gib ?? 0) * 2 ** 30)
}

// Sizes another program wrote as text: the decimal units its own tables use
// (kB = 1000 bytes) and the binary ones (KiB = 1024 bytes).
const TEXT_UNITS: Record<string, number> = {
  b: 1,
  kb: 1e3, mb: 1e6, gb: 1e9, tb: 1e12, pb: 1e15,
  kib: 2 ** 10, mib: 2 ** 20, gib: 2 ** 30, tib: 2 ** 40, pib: 2 ** 50,
}

/** The bytes a size text such as "187MB", "1.2 kB" or "0B" names; null when it names none. */
export function parseSizeText(text: string): number | null {
  const m = /^\s*(\d+(?:\.\d+)?)\s*([a-z]+)\s*$/i.exec(text)
  const unit = m && TEXT_UNITS[m[2].toLowerCase()]
  return m && unit ? Number(m[1]) * unit : null
}

/** A size text written in the interface's own way ("187MB" -> "178 MiB"); text that is no size stays as it is. */
export function formatSizeText(text: string): string {
  const n = parseSizeText(text)
  return n === null ? text : formatBytes(n)
}
