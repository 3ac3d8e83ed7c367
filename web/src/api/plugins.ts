// Plugins: the local repository (plugins, their page and files), export and
// import, the plugin market and publication to the review service. Every
// route is the administrator's.
import { ApiError, apiURL, request, requestFile, type DownloadedFile } from './client'

/** A plugin's metadata as the server keeps it in its plugin.json. */
export interface Plugin {
  market_id?: string
  version?: string
  id: string
  name: string
  description: string
  sort_order: number
  created_at: string
  updated_at: string
}

/** A plugin with its page (index.html) as text. */
export interface PluginWithCode extends Required<Plugin> {
  code: string
}

export interface PluginInput {
  name: string
  description: string
  sort_order: number
  /** The page; left out on an update to keep the stored one. */
  code?: string
}

/** One file of a plugin as the file route answers it. */
export interface PluginFile {
  path: string
  binary: boolean
  /** Present for text files only. */
  content?: string
}

/** The largest page or file the server stores. */
export const MAX_PLUGIN_FILE_BYTES = 2 * 1024 * 1024
/** The largest archive the import takes. */
export const MAX_PLUGIN_IMPORT_BYTES = 32 * 1024 * 1024

const base = (id: string) => `/api/plugins/${encodeURIComponent(id)}`

export async function listPlugins(): Promise<Plugin[]> {
  const v = await request<{ plugins?: Plugin[] }>('GET', '/api/plugins')
  return v?.plugins ?? []
}

export function createPlugin(input: Omit<PluginInput, 'sort_order'>): Promise<PluginWithCode> {
  return request('POST', '/api/plugins', { json: input })
}

export function getPlugin(id: string): Promise<PluginWithCode> {
  return request('GET', base(id))
}

export function updatePlugin(id: string, input: PluginInput): Promise<PluginWithCode> {
  return request('PUT', base(id), { json: input })
}

export async function deletePlugin(id: string): Promise<void> {
  await request('DELETE', base(id))
}

export async function listPluginFiles(id: string): Promise<string[]> {
  const v = await request<{ files?: string[] }>('GET', `${base(id)}/files`)
  return v?.files ?? []
}

export function readPluginFile(id: string, path: string): Promise<PluginFile> {
  return request('GET', `${base(id)}/file`, { query: { path } })
}

/** Writes one file; the body is the file's bytes, not JSON. */
export async function writePluginFile(id: string, path: string, content: string | Blob): Promise<void> {
  let res: Response
  try {
    res = await fetch(apiURL(`${base(id)}/file`, { path }), {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream', Accept: 'application/json' },
      body: content,
      credentials: 'same-origin',
    })
  } catch {
    throw new ApiError(0, '无法连接服务器，请检查网络')
  }
  if (res.ok) return
  let message = `请求失败（HTTP ${res.status}）`
  try {
    const v = (await res.json()) as { error?: unknown }
    if (typeof v?.error === 'string') message = v.error
  } catch {
    // not JSON: keep the generic text
  }
  throw new ApiError(res.status, message)
}

export async function deletePluginFile(id: string, path: string): Promise<void> {
  await request('DELETE', `${base(id)}/file`, { query: { path } })
}

/** The address of a plugin's rendered page, for a frame. */
export function pluginRenderURL(id: string): string {
  return `${base(id)}/render`
}

/** One zip of the chosen plugins, or of every plugin for an empty list. */
export function exportPlugins(ids: string[]): Promise<DownloadedFile> {
  return requestFile('POST', '/api/plugins/export', { json: { ids } })
}

/** Imports an archive; answers how many plugins it held. */
export async function importPlugins(file: Blob, name = 'plugins.zip'): Promise<number> {
  const form = new FormData()
  form.append('file', file, name)
  const v = await request<{ imported?: number }>('POST', '/api/plugins/import', { form })
  return v?.imported ?? 0
}

// ---- market ----

/** A plugin the market offers, with what is installed of it here. */
export interface MarketEntry {
  market_id: string
  name: string
  description: string
  publisher_type: string
  version: string
  download: string
  installed_version?: string
  installed_id?: string
  update_available: boolean
}

export async function getMarket(signal?: AbortSignal): Promise<MarketEntry[]> {
  const v = await request<{ plugins?: MarketEntry[] }>('GET', '/api/plugins/market', { signal })
  return v?.plugins ?? []
}

/** The fixed address of the market's index. */
export async function getMarketConfig(): Promise<string> {
  const v = await request<{ url?: string }>('GET', '/api/plugins/market/config')
  return v?.url ?? ''
}

/** Installs the market entry, or updates the installed plugin to it. */
export function installMarketPlugin(marketID: string, version: string): Promise<Plugin> {
  return request('POST', '/api/plugins/market/install', { json: { market_id: marketID, version } })
}

// ---- publication ----

export type PublicationStatus = 'draft' | 'unknown' | 'pending' | 'approved' | 'rejected' | 'failed'

/** Where a plugin's submission to the review service stands. */
export interface PublicationView {
  submission_id?: string
  market_id: string
  version: string
  status: PublicationStatus
  message?: string
}

/** The stored state, or a draft when the plugin was never submitted. */
export function getPublication(pluginID: string): Promise<PublicationView> {
  return request('GET', '/api/plugins/publication', { query: { plugin_id: pluginID } })
}

/** Asks the review service for the current verdict. */
export function refreshPublication(pluginID: string): Promise<PublicationView> {
  return request('POST', '/api/plugins/publication', { query: { plugin_id: pluginID } })
}

export function publishPlugin(pluginID: string, marketID: string, version: string): Promise<PublicationView> {
  return request('POST', '/api/plugins/publish', {
    json: { plugin_id: pluginID, market_id: marketID, version, confirmed: true },
  })
}
