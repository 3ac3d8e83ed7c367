import { describe, expect, it } from 'vitest'
import { formatBytes, formatGiB, formatMiB, formatRate, formatSizeText, parseSizeText } from './bytes'

describe('byte sizes', () => {
  // One rule everywhere: binary units under their binary names, three
  // significant figures from KiB on.
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.00 KiB'],
    [1536, '1.50 KiB'],
    [10 * 1024, '10.0 KiB'],
    [99.96 * 1024, '100 KiB'],
    [1023.6 * 1024, '1.00 MiB'],
    [16 * 1024 * 1024 - 1, '16.0 MiB'],
    [15.3 * 2 ** 20, '15.3 MiB'],
    [200_000_000, '191 MiB'],
    [3 * 2 ** 30, '3.00 GiB'],
    [2 ** 40, '1.00 TiB'],
    [2 ** 60, '1024 PiB'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    [undefined, '0 B'],
  ])('%s bytes read %s', (n, want) => expect(formatBytes(n)).toBe(want))

  it.each([
    [formatRate(0), '0 B/s'],
    [formatRate(1.4), '1 B/s'],
    [formatRate(1536), '1.50 KiB/s'],
    [formatMiB(1536), '1.50 GiB'],
    [formatMiB(512), '512 MiB'],
    [formatGiB(0.5), '512 MiB'],
    [formatGiB(2048), '2.00 TiB'],
    [formatGiB(undefined), '0 B'],
  ])('%s is %s', (got, want) => expect(got).toBe(want))

  // Other programs' size texts (the images' sizes are in decimal units).
  it.each([
    ['187MB', 187e6, '178 MiB'],
    ['1.2kB', 1200, '1.17 KiB'],
    ['0B', 0, '0 B'],
    ['2.5 GB', 2.5e9, '2.33 GiB'],
    ['3GiB', 3 * 2 ** 30, '3.00 GiB'],
    ['N/A', null, 'N/A'],
    ['', null, ''],
    ['12', null, '12'],
    ['1.5 XB', null, '1.5 XB'],
  ])('%j names %s bytes, shown as %j', (text, bytes, shown) => {
    expect(parseSizeText(text)).toBe(bytes)
    expect(formatSizeText(text)).toBe(shown)
  })
})
