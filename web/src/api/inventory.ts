// The administrator's inventory: server groups, servers, proxies and the
// connection test. Stored secrets never come back: a server or proxy record
// carries no password or key, and a change that sends none keeps the stored one.
import { request } from './client'

export interface Group {
  id: number
  name: string
  created_at: string
}

export type AuthType = 'password' | 'key'

export interface Server {
  id: number
  group_id: number | null
  proxy_id: number | null
  name: string
  host: string
  port: number
  username: string
  /** "password" or "key"; the server stores whatever it was given. */
  auth_type: string
  created_at: string
  updated_at: string
}

/**
 * The body of a server's creation and change. A change replaces the whole
 * record, so every field is sent; an empty password or key keeps the stored
 * secret.
 */
export interface ServerInput {
  group_id: number | null
  proxy_id: number | null
  name: string
  host: string
  port: number
  username: string
  auth_type: AuthType
  password: string
  key: string
}

export type ProxyType = 'socks' | 'http'

export interface Proxy {
  id: number
  name: string
  type: ProxyType
  host: string
  port: number
  username: string
  created_at: string
  updated_at: string
}

/** An empty password creates a proxy without one, and keeps the stored one on a change. */
export interface ProxyInput {
  name: string
  type: ProxyType
  host: string
  port: number
  username: string
  password: string
}

export interface ConnectionTest {
  ok: boolean
  error?: string
}

export const listGroups = () => request<{ groups: Group[] }>('GET', '/api/groups').then((v) => v.groups ?? [])

export const createGroup = (name: string) => request<Group>('POST', '/api/groups', { json: { name } })

export const renameGroup = (id: number, name: string) => request<{ ok: boolean }>('PUT', `/api/groups/${id}`, { json: { name } })

/** Deletes the group; its servers stay, without a group. */
export const deleteGroup = (id: number) => request<{ ok: boolean }>('DELETE', `/api/groups/${id}`)

export const listServers = () => request<{ servers: Server[] }>('GET', '/api/servers').then((v) => v.servers ?? [])

export const getServer = (id: number) => request<Server>('GET', `/api/servers/${id}`)

export const createServer = (body: ServerInput) => request<Server>('POST', '/api/servers', { json: body })

export const updateServer = (id: number, body: ServerInput) => request<{ ok: boolean }>('PUT', `/api/servers/${id}`, { json: body })

/** Deletes the server and ends its open terminals and file sessions. */
export const deleteServer = (id: number) => request<{ ok: boolean }>('DELETE', `/api/servers/${id}`)

/** Logs in to the stored server and runs a trivial command (at most 10 s). */
export const testServer = (id: number, signal?: AbortSignal) =>
  request<ConnectionTest>('POST', `/api/servers/${id}/test`, { signal })

export const listProxies = () => request<{ proxies: Proxy[] }>('GET', '/api/proxies').then((v) => v.proxies ?? [])

export const createProxy = (body: ProxyInput) => request<Proxy>('POST', '/api/proxies', { json: body })

export const updateProxy = (id: number, body: ProxyInput) => request<{ ok: boolean }>('PUT', `/api/proxies/${id}`, { json: body })

/** Deletes the proxy; servers that used it connect directly from then on. */
export const deleteProxy = (id: number) => request<{ ok: boolean }>('DELETE', `/api/proxies/${id}`)
