// The one HTTP client of the interface. Every endpoint in this folder goes
// through `request`, which adds the guest token (query parameter "guest")
// while this tab holds one, and turns an answer of {"error": text} into a
// thrown ApiError carrying the server's text.
import { readSSE, type SSEEvent } from '../lib/sse'
import { typedInputSending } from '../lib/dialogKeys'

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    /** The refusal's whole JSON object, for routes that say more than "error". */
    readonly body: Record<string, unknown> = {},
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

// The token of this tab's guest or quick session, held in memory only: it goes
// onto API requests, never into the page's address.
let guestToken = ''

export function setGuestToken(token: string | null): void {
  guestToken = token ?? ''
}

export function currentGuestToken(): string {
  return guestToken
}

// Called when an administrator call is refused with 401 (the session expired or
// was logged out elsewhere), so the page can send the user to the login.
let unauthorized: ((path: string) => void) | null = null

export function onUnauthorized(fn: ((path: string) => void) | null): void {
  unauthorized = fn
}

// Answers of these routes are part of logging in: a 401 there is a wrong
// password or the probe's "no", not an expired session.
const AUTH_PATHS = new Set(['/api/login', '/api/setup', '/api/session', '/api/logout'])

export type Query = Record<string, string | number | boolean | undefined | null>

/** The request URL of an API path with its query, and the guest token when one is held. */
export function apiURL(path: string, query: Query = {}): string {
  const params = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null) continue
    params.set(k, String(v))
  }
  if (guestToken) params.set('guest', guestToken)
  const qs = params.toString()
  return qs ? `${path}${path.includes('?') ? '&' : '?'}${qs}` : path
}

export interface RequestOptions {
  query?: Query
  /** A JSON body. */
  json?: unknown
  /** A multipart body. */
  form?: FormData
  signal?: AbortSignal
  headers?: Record<string, string>
  /**
   * "omit" sends no cookie, so that the guest token alone decides (the
   * administrator's cookie would otherwise admit the request whatever the
   * token). Same-origin cookies by default.
   */
  credentials?: RequestCredentials
}

const NETWORK_ERROR = '无法连接服务器，请检查网络'

async function send(method: string, path: string, opts: RequestOptions): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json', ...opts.headers }
  let body: BodyInit | undefined
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.json)
  } else if (opts.form) {
    body = opts.form
  }
  try {
    return await fetch(apiURL(path, opts.query), { method, headers, body, signal: opts.signal, credentials: opts.credentials ?? 'same-origin' })
  } catch (e) {
    if (isAbort(e)) throw e
    throw new ApiError(0, NETWORK_ERROR)
  }
}

async function failure(res: Response): Promise<ApiError> {
  let text = ''
  try {
    text = await res.text()
  } catch {
    // fall through to the generic text
  }
  try {
    const v: unknown = JSON.parse(text)
    if (v && typeof v === 'object' && typeof (v as { error?: unknown }).error === 'string') {
      return new ApiError(res.status, (v as { error: string }).error, v as Record<string, unknown>)
    }
  } catch {
    // not JSON: a proxy's or the platform's plain-text answer
  }
  const plain = text.trim()
  return new ApiError(res.status, plain && plain.length <= 200 ? plain : `请求失败（HTTP ${res.status}）`)
}

/** Sends one request and answers the decoded JSON body. */
export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  // What a dialog's user typed goes out with this body, as it stands now.
  const sent = method !== 'GET' && opts.json !== undefined ? typedInputSending(JSON.stringify(opts.json)) : null
  const res = await send(method, path, opts)
  if (!res.ok) {
    // A call made without the cookie says nothing about the administrator's session.
    const sentCookie = opts.credentials !== 'omit'
    if (res.status === 401 && sentCookie && !guestToken && !AUTH_PATHS.has(path)) unauthorized?.(path)
    throw await failure(res)
  }
  // ...and has been used now: it is no longer at risk.
  sent?.()
  const text = await res.text()
  if (!text) return undefined as T
  try {
    return JSON.parse(text) as T
  } catch {
    throw new ApiError(res.status, '服务器返回了无法解析的数据')
  }
}

/** A file answered by the server: its bytes and the name its Content-Disposition gives. */
export interface DownloadedFile {
  blob: Blob
  filename: string
}

/** Fetches a file (an attachment answer); a refusal is thrown as ApiError like any other call. */
export async function requestFile(method: string, path: string, opts: RequestOptions = {}): Promise<DownloadedFile> {
  const res = await send(method, path, { ...opts, headers: { Accept: '*/*', ...opts.headers } })
  if (!res.ok) {
    if (res.status === 401 && !guestToken) unauthorized?.(path)
    throw await failure(res)
  }
  try {
    return { blob: await res.blob(), filename: attachmentName(res.headers.get('Content-Disposition')) }
  } catch (e) {
    if (isAbort(e)) throw e
    throw new ApiError(0, '连接中断')
  }
}

/**
 * The file name of a Content-Disposition value: the UTF-8 form
 * (filename*=UTF-8''...) when present, else the quoted or plain filename;
 * "" when there is none. Path separators are dropped.
 */
export function attachmentName(value: string | null): string {
  if (!value) return ''
  let name = ''
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(value)
  if (star) {
    try {
      name = decodeURIComponent(star[1].trim())
    } catch {
      name = ''
    }
  }
  if (!name) {
    const plain = /filename\s*=\s*(?:"([^"]*)"|([^;]*))/i.exec(value)
    name = (plain?.[1] ?? plain?.[2] ?? '').trim()
  }
  return name.replace(/[\\/]/g, '_')
}

/**
 * Opens a server-sent-event stream (GET or POST with a JSON body) and hands
 * each event to `onEvent` until the server ends it. A refusal before the
 * stream starts is thrown as ApiError like any other call.
 */
export async function stream(method: string, path: string, onEvent: (e: SSEEvent) => void, opts: RequestOptions = {}): Promise<void> {
  const res = await send(method, path, { ...opts, headers: { Accept: 'text/event-stream', ...opts.headers } })
  if (!res.ok) throw await failure(res)
  if (!res.body) throw new ApiError(res.status, '浏览器不支持流式读取')
  try {
    await readSSE(res.body, onEvent, opts.signal)
  } catch (e) {
    if (isAbort(e)) throw e
    throw new ApiError(0, '连接中断')
  }
}

export function isAbort(e: unknown): boolean {
  return e instanceof DOMException ? e.name === 'AbortError' : (e as { name?: string } | null)?.name === 'AbortError'
}

/**
 * A refusal that says what failed in one sentence ("outcome") apart from the
 * host's own words on why ("detail", '' when it sent none); null for any other.
 */
export function errorOutcome(e: unknown): { outcome: string; detail: string } | null {
  if (!(e instanceof ApiError)) return null
  const { outcome, detail } = e.body
  if (typeof outcome !== 'string' || !outcome) return null
  return { outcome, detail: typeof detail === 'string' ? detail : '' }
}

/** The text to show for a failed call. */
export function errorText(e: unknown, fallback = '操作失败'): string {
  if (e instanceof ApiError) return e.message || fallback
  if (e instanceof Error && e.message) return e.message
  return fallback
}
