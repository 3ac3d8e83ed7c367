// Refresh intervals kept in the server's settings as whole seconds in text.

export interface IntervalSpec {
  min: number
  max: number
  def: number
}

export const MONITOR_INTERVAL: IntervalSpec = { min: 1, max: 60, def: 3 }
export const MONITOR_PAGE_INTERVAL: IntervalSpec = { min: 1, max: 600, def: 5 }
export const PROCESS_INTERVAL: IntervalSpec = { min: 2, max: 60, def: 5 }

/** The interval in seconds from the stored text; empty or unusable text gives the default. */
export function parseInterval(text: string | null | undefined, spec: IntervalSpec): number {
  const t = (text ?? '').trim()
  if (!/^\d+$/.test(t)) return spec.def
  return Math.min(spec.max, Math.max(spec.min, Number(t)))
}

/** File extensions the editor opens as text when the setting is empty. */
export const DEFAULT_TEXT_EXTENSIONS =
  '.txt,.log,.conf,.cfg,.ini,.json,.yaml,.yml,.xml,.toml,.env,.sh,.bash,.py,.js,.ts,.go,.c,.h,.cpp,.java,.php,.rb,.sql,.md,.html,.css,.service'

/** Normalises what the user typed: lower case, each with a leading dot, comma-separated, no repeats. */
export function normalizeExtensions(text: string): string {
  const seen = new Set<string>()
  for (const raw of text.split(/[\s,，;；]+/)) {
    const t = raw.trim().toLowerCase()
    if (!t) continue
    const ext = t.startsWith('.') ? t : '.' + t
    if (/^\.[a-z0-9_+-]{1,16}$/.test(ext)) seen.add(ext)
  }
  return [...seen].join(',')
}
