// Mirrors the look to the server: written 150 ms after the last change, with
// failures ignored (a browser without the administrator's session simply keeps
// its look locally).
import { debounce } from './debounce'
import type { BackgroundSettings, CustomTheme, ThemeName } from './look.js'

export const MIRROR_DELAY_MS = 150

export interface LookDoc {
  theme: ThemeName
  custom_theme: CustomTheme | null
  background_settings: BackgroundSettings | null
}

export interface Mirror {
  /** Records a change; the latest document is written once the changes stop. */
  changed(doc: LookDoc): void
  /** Writes a pending change now (page hide). */
  flush(): void
  cancel(): void
}

export function createMirror(write: (doc: LookDoc) => Promise<unknown>, delay = MIRROR_DELAY_MS): Mirror {
  const d = debounce((doc: LookDoc) => {
    // A copy, so later edits of the caller's objects don't change what is sent.
    write(JSON.parse(JSON.stringify(doc)) as LookDoc).catch(() => {})
  }, delay)
  return { changed: (doc) => d(doc), flush: () => d.flush(), cancel: () => d.cancel() }
}

/**
 * The document this browser sends: a look without custom colours or a
 * background still carries both as objects (empty ones), because the server
 * answers null for both when nothing is stored. A chosen default look is so
 * told apart from no choice at all.
 */
export function lookDoc(theme: ThemeName, custom: CustomTheme | null, background: BackgroundSettings | null): LookDoc {
  return { theme, custom_theme: custom ?? {}, background_settings: background ?? {} }
}

/**
 * True when the server's document is the one it answers with nothing stored
 * (dark, and null for both objects). Such an answer carries no choice of
 * anybody's, so it does not replace this browser's own look; any document a
 * browser stored, the default look included, does.
 */
export function isUnsetDoc(doc: LookDoc): boolean {
  return doc.theme === 'dark' && doc.custom_theme === null && doc.background_settings === null
}
