import { describe, expect, it } from 'vitest'
import { safeNext } from './nav'
import { normalizeExtensions, parseInterval, MONITOR_INTERVAL } from './intervals'
import { normalizeTerminalPrefs, parseTerminalPrefs, DEFAULT_TERMINAL_PREFS } from './terminalPrefs'

describe('safeNext', () => {
  it.each([
    ['/workspace', '/workspace'],
    ['/monitor/3?tab=disks', '/monitor/3?tab=disks'],
    ['//evil.example/x', ''],
    ['/\\evil.example', ''],
    ['https://evil.example', ''],
    ['workspace', ''],
    [undefined, ''],
    [['/a', '/b'], ''],
  ])('%j -> %j', (input, want) => {
    expect(safeNext(input)).toBe(want)
  })
})

describe('settings values', () => {
  it('parses intervals with defaults and limits', () => {
    expect(parseInterval('', MONITOR_INTERVAL)).toBe(MONITOR_INTERVAL.def)
    expect(parseInterval('abc', MONITOR_INTERVAL)).toBe(MONITOR_INTERVAL.def)
    expect(parseInterval(' 7 ', MONITOR_INTERVAL)).toBe(7)
    expect(parseInterval('999', MONITOR_INTERVAL)).toBe(60)
    expect(parseInterval('0', MONITOR_INTERVAL)).toBe(1)
  })

  it('normalises typed extensions', () => {
    expect(normalizeExtensions(' conf, .LOG；yaml  .conf ,bad/ext, ')).toBe('.conf,.log,.yaml')
  })

  it('keeps terminal preferences well-formed and small', () => {
    expect(parseTerminalPrefs('')).toBeNull()
    expect(parseTerminalPrefs('null')).toBeNull()
    expect(parseTerminalPrefs('[1]')).toBeNull()
    const p = normalizeTerminalPrefs({ fontSize: 99, theme: 'nope', cursorStyle: 'bar', fontFamily: 'x; } body {', scrollback: '800' })
    expect(p).toMatchObject({ fontSize: 32, theme: DEFAULT_TERMINAL_PREFS.theme, cursorStyle: 'bar', fontFamily: DEFAULT_TERMINAL_PREFS.fontFamily, scrollback: 800 })
    expect(JSON.stringify(p).length).toBeLessThan(8192)
  })
})
