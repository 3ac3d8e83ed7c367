// Quick commands, run-command and batch runs.
import { request } from './client'
import { hostPath, type HostTarget } from './target'

export interface QuickCommandVariable {
  name: string
  default: string
}

export type QuickCommandScope = 'all' | 'admin'

/** The body of a creation or a change; the server checks every rule again. */
export interface QuickCommandInput {
  name: string
  command: string
  variables: QuickCommandVariable[]
  scope: QuickCommandScope
  terminal_enabled: boolean
  online_enabled: boolean
  sort_order: number
}

export interface QuickCommand extends QuickCommandInput {
  id: number
  created_at: string
  updated_at: string
}

/** Output and error side by side: a command that failed remotely is still an answer. */
export interface RunOutput {
  output: string
  error: string
}

export interface BatchResult extends RunOutput {
  server_id: number
  name: string
  host: string
}

/** What the run dialogs offer to pick from: a stored server. */
export interface ServerChoice {
  id: number
  name: string
  host: string
  port: number
  username: string
  group_id: number | null
}

export interface GroupChoice {
  id: number
  name: string
}

/** Who the command runs on: a stored server, or the host of this tab's guest session. */
export type RunTarget = { kind: 'server'; id: number; label: string } | { kind: 'guest'; label: string }

/** Every quick command (administrator), in the stored order. */
export const listQuickCommands = () =>
  request<{ commands: QuickCommand[] }>('GET', '/api/quick-commands').then((v) => v.commands ?? [])

/** The commands of scope "all": what a guest may see. */
export const listSharedQuickCommands = () =>
  request<{ commands: QuickCommand[] }>('GET', '/api/guest/quick-commands').then((v) => v.commands ?? [])

export const createQuickCommand = (body: QuickCommandInput) => request<QuickCommand>('POST', '/api/quick-commands', { json: body })

export const updateQuickCommand = (id: number, body: QuickCommandInput) =>
  request<{ ok: boolean }>('PUT', `/api/quick-commands/${id}`, { json: body })

export const deleteQuickCommand = (id: number) => request<{ ok: boolean }>('DELETE', `/api/quick-commands/${id}`)

/** Runs one command on the target (at most 30 s); answers output and error. */
export const runCommand = (target: HostTarget, command: string, signal?: AbortSignal) =>
  request<RunOutput>('POST', hostPath(target, 'run-command'), { json: { command }, signal })

/** What a command run on the target printed (runCommand's output alone). */
export const hostOutput = (target: HostTarget, command: string, signal?: AbortSignal) =>
  runCommand(target, command, signal).then((r) => r.output ?? '')

/** Runs one command on up to 100 servers, ten at a time; results in the order asked. */
export const batchRunCommand = (serverIDs: number[], command: string, signal?: AbortSignal) =>
  request<{ results: BatchResult[] }>('POST', '/api/servers/batch-run-command', {
    json: { server_ids: serverIDs, command },
    signal,
  }).then((v) => v.results ?? [])

/** The stored servers and groups, for choosing where to run. */
export async function listServerChoices(): Promise<{ servers: ServerChoice[]; groups: GroupChoice[] }> {
  const [s, g] = await Promise.all([
    request<{ servers: ServerChoice[] }>('GET', '/api/servers'),
    request<{ groups: GroupChoice[] }>('GET', '/api/groups'),
  ])
  return { servers: s.servers ?? [], groups: g.groups ?? [] }
}
