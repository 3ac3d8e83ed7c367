// The terminal's look and behaviour. Kept in the browser's storage and, for the
// administrator, in the server setting "terminal_prefs" (a JSON object of at
// most 8 KB), so that every browser opens terminals the same way.

export type CursorStyle = 'block' | 'underline' | 'bar'

export interface TerminalPrefs {
  fontSize: number
  fontFamily: string
  lineHeight: number
  theme: string
  cursorStyle: CursorStyle
  cursorBlink: boolean
  scrollback: number
  copyOnSelect: boolean
  rightClickPaste: boolean
}

export interface TerminalTheme {
  label: string
  background: string
  foreground: string
  cursor: string
  selectionBackground: string
  black: string
  red: string
  green: string
  yellow: string
  blue: string
  magenta: string
  cyan: string
  white: string
  brightBlack: string
  brightRed: string
  brightGreen: string
  brightYellow: string
  brightBlue: string
  brightMagenta: string
  brightCyan: string
  brightWhite: string
}

export const TERMINAL_THEMES: Record<string, TerminalTheme> = {
  'default-dark': {
    label: '默认深色',
    background: '#111318', foreground: '#d8dee9', cursor: '#e5e9f0', selectionBackground: '#3b4252',
    black: '#1d2027', red: '#e06c75', green: '#98c379', yellow: '#e5c07b', blue: '#61afef', magenta: '#c678dd', cyan: '#56b6c2', white: '#d8dee9',
    brightBlack: '#5c6370', brightRed: '#ef7c85', brightGreen: '#a9d48a', brightYellow: '#f0d08c', brightBlue: '#74bdf5', brightMagenta: '#d38ae8', brightCyan: '#67c8d4', brightWhite: '#ffffff',
  },
  'solarized-dark': {
    label: 'Solarized 深色',
    background: '#002b36', foreground: '#93a1a1', cursor: '#93a1a1', selectionBackground: '#073642',
    black: '#073642', red: '#dc322f', green: '#859900', yellow: '#b58900', blue: '#268bd2', magenta: '#d33682', cyan: '#2aa198', white: '#eee8d5',
    brightBlack: '#586e75', brightRed: '#cb4b16', brightGreen: '#859900', brightYellow: '#b58900', brightBlue: '#839496', brightMagenta: '#6c71c4', brightCyan: '#93a1a1', brightWhite: '#fdf6e3',
  },
  dracula: {
    label: 'Dracula',
    background: '#282a36', foreground: '#f8f8f2', cursor: '#f8f8f2', selectionBackground: '#44475a',
    black: '#21222c', red: '#ff5555', green: '#50fa7b', yellow: '#f1fa8c', blue: '#bd93f9', magenta: '#ff79c6', cyan: '#8be9fd', white: '#f8f8f2',
    brightBlack: '#6272a4', brightRed: '#ff6e6e', brightGreen: '#69ff94', brightYellow: '#ffffa5', brightBlue: '#d6acff', brightMagenta: '#ff92df', brightCyan: '#a4ffff', brightWhite: '#ffffff',
  },
  'monokai': {
    label: 'Monokai',
    background: '#272822', foreground: '#f8f8f2', cursor: '#f8f8f0', selectionBackground: '#49483e',
    black: '#272822', red: '#f92672', green: '#a6e22e', yellow: '#f4bf75', blue: '#66d9ef', magenta: '#ae81ff', cyan: '#a1efe4', white: '#f8f8f2',
    brightBlack: '#75715e', brightRed: '#f92672', brightGreen: '#a6e22e', brightYellow: '#f4bf75', brightBlue: '#66d9ef', brightMagenta: '#ae81ff', brightCyan: '#a1efe4', brightWhite: '#f9f8f5',
  },
  'light': {
    label: '浅色',
    background: '#fafafa', foreground: '#383a42', cursor: '#526fff', selectionBackground: '#d0d7e5',
    black: '#383a42', red: '#e45649', green: '#50a14f', yellow: '#c18401', blue: '#4078f2', magenta: '#a626a4', cyan: '#0184bc', white: '#a0a1a7',
    brightBlack: '#696c77', brightRed: '#ca1243', brightGreen: '#50a14f', brightYellow: '#986801', brightBlue: '#4078f2', brightMagenta: '#a626a4', brightCyan: '#0184bc', brightWhite: '#fafafa',
  },
}

export const FONT_FAMILIES = [
  'Menlo, Monaco, Consolas, "DejaVu Sans Mono", "Courier New", monospace',
  '"JetBrains Mono", "Fira Code", monospace',
  '"Source Code Pro", monospace',
  '"Ubuntu Mono", monospace',
  'monospace',
]

export const DEFAULT_TERMINAL_PREFS: Readonly<TerminalPrefs> = Object.freeze({
  fontSize: 14,
  fontFamily: FONT_FAMILIES[0],
  lineHeight: 1.2,
  theme: 'default-dark',
  cursorStyle: 'block',
  cursorBlink: true,
  scrollback: 5000,
  copyOnSelect: true,
  rightClickPaste: true,
})

export const LIMITS = {
  fontSize: [10, 32],
  lineHeight: [1, 2],
  scrollback: [500, 100000],
} as const

function clampNumber(v: unknown, [lo, hi]: readonly [number, number], def: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN
  if (!Number.isFinite(n)) return def
  return Math.min(hi, Math.max(lo, n))
}

/** Well-formed preferences from any stored value; unknown or broken fields take their defaults. */
export function normalizeTerminalPrefs(v: unknown): TerminalPrefs {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
  const d = DEFAULT_TERMINAL_PREFS
  const family = typeof o.fontFamily === 'string' && o.fontFamily.trim() && o.fontFamily.length <= 200 && !/[;{}<>]/.test(o.fontFamily)
    ? o.fontFamily.trim()
    : d.fontFamily
  return {
    fontSize: Math.round(clampNumber(o.fontSize, LIMITS.fontSize, d.fontSize)),
    fontFamily: family,
    lineHeight: Math.round(clampNumber(o.lineHeight, LIMITS.lineHeight, d.lineHeight) * 100) / 100,
    theme: typeof o.theme === 'string' && o.theme in TERMINAL_THEMES ? o.theme : d.theme,
    cursorStyle: o.cursorStyle === 'underline' || o.cursorStyle === 'bar' || o.cursorStyle === 'block' ? o.cursorStyle : d.cursorStyle,
    cursorBlink: typeof o.cursorBlink === 'boolean' ? o.cursorBlink : d.cursorBlink,
    scrollback: Math.round(clampNumber(o.scrollback, LIMITS.scrollback, d.scrollback)),
    copyOnSelect: typeof o.copyOnSelect === 'boolean' ? o.copyOnSelect : d.copyOnSelect,
    rightClickPaste: typeof o.rightClickPaste === 'boolean' ? o.rightClickPaste : d.rightClickPaste,
  }
}

/** Parses the server's or the storage's text; empty or broken text gives null. */
export function parseTerminalPrefs(text: string | null | undefined): TerminalPrefs | null {
  if (!text || !text.trim()) return null
  try {
    const v: unknown = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? normalizeTerminalPrefs(v) : null
  } catch {
    return null
  }
}
