import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import * as api from '../api'
import { applyLook, readStoredLook, type BackgroundSettings, type CustomTheme, type ThemeName } from '../lib/look.js'
import { createMirror, isUnsetDoc, lookDoc } from '../lib/prefsMirror'
import {
  BACKGROUND_SETTINGS_KEY,
  CUSTOM_THEME_KEY,
  TERMINAL_PREFS_KEY,
  THEME_KEY,
  readText,
  writeObject,
  writeText,
} from '../lib/storage'
import { DEFAULT_TERMINAL_PREFS, normalizeTerminalPrefs, parseTerminalPrefs, type TerminalPrefs } from '../lib/terminalPrefs'

const emptyToNull = <T extends object>(v: T | null): T | null => (v && Object.keys(v).length > 0 ? v : null)

export const usePreferencesStore = defineStore('preferences', () => {
  const stored = readStoredLook(safeLocalStorage())
  const theme = ref<ThemeName>(stored.theme)
  const customTheme = ref<CustomTheme | null>(stored.custom)
  const background = ref<BackgroundSettings | null>(stored.bg)
  const terminal = ref<TerminalPrefs>(parseTerminalPrefs(readText(TERMINAL_PREFS_KEY)) ?? { ...DEFAULT_TERMINAL_PREFS })

  const mirror = createMirror((doc) => api.putUISettings(doc))
  // Set while a document from the server is being adopted, so that adopting
  // it is not echoed back as a change.
  let adopting = false
  let loaded = false

  const doc = () => lookDoc(theme.value, customTheme.value, background.value)

  function persist() {
    writeText(THEME_KEY, theme.value)
    writeObject(CUSTOM_THEME_KEY, emptyToNull(customTheme.value))
    writeObject(BACKGROUND_SETTINGS_KEY, emptyToNull(background.value))
    applyLook(document.documentElement, theme.value, customTheme.value, background.value)
  }

  watch(
    [theme, customTheme, background],
    () => {
      persist()
      if (!adopting) mirror.changed(doc())
    },
    { deep: true, flush: 'sync' },
  )

  /** Reads the server's copy once at start; a stored choice there wins over this browser's. */
  async function load() {
    if (loaded) return
    loaded = true
    applyLook(document.documentElement, theme.value, customTheme.value, background.value)
    try {
      const server = await api.getUISettings()
      if (isUnsetDoc(server)) return
      adopting = true
      theme.value = server.theme
      customTheme.value = server.custom_theme
      background.value = server.background_settings
    } catch {
      // Keep the local look.
    } finally {
      adopting = false
    }
  }

  function setTerminal(p: TerminalPrefs) {
    terminal.value = normalizeTerminalPrefs(p)
    writeText(TERMINAL_PREFS_KEY, JSON.stringify(terminal.value))
  }

  /** Adopts the administrator's stored terminal preferences when there are any. */
  function adoptServerTerminal(text: string) {
    const p = parseTerminalPrefs(text)
    if (p) setTerminal(p)
  }

  if (typeof window !== 'undefined') {
    window.addEventListener('pagehide', () => mirror.flush())
  }

  return { theme, customTheme, background, terminal, load, setTerminal, adoptServerTerminal, flushMirror: () => mirror.flush() }
})

function safeLocalStorage(): Pick<Storage, 'getItem'> {
  try {
    return window.localStorage
  } catch {
    return { getItem: () => null }
  }
}
