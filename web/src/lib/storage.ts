// Browser-storage keys. The look ("theme", "custom_theme",
// "background_settings") is also read by the inline script of index.html
// before the first paint, so these names and formats must not change.

/** localStorage: "dark" or "light" as plain text. */
export const THEME_KEY = 'theme'
/** localStorage: JSON text of {accent, text, accent_alpha, text_alpha}. */
export const CUSTOM_THEME_KEY = 'custom_theme'
/** localStorage: JSON text of the background images and their opacities. */
export const BACKGROUND_SETTINGS_KEY = 'background_settings'
/** localStorage: JSON text of the terminal look (font, theme, cursor...). */
export const TERMINAL_PREFS_KEY = 'terminal_prefs'

/** sessionStorage: the open terminal tabs of this browser tab, JSON. */
export const OPEN_TABS_KEY = 'open_tabs'
/** sessionStorage: the identifier of the active terminal tab. */
export const OPEN_TABS_ACTIVE_KEY = 'open_tabs_active'
/**
 * sessionStorage: this browser tab's guest or quick session (its token and
 * host), JSON (lib/guestSession). It goes with the tab; a reload keeps it, so
 * the workspace and its terminals come back.
 */
export const GUEST_SESSION_KEY = 'guest_session'

type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function safe(kind: 'localStorage' | 'sessionStorage'): StorageLike | null {
  try {
    return globalThis[kind] ?? null
  } catch {
    // Storage can be disabled (privacy modes, sandboxed frames).
    return null
  }
}

export function readText(key: string, kind: 'localStorage' | 'sessionStorage' = 'localStorage'): string | null {
  try {
    return safe(kind)?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeText(key: string, value: string | null, kind: 'localStorage' | 'sessionStorage' = 'localStorage'): void {
  try {
    const s = safe(kind)
    if (!s) return
    if (value === null) s.removeItem(key)
    else s.setItem(key, value)
  } catch {
    // A full or disabled storage only costs persistence, never the page.
  }
}

/** Reads a JSON object; anything else (missing, broken, not an object) is null. */
export function readObject<T extends object>(key: string, kind: 'localStorage' | 'sessionStorage' = 'localStorage'): T | null {
  const text = readText(key, kind)
  if (!text) return null
  try {
    const v: unknown = JSON.parse(text)
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as T) : null
  } catch {
    return null
  }
}

export function writeObject(key: string, value: object | null, kind: 'localStorage' | 'sessionStorage' = 'localStorage'): void {
  writeText(key, value === null ? null : JSON.stringify(value), kind)
}
