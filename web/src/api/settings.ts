import { request } from './client'

/** The interface settings that the server keeps for the administrator. */
export interface Settings {
  monitor_interval: string
  monitor_page_interval: string
  process_interval: string
  editor_text_extensions: string
  terminal_prefs: string
  web_no_password: string
  /** The systemd units every snapshot reports, comma-separated ("" for the default sshd, docker). */
  monitor_services: string
  current_version: string
}

/** What the settings dialog may change; the legacy AI keys are never sent. */
export interface SettingsUpdate {
  monitor_interval?: string
  monitor_page_interval?: string
  process_interval?: string
  editor_text_extensions?: string
  web_no_password?: '0' | '1'
  terminal_prefs?: string
  monitor_services?: string
  web_password_old?: string
  web_password?: string
}

export type GuestSettings = Omit<Settings, 'terminal_prefs' | 'web_no_password' | 'monitor_services'>

const text = (v: unknown) => (typeof v === 'string' ? v : '')

export async function getSettings(): Promise<Settings> {
  // The answer also carries the legacy AI settings; they are not the
  // interface's business and are dropped here.
  const v = await request<Record<string, unknown>>('GET', '/api/settings')
  return {
    monitor_interval: text(v.monitor_interval),
    monitor_page_interval: text(v.monitor_page_interval),
    process_interval: text(v.process_interval),
    editor_text_extensions: text(v.editor_text_extensions),
    terminal_prefs: text(v.terminal_prefs),
    web_no_password: text(v.web_no_password) === '1' ? '1' : '0',
    monitor_services: text(v.monitor_services),
    current_version: text(v.current_version),
  }
}

const UPDATE_KEYS: ReadonlyArray<keyof SettingsUpdate> = [
  'monitor_interval',
  'monitor_page_interval',
  'process_interval',
  'editor_text_extensions',
  'web_no_password',
  'terminal_prefs',
  'monitor_services',
  'web_password_old',
  'web_password',
]

export function putSettings(update: SettingsUpdate) {
  const body: Record<string, string> = {}
  for (const k of UPDATE_KEYS) {
    const v = update[k]
    if (typeof v === 'string') body[k] = v
  }
  if (!body.web_password) {
    delete body.web_password
    delete body.web_password_old
  }
  return request<{ ok: boolean }>('PUT', '/api/settings', { json: body })
}

export async function getGuestSettings(): Promise<GuestSettings> {
  const v = await request<Record<string, unknown>>('GET', '/api/guest/settings')
  return {
    monitor_interval: text(v.monitor_interval),
    monitor_page_interval: text(v.monitor_page_interval),
    process_interval: text(v.process_interval),
    editor_text_extensions: text(v.editor_text_extensions),
    current_version: text(v.current_version),
  }
}
