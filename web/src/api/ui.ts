import { ApiError, request } from './client'
import { imageURL } from '../lib/look.js'
import type { BackgroundSettings, CustomTheme, ThemeName } from '../lib/look.js'

/** The look as the server mirrors it. */
export interface LookDocument {
  theme: ThemeName
  custom_theme: CustomTheme | null
  background_settings: BackgroundSettings | null
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

export async function getUISettings(): Promise<LookDocument> {
  const v = await request<Record<string, unknown>>('GET', '/api/ui/settings')
  return {
    theme: v.theme === 'light' ? 'light' : 'dark',
    custom_theme: isObject(v.custom_theme) ? (v.custom_theme as CustomTheme) : null,
    background_settings: isObject(v.background_settings) ? (v.background_settings as BackgroundSettings) : null,
  }
}

export const putUISettings = (doc: LookDocument) => request<{ ok: boolean }>('PUT', '/api/ui/settings', { json: doc })

/** Uploads a background image; answers its URL ("/api/ui/files/..."). */
export async function uploadBackground(file: File): Promise<string> {
  const form = new FormData()
  form.append('image', file, file.name)
  const v = await request<{ url?: unknown }>('POST', '/api/ui/background', { form })
  const url = imageURL(v?.url)
  if (!url) throw new ApiError(500, '服务器返回的图片地址无效')
  return url
}

/** Removes an uploaded image given its URL; other URLs are left alone. */
export async function deleteUIFile(url: string): Promise<void> {
  const u = imageURL(url)
  if (!u) return
  await request('DELETE', u)
}
