// Pure helpers of the file panel: remote slash paths, permission bits, the
// editor's encodings and the language colouring a file name asks for.

/** The folder that holds path ("/" for "/x" and for "/"). */
export function parentPath(path: string): string {
  const p = path.replace(/\/+$/, '')
  const i = p.lastIndexOf('/')
  return i <= 0 ? '/' : p.slice(0, i)
}

/** name inside folder dir. */
export function joinPath(dir: string, name: string): string {
  return dir === '/' || dir === '' ? `/${name}` : `${dir.replace(/\/+$/, '')}/${name}`
}

/** The last element of a path ("/" for "/"). */
export function baseName(path: string): string {
  const p = path.replace(/\/+$/, '')
  return p === '' ? '/' : p.slice(p.lastIndexOf('/') + 1)
}

/** A typed path in the form the panel keeps: absolute, single slashes, no trailing slash, "." and ".." resolved. */
export function normalizePath(input: string, home = '/'): string {
  let p = input.trim()
  if (p === '' || p === '~') return home
  if (p.startsWith('~/')) p = joinPath(home, p.slice(2))
  if (!p.startsWith('/')) p = joinPath(home, p)
  const out: string[] = []
  for (const el of p.split('/')) {
    if (el === '' || el === '.') continue
    if (el === '..') out.pop()
    else out.push(el)
  }
  return '/' + out.join('/')
}

/**
 * The name of an entry as requests carry it. A name whose bytes are not all
 * UTF-8 is listed with U+FFFD in their place, which names no file; its
 * raw_name keeps them, each such byte written as a NUL and two hex digits
 * (a NUL is never part of a real path), and joins into paths like any name.
 */
export function sendableName(f: { name: string; raw_name?: string }): string {
  return f.raw_name ?? f.name
}

/** A path or name for display: each escaped byte shown as U+FFFD, as the listing shows names. */
export function shownPath(path: string): string {
  return path.replace(/\0[0-9A-Fa-f]{2}/g, '\uFFFD')
}

/** The breadcrumbs of a path: "/" then each folder with the path that leads to it. */
export function breadcrumbs(path: string): Array<{ label: string; path: string }> {
  const crumbs = [{ label: '/', path: '/' }]
  let at = ''
  for (const el of path.split('/').filter(Boolean)) {
    at += `/${el}`
    crumbs.push({ label: el, path: at })
  }
  return crumbs
}

/**
 * The mode as ls -l writes it: "-rwxr-xr-x" for 0755; the set-user-id and
 * set-group-id bits stand in the owner's and the group's execute place ("s",
 * or "S" without execute), the sticky bit in the others' ("t", or "T").
 */
export function modeString(mode: number, isDir = false): string {
  const bits = 'rwxrwxrwx'
  const special: Record<number, [number, string]> = { 2: [0o4000, 's'], 5: [0o2000, 's'], 8: [0o1000, 't'] }
  let s = isDir ? 'd' : '-'
  for (let i = 0; i < 9; i++) {
    const on = (mode & (1 << (8 - i))) !== 0
    const [bit, letter] = special[i] ?? [0, '']
    if (bit && mode & bit) s += on ? letter : letter.toUpperCase()
    else s += on ? bits[i] : '-'
  }
  return s
}

/** An entry's whole mode: its rwx bits with its set-user-id, set-group-id and sticky bits. */
export function entryMode(f: { mode: number; special?: number }): number {
  return (f.mode & 0o777) | ((f.special ?? 0) & 0o7000)
}

/** The bits a mode change turns on that want a question first, by name. */
const RISKY_BITS: [number, string][] = [
  [0o4000, '设置用户ID（setuid）'],
  [0o2000, '设置组ID（setgid）'],
  [0o1000, '粘滞位（sticky）'],
  [0o002, '其他用户可写'],
]

/**
 * What changing from `before` to `after` turns on of set-user-id,
 * set-group-id, sticky and others' write, in words; empty when nothing of
 * that is turned on (kept or turned off asks nothing).
 */
export function riskyBitsTurnedOn(before: number, after: number): string[] {
  return RISKY_BITS.filter(([bit]) => after & bit && !(before & bit)).map(([, name]) => name)
}

/** The octal text of a mode: "755", "4755". */
export function modeOctal(mode: number): string {
  const o = (mode & 0o7777).toString(8)
  return o.length < 3 ? o.padStart(3, '0') : o
}

/** The mode an octal text names, or null when it is not 1 to 4 octal digits. */
export function parseOctal(text: string): number | null {
  const t = text.trim()
  if (!/^[0-7]{1,4}$/.test(t)) return null
  return parseInt(t, 8)
}

/** The rwx boxes of a mode: [who][r, w, x] for owner, group and others. */
export function modeBits(mode: number): boolean[][] {
  return [0, 1, 2].map((who) => [0, 1, 2].map((b) => (mode & (1 << (8 - who * 3 - b))) !== 0))
}

/** The mode from the boxes, keeping the special bits (setuid, setgid, sticky) of `special`. */
export function bitsMode(bits: boolean[][], special = 0): number {
  let m = special & 0o7000
  bits.forEach((row, who) => row.forEach((on, b) => { if (on) m |= 1 << (8 - who * 3 - b) }))
  return m
}

// ---- encodings of the editor ----

export interface DetectedText {
  text: string
  /** The encoding the bytes were read in, as the save route names it. */
  encoding: 'utf-8' | 'gb18030' | 'big5' | 'shift_jis' | 'windows-1252' | 'utf-16le' | 'utf-16be'
  /** The file began with a byte-order mark (dropped from text). */
  bom: boolean
  /** The bytes look binary (NUL bytes outside UTF-16): better not edited. */
  binary: boolean
  /**
   * Some bytes are no text in this encoding and stand as U+FFFD in text: a
   * save writes U+FFFD where they were, so they are lost.
   */
  lossy: boolean
}

export type EncodingName = DetectedText['encoding']

export const ENCODINGS: Array<{ value: EncodingName; label: string }> = [
  { value: 'utf-8', label: 'UTF-8' },
  { value: 'gb18030', label: 'GB18030 / GBK' },
  { value: 'big5', label: 'Big5' },
  { value: 'shift_jis', label: 'Shift_JIS' },
  { value: 'windows-1252', label: 'Windows-1252' },
  { value: 'utf-16le', label: 'UTF-16 LE' },
  { value: 'utf-16be', label: 'UTF-16 BE' },
]

/** The name an encoding is shown under ("GB18030 / GBK"). */
export function encodingLabel(enc: EncodingName): string {
  return ENCODINGS.find((e) => e.value === enc)?.label ?? enc
}

/** The encodings that can carry a byte-order mark when saved. */
export function encodingHasBOM(enc: EncodingName): boolean {
  return enc === 'utf-8' || enc === 'utf-16le' || enc === 'utf-16be'
}

function tryDecode(bytes: Uint8Array, enc: string): string | null {
  try {
    return new TextDecoder(enc, { fatal: true, ignoreBOM: true }).decode(bytes)
  } catch {
    return null
  }
}

/**
 * Decodes bytes in a given encoding, dropping a leading mark of that
 * encoding. Bad sequences become U+FFFD, and lossy says there were some.
 */
export function decodeAs(bytes: Uint8Array, enc: EncodingName): { text: string; bom: boolean; lossy: boolean } {
  const marks: Record<string, number[]> = { 'utf-8': [0xef, 0xbb, 0xbf], 'utf-16le': [0xff, 0xfe], 'utf-16be': [0xfe, 0xff] }
  const mark = marks[enc]
  const bom = !!mark && mark.every((b, i) => bytes[i] === b)
  const body = bom ? bytes.subarray(mark.length) : bytes
  const exact = tryDecode(body, enc)
  if (exact !== null) return { text: exact, bom, lossy: false }
  return { text: new TextDecoder(enc, { ignoreBOM: true }).decode(body), bom, lossy: true }
}

/** How many U+FFFD a text holds (the characters a lossy reading put in). */
export function replacementCount(text: string): number {
  let n = 0
  for (let i = text.indexOf('\uFFFD'); i >= 0; i = text.indexOf('\uFFFD', i + 1)) n++
  return n
}

// UTF-16 without a mark: text in it has a zero byte in most even (BE) or odd (LE) places.
function utf16Guess(bytes: Uint8Array): 'utf-16le' | 'utf-16be' | null {
  if (bytes.length < 4 || bytes.length % 2 !== 0) return null
  let evenZero = 0, oddZero = 0
  const n = Math.min(bytes.length, 4096)
  for (let i = 0; i < n; i += 2) {
    if (bytes[i] === 0) evenZero++
    if (bytes[i + 1] === 0) oddZero++
  }
  const pairs = n / 2
  if (oddZero > pairs * 0.4 && evenZero < pairs * 0.05) return 'utf-16le'
  if (evenZero > pairs * 0.4 && oddZero < pairs * 0.05) return 'utf-16be'
  return null
}

/**
 * Reads a file's bytes as text: a byte-order mark decides; else UTF-16 when
 * its zero bytes say so; else strict UTF-8; else the first of GB18030, Big5 and
 * Shift_JIS that decodes without error; else Windows-1252.
 */
export function detectText(bytes: Uint8Array): DetectedText {
  const has = (...m: number[]) => m.every((b, i) => bytes[i] === b)
  let enc: EncodingName | null = null
  if (has(0xef, 0xbb, 0xbf)) enc = 'utf-8'
  else if (has(0xff, 0xfe)) enc = 'utf-16le'
  else if (has(0xfe, 0xff)) enc = 'utf-16be'
  if (enc) return { ...decodeAs(bytes, enc), encoding: enc, binary: false }
  // Before UTF-8: ASCII text in UTF-16 is also valid UTF-8, zero bytes and all.
  const u16 = utf16Guess(bytes)
  if (u16) return { ...decodeAs(bytes, u16), encoding: u16, binary: false }
  const binary = bytes.includes(0)
  for (const e of ['utf-8', 'gb18030', 'big5', 'shift_jis'] as const) {
    const text = tryDecode(bytes, e)
    if (text !== null) return { text, encoding: e, bom: false, binary, lossy: false }
  }
  return { ...decodeAs(bytes, 'windows-1252'), encoding: 'windows-1252', binary }
}

// ---- names that clash ----

/**
 * The names of `wanted` that the folder's listing already holds, in the
 * order of `wanted`, each once. A listed name that is not UTF-8 never
 * clashes: a name picked in the browser is always UTF-8.
 */
export function clashingNames(listed: Array<{ name: string; raw_name?: string }>, wanted: string[]): string[] {
  const have = new Set(listed.filter((f) => f.raw_name === undefined).map((f) => f.name))
  return [...new Set(wanted)].filter((n) => have.has(n))
}

/** What a clash of uploads is shown as: "a.txt 已存在", "3 个文件已存在：a.txt、b.txt、c.txt", the first `shown` names then "…". */
export function clashQuestion(names: string[], shown = 5): string {
  if (names.length === 1) return `${names[0]} 已存在`
  const list = names.slice(0, shown).join('、') + (names.length > shown ? '…' : '')
  return `${names.length} 个文件已存在：${list}`
}

// ---- language colouring ----

export type LanguageName =
  | 'javascript' | 'typescript' | 'json' | 'python' | 'markdown' | 'yaml' | 'xml' | 'html' | 'css' | 'sql'
  | 'shell' | 'nginx' | 'toml' | 'ini' | 'dockerfile' | 'lua' | 'go' | 'text'

const BY_EXTENSION: Record<string, LanguageName> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript',
  ts: 'typescript', tsx: 'typescript',
  json: 'json', jsonc: 'json',
  py: 'python', pyw: 'python',
  md: 'markdown', markdown: 'markdown',
  yml: 'yaml', yaml: 'yaml',
  xml: 'xml', svg: 'xml', xsd: 'xml', plist: 'xml',
  html: 'html', htm: 'html', vue: 'html',
  css: 'css', scss: 'css', less: 'css',
  sql: 'sql',
  sh: 'shell', bash: 'shell', zsh: 'shell', ksh: 'shell', profile: 'shell', bashrc: 'shell', zshrc: 'shell',
  toml: 'toml',
  ini: 'ini', cfg: 'ini', conf: 'ini', cnf: 'ini', properties: 'ini', service: 'ini', timer: 'ini', socket: 'ini', env: 'ini',
  lua: 'lua', go: 'go',
}

/** The colouring of a file by its name: well-known names first, then the extension; plain text otherwise. */
export function languageFor(filename: string): LanguageName {
  const name = filename.toLowerCase()
  if (name === 'dockerfile' || name.startsWith('dockerfile.') || name.endsWith('.dockerfile')) return 'dockerfile'
  if (name === 'nginx.conf' || name.endsWith('.nginx') || name.startsWith('nginx')) return 'nginx'
  if (['.bashrc', '.bash_profile', '.profile', '.zshrc', '.bash_aliases', '.bash_logout'].includes(name)) return 'shell'
  if (name === 'crontab' || name === 'makefile') return 'shell'
  const dot = name.lastIndexOf('.')
  if (dot < 0) return 'text'
  return BY_EXTENSION[name.slice(dot + 1)] ?? 'text'
}

/** Where a login user's home usually is: /root for root, /home/NAME otherwise. */
export function homeFor(user: string): string {
  return user === 'root' ? '/root' : user ? `/home/${user}` : '/'
}
