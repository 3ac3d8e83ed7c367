// The browser's own part of a backup file ("browser_prefs"): the terminal
// look and the colour theme of this browser. The server stores it unread, so
// whatever comes back from a file is checked field by field here.
import type { CustomTheme, ThemeName } from './look.js'
import { normalizeTerminalPrefs, type TerminalPrefs } from './terminalPrefs'

export interface BrowserPrefs {
  terminal_prefs: TerminalPrefs
  theme: ThemeName
  custom_theme: CustomTheme | null
}

const HEX_COLOR = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/

function customTheme(v: unknown): CustomTheme | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const o = v as Record<string, unknown>
  const out: CustomTheme = {}
  if (typeof o.accent === 'string' && HEX_COLOR.test(o.accent)) out.accent = o.accent
  if (typeof o.text === 'string' && HEX_COLOR.test(o.text)) out.text = o.text
  for (const k of ['accent_alpha', 'text_alpha'] as const) {
    const n = o[k]
    if (typeof n === 'number' && Number.isFinite(n)) out[k] = Math.min(1, Math.max(0, n))
  }
  return Object.keys(out).length ? out : null
}

/**
 * The preferences a backup file carried, or null when it carried none that
 * this interface knows (an older or foreign file): each part is kept only when
 * it is present.
 */
export function readBrowserPrefs(v: unknown): Partial<BrowserPrefs> | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const o = v as Record<string, unknown>
  const out: Partial<BrowserPrefs> = {}
  if (o.terminal_prefs && typeof o.terminal_prefs === 'object' && !Array.isArray(o.terminal_prefs)) {
    out.terminal_prefs = normalizeTerminalPrefs(o.terminal_prefs)
  }
  if (o.theme === 'dark' || o.theme === 'light') out.theme = o.theme
  if ('custom_theme' in o) out.custom_theme = customTheme(o.custom_theme)
  return Object.keys(out).length ? out : null
}
