// Backup export and import. A backup file carries the whole configuration
// (inventory with its secrets in clear text, quick commands, AI providers,
// settings, chat history) plus this browser's own preferences, which the
// server keeps unread.
import { ApiError, request, requestFile, type DownloadedFile } from './client'

export type ImportMode = 'merge' | 'overwrite'

/** What an import wrote, by kind of row. */
export interface ImportStats {
  groups: number
  servers: number
  proxies: number
  quick_commands: number
  providers: number
  models: number
  chats: number
  messages: number
}

/** A backup file as read from disk, checked far enough to be sent. */
export interface BackupFile {
  version: 1
  exported_at: string
  data: Record<string, unknown>
  browser_prefs: unknown
}

/** The import's own limit on the request body. */
export const MAX_BACKUP_BYTES = 32 * 1024 * 1024

/**
 * Asks the server for the backup file ("varnok-backup-<local date and
 * time>.json"), with this browser's preferences put into it.
 */
export function exportBackupFile(browserPrefs: unknown, signal?: AbortSignal): Promise<DownloadedFile> {
  return requestFile('GET', '/api/backup/export-file', { query: { browser_prefs: JSON.stringify(browserPrefs ?? {}) }, signal })
}

/** Reads the text of a chosen file as a backup: version 1 with a data object. */
export function parseBackupFile(text: string): BackupFile {
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    throw new ApiError(400, '无效的备份文件')
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new ApiError(400, '无效的备份文件')
  const o = v as Record<string, unknown>
  if (o.version !== 1) throw new ApiError(400, '不支持的备份文件版本')
  const data = o.data === undefined || o.data === null ? {} : o.data
  if (typeof data !== 'object' || Array.isArray(data)) throw new ApiError(400, '无效的备份文件')
  return {
    version: 1,
    exported_at: typeof o.exported_at === 'string' ? o.exported_at : '',
    data: data as Record<string, unknown>,
    browser_prefs: o.browser_prefs,
  }
}

/** Writes the backup's data into the server: merged by name, or in place of the inventory, AI and chat tables. */
export async function importBackup(file: BackupFile, mode: ImportMode): Promise<ImportStats> {
  const v = await request<{ ok: boolean; stats?: Partial<ImportStats> }>('POST', '/api/backup/import', {
    json: { version: file.version, mode, data: file.data },
  })
  const s = v?.stats ?? {}
  const n = (x: unknown) => (typeof x === 'number' ? x : 0)
  return {
    groups: n(s.groups),
    servers: n(s.servers),
    proxies: n(s.proxies),
    quick_commands: n(s.quick_commands),
    providers: n(s.providers),
    models: n(s.models),
    chats: n(s.chats),
    messages: n(s.messages),
  }
}
