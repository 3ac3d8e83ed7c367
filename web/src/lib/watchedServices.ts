// The setting "monitor_services" as the settings dialog writes it.

/** What the user typed as one comma-separated list: pieces split at commas (also "，") and blanks, empty ones dropped. */
export function normalizeServiceList(text: string): string {
  return text
    .split(/[\s,，;；]+/)
    .map((s) => s.trim())
    .filter(Boolean)
    .join(',')
}
