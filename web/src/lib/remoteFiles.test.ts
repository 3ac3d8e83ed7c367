import { describe, expect, it } from 'vitest'
import {
  baseName, bitsMode, breadcrumbs, clashingNames, clashQuestion, decodeAs, detectText, entryMode, joinPath, languageFor, modeBits,
  modeOctal, modeString, normalizePath, parentPath, parseOctal, replacementCount, riskyBitsTurnedOn, sendableName, shownPath,
} from './remoteFiles'

describe('paths', () => {
  it.each([
    ['/a/b', '/a', 'b'],
    ['/a', '/', 'a'],
    ['/', '/', '/'],
    ['/a/b/', '/a', 'b'],
  ])('%s', (p, parent, base) => {
    expect(parentPath(p)).toBe(parent)
    expect(baseName(p)).toBe(base)
  })
  it('joins and normalises typed paths', () => {
    expect(joinPath('/', 'x')).toBe('/x')
    expect(joinPath('/a/', 'x')).toBe('/a/x')
    expect(normalizePath('  ', '/home/u')).toBe('/home/u')
    expect(normalizePath('~/logs/../etc/', '/home/u')).toBe('/home/u/etc')
    expect(normalizePath('rel/x', '/home/u')).toBe('/home/u/rel/x')
    expect(normalizePath('//var///log/./', '/')).toBe('/var/log')
    expect(normalizePath('/../..', '/')).toBe('/')
  })
  it('builds breadcrumbs', () => {
    expect(breadcrumbs('/var/log')).toEqual([
      { label: '/', path: '/' },
      { label: 'var', path: '/var' },
      { label: 'log', path: '/var/log' },
    ])
    expect(breadcrumbs('/')).toEqual([{ label: '/', path: '/' }])
  })
  it('carries names that are not UTF-8 in their sendable form and shows them with U+FFFD', () => {
    // caf\xE9 in Latin-1, listed as "caf\uFFFD" with its bytes in raw_name.
    const f = { name: 'caf\uFFFD', raw_name: 'caf\u0000E9' }
    expect(sendableName(f)).toBe('caf\u0000E9')
    expect(sendableName({ name: 'plain' })).toBe('plain')
    const p = joinPath('/srv/d\u0000FF', sendableName(f))
    expect(p).toBe('/srv/d\u0000FF/caf\u0000E9')
    expect(normalizePath(p + '/../x', '/')).toBe('/srv/d\u0000FF/x')
    expect(parentPath(p)).toBe('/srv/d\u0000FF')
    expect(shownPath(p)).toBe('/srv/d\uFFFD/caf\uFFFD')
    expect(shownPath('/a\u0000e9\u0000C3')).toBe('/a\uFFFD\uFFFD')
  })
})

describe('modes', () => {
  it('shows and parses modes', () => {
    expect(modeString(0o755, true)).toBe('drwxr-xr-x')
    expect(modeString(0o640)).toBe('-rw-r-----')
    expect(modeOctal(0o755)).toBe('755')
    expect(modeOctal(0o4755)).toBe('4755')
    expect(modeOctal(0o7)).toBe('007')
    expect(parseOctal('0644')).toBe(0o644)
    expect(parseOctal('7777')).toBe(0o7777)
    for (const bad of ['', '8', '12345', 'rw', '-1']) expect(parseOctal(bad)).toBeNull()
  })
  // As ls -l writes them: s/S in the owner's and group's execute place, t/T in the others'.
  it.each([
    [0o755, false, '-rwxr-xr-x'],
    [0o4755, false, '-rwsr-xr-x'],
    [0o4644, false, '-rwSr--r--'],
    [0o2755, false, '-rwxr-sr-x'],
    [0o2644, false, '-rw-r-Sr--'],
    [0o1777, true, 'drwxrwxrwt'],
    [0o1770, true, 'drwxrwx--T'],
    [0o6446, false, '-r-Sr-Srw-'],
    [0o7777, false, '-rwsrwsrwt'],
    [0o7000, false, '---S--S--T'],
    [0, true, 'd---------'],
  ])('mode %o (folder: %s) reads %s', (mode, isDir, want) => expect(modeString(mode, isDir)).toBe(want))

  it('takes the special bits of a listing entry apart from its rwx bits', () => {
    expect(entryMode({ mode: 0o755 })).toBe(0o755)
    expect(entryMode({ mode: 0o755, special: 0o4000 })).toBe(0o4755)
    expect(entryMode({ mode: 0o777, special: 0o1000 })).toBe(0o1777)
  })

  // Only what is turned on asks: kept or dropped bits do not.
  it.each([
    [0o644, 0o600, []],
    [0o644, 0o6446, ['设置用户ID（setuid）', '设置组ID（setgid）', '其他用户可写']],
    [0o755, 0o4755, ['设置用户ID（setuid）']],
    [0o755, 0o2755, ['设置组ID（setgid）']],
    [0o777, 0o1777, ['粘滞位（sticky）']],
    [0o644, 0o646, ['其他用户可写']],
    [0o4755, 0o4755, []],
    [0o1777, 0o1777, []],
    [0o4757, 0o755, []],
    [0o2755, 0o6755, ['设置用户ID（setuid）']],
  ])('%o to %o asks about %j', (before, after, want) => expect(riskyBitsTurnedOn(before, after)).toEqual(want))

  it('round-trips the boxes and keeps the special bits', () => {
    for (const m of [0, 0o755, 0o640, 0o777, 0o4711]) {
      expect(bitsMode(modeBits(m), m)).toBe(m)
    }
    const bits = modeBits(0o644)
    expect(bits[0]).toEqual([true, true, false])
    bits[2][2] = true
    expect(bitsMode(bits)).toBe(0o645)
  })
})

describe('encodings', () => {
  const bytes = (...b: number[]) => new Uint8Array(b)
  it.each([
    ['UTF-8', new TextEncoder().encode('héllo 你好'), 'utf-8', false, 'héllo 你好'],
    ['UTF-8 with mark', bytes(0xef, 0xbb, 0xbf, 0x61), 'utf-8', true, 'a'],
    ['UTF-16LE with mark', bytes(0xff, 0xfe, 0x41, 0x00), 'utf-16le', true, 'A'],
    ['UTF-16BE with mark', bytes(0xfe, 0xff, 0x00, 0x41), 'utf-16be', true, 'A'],
    ['UTF-16LE without mark', bytes(0x41, 0, 0x42, 0, 0x43, 0, 0x0a, 0), 'utf-16le', false, 'ABC\n'],
    ['GB18030', bytes(0xd6, 0xd0, 0xce, 0xc4), 'gb18030', false, '中文'],
    ['Windows-1252', bytes(0x63, 0x61, 0x66, 0xe9, 0x20, 0x21), 'windows-1252', false, 'café !'],
  ])('%s', (_name, data, enc, bom, text) => {
    const d = detectText(data)
    expect(d.encoding).toBe(enc)
    expect(d.bom).toBe(bom)
    expect(d.text).toBe(text)
    expect(d.lossy).toBe(false)
  })
  it('flags binary bytes and re-decodes on request', () => {
    expect(detectText(bytes(0x7f, 0x45, 0x4c, 0x46, 0, 1, 2)).binary).toBe(true)
    expect(decodeAs(bytes(0x82, 0xa0), 'shift_jis').text).toBe('あ')
  })
  // "中文" in GBK is D6 D0 CE C4: read as UTF-8 every byte is bad.
  const gbk = bytes(0xd6, 0xd0, 0xce, 0xc4, 0x0a)
  it.each([
    ['GBK read as UTF-8', gbk, 'utf-8', '\uFFFD\uFFFD\uFFFD\uFFFD\n', true],
    ['GBK read as GB18030', gbk, 'gb18030', '中文\n', false],
    ['a real U+FFFD in UTF-8 is text, not loss', new TextEncoder().encode('a\uFFFDb'), 'utf-8', 'a\uFFFDb', false],
    ['UTF-16LE with an odd byte left', bytes(0xff, 0xfe, 0x41, 0x00, 0x42), 'utf-16le', 'A\uFFFD', true],
    ['Windows-1252 reads every byte', bytes(0x81, 0x8d, 0xff), 'windows-1252', '\u0081\u008d\u00ff', false],
  ] as const)('reading %s says whether bytes were lost', (_name, data, enc, text, lossy) => {
    const d = decodeAs(data, enc)
    expect(d.text).toBe(text)
    expect(d.lossy).toBe(lossy)
  })
  it('says a detected reading lost bytes only when it did', () => {
    // A UTF-8 mark decides the encoding, even over bytes that are no UTF-8.
    const marked = detectText(bytes(0xef, 0xbb, 0xbf, 0x61, 0xff))
    expect([marked.encoding, marked.text, marked.lossy]).toEqual(['utf-8', 'a\uFFFD', true])
    expect(replacementCount(marked.text)).toBe(1)
    expect(replacementCount('\uFFFDx\uFFFD\uFFFD')).toBe(3)
    expect(replacementCount('plain')).toBe(0)
  })
})

describe('clashes', () => {
  const listed = [{ name: 'a.txt' }, { name: 'b.txt' }, { name: 'logs' }, { name: 'caf\uFFFD', raw_name: 'caf\u0000E9' }]
  it('finds the picked names that the folder holds, once each, in the order picked', () => {
    expect(clashingNames(listed, ['new.txt', 'b.txt', 'a.txt', 'b.txt', 'logs'])).toEqual(['b.txt', 'a.txt', 'logs'])
    expect(clashingNames(listed, ['new.txt'])).toEqual([])
    // A name listed with U+FFFD stands for other bytes than a picked name with U+FFFD.
    expect(clashingNames(listed, ['caf\uFFFD'])).toEqual([])
  })
  it.each([
    [['a.txt'], 'a.txt 已存在'],
    [['a.txt', 'b.txt', 'c.txt'], '3 个文件已存在：a.txt、b.txt、c.txt'],
    [['1', '2', '3', '4', '5', '6', '7'], '7 个文件已存在：1、2、3、4、5…'],
  ])('asks about %j', (names, question) => {
    expect(clashQuestion(names)).toBe(question)
  })
})

describe('languageFor', () => {
  it.each([
    ['app.py', 'python'], ['Dockerfile', 'dockerfile'], ['nginx.conf', 'nginx'], ['site.conf', 'ini'],
    ['.bashrc', 'shell'], ['run.SH', 'shell'], ['docker-compose.yml', 'yaml'], ['x.json', 'json'],
    ['README', 'text'], ['notes.txt', 'text'], ['main.ts', 'typescript'],
  ])('%s', (name, lang) => expect(languageFor(name)).toBe(lang))
})
