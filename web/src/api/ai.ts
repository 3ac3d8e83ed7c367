// The assistant: AI providers, models and settings (administrator), chat
// history (administrator), one-shot assistance and agent runs (administrator
// or guest; a guest's requests carry its token and act on its own host).
import { request, stream } from './client'
import type { SSEEvent } from '../lib/sse'

export interface AIModel {
  id: number
  provider_id: number
  name: string
  temperature: number | null
  top_p: number | null
}

export interface AIProvider {
  id: number
  name: string
  base_url: string
  /** Always "" from the server: a key is never sent back. */
  api_key: string
  models: AIModel[]
  created_at: string
}

export interface AIModelInput {
  name: string
  temperature: number | null
  top_p: number | null
}

/** A creation or a change; an empty api_key on a change keeps the stored key. */
export interface AIProviderInput {
  name: string
  base_url: string
  api_key: string
  models: AIModelInput[]
}

/** What the model choosers need, for the administrator and for guests alike. */
export interface ProviderChoice {
  id: number
  name: string
  models: { id: number; name: string }[]
}

export interface AISettings {
  default_model_id: string
  default_reasoning: string
  history_rounds: string
  step_timeout: string
  max_concurrent: string
  max_steps: string
  run_timeout: string
}

export const REASONING_LEVELS = ['low', 'medium', 'high', 'max'] as const

export const listProviders = () =>
  request<{ providers: AIProvider[] | null }>('GET', '/api/ai/providers').then((v) => v.providers ?? [])

export const createProvider = (body: AIProviderInput) => request<AIProvider>('POST', '/api/ai/providers', { json: body })

export const updateProvider = (id: number, body: AIProviderInput) =>
  request<{ ok: boolean }>('PUT', `/api/ai/providers/${id}`, { json: body })

export const deleteProvider = (id: number) => request<{ ok: boolean }>('DELETE', `/api/ai/providers/${id}`)

/** Asks the model one short question; {ok:false, error} when the call failed. */
export const testModel = (id: number) => request<{ ok: boolean; error?: string }>('POST', `/api/ai/models/${id}/test`)

export const getAISettings = () => request<AISettings>('GET', '/api/ai/settings')

export const putAISettings = (s: Omit<AISettings, 'max_steps' | 'run_timeout'>) =>
  request<{ ok: boolean }>('PUT', '/api/ai/settings', { json: s })

/** The providers and their models as the model choosers show them. */
export async function listProviderChoices(guest: boolean): Promise<ProviderChoice[]> {
  if (guest) {
    const v = await request<{ providers: ProviderChoice[] | null }>('GET', '/api/guest/providers')
    return v.providers ?? []
  }
  const list = await listProviders()
  return list.map((p) => ({ id: p.id, name: p.name, models: p.models.map((m) => ({ id: m.id, name: m.name })) }))
}

// ---- chat history ----

export interface ChatSession {
  id: number
  title: string
  created_at: string
  updated_at: string
  message_count: number
  preview?: string
}

export interface ChatMessage {
  id: number
  session_id: number
  role: 'user' | 'ai'
  content: string
  created_at: string
}

export const listChatSessions = () =>
  request<{ sessions: ChatSession[] | null }>('GET', '/api/ai/sessions').then((v) => v.sessions ?? [])

/** With an empty title the newest session without messages is handed back. */
export const createChatSession = (title = '') => request<ChatSession>('POST', '/api/ai/sessions', { json: { title } })

export const renameChatSession = (id: number, title: string) =>
  request<{ ok: boolean }>('PUT', `/api/ai/sessions/${id}`, { json: { title } })

export const deleteChatSession = (id: number) => request<{ ok: boolean }>('DELETE', `/api/ai/sessions/${id}`)

export const listChatMessages = (id: number) =>
  request<{ messages: ChatMessage[] | null }>('GET', `/api/ai/sessions/${id}/messages`).then((v) => v.messages ?? [])

export const appendChatMessage = (id: number, role: 'user' | 'ai', content: string) =>
  request<{ id: number }>('POST', `/api/ai/sessions/${id}/messages`, { json: { role, content } }).then((v) => v.id)

export const updateChatMessage = (sessionID: number, messageID: number, content: string) =>
  request<{ ok: boolean }>('PUT', `/api/ai/sessions/${sessionID}/messages/${messageID}`, { json: { content } })

// ---- assistance ----

export interface HistoryMessage {
  role: 'user' | 'assistant'
  content: string
}

export interface AssistRequest {
  server_id: number
  prompt: string
  history: HistoryMessage[]
  reasoning_effort: string
  model_id: number
}

export interface AssistHandlers {
  onContent: (text: string) => void
  onReasoning: (text: string) => void
}

/**
 * Streams an answer: content and reasoning pieces as they come; resolves with
 * the final answer, rejects with the provider's error text.
 */
export async function assistStream(body: AssistRequest, h: AssistHandlers, signal?: AbortSignal): Promise<string> {
  let final: string | null = null
  let failure: string | null = null
  await stream(
    'POST',
    '/api/ai/assist/stream',
    (e: SSEEvent) => {
      const data = parse(e.data)
      if (e.event === 'content') h.onContent(str(data?.text))
      else if (e.event === 'reasoning') h.onReasoning(str(data?.text))
      else if (e.event === 'done') final = str(data?.content)
      else if (e.event === 'error') failure = str(data?.message)
    },
    { json: body, signal },
  )
  if (failure !== null) throw new Error(`AI 调用失败: ${failure}`)
  if (final === null) throw new Error('回答中断，请重试')
  return final
}

// ---- agent runs ----

export interface AgentStep {
  index: number
  name: string
  command: string
  description: string
  output: string
  output_truncated?: boolean
  requires_approval: boolean
  dangerous: boolean
  status: 'pending' | 'running' | 'done' | 'error' | 'rejected' | 'interrupted'
  error: string
}

export interface AgentQuestion {
  id: string
  text: string
  options: string[] | null
}

export interface AgentInteraction {
  question: string
  answer: string
}

export interface AgentSnapshot {
  status: string
  steps: AgentStep[]
  text: string
  reasoning: string
  answer: string
  message: string
  question: AgentQuestion | null
  decision_id: string
  approval_index: number
  interactions: AgentInteraction[]
}

export interface AgentEvent {
  kind: string
  sequence: number
  decision_id?: string
  question?: AgentQuestion
  state?: AgentSnapshot
  run_id: string
  text: string
  index: number
  step: AgentStep
  answer: string
  steps: AgentStep[] | null
  message: string
}

export type ApprovalMode = 'request' | 'auto'

export interface AgentRunRequest {
  server_id: number
  prompt: string
  history: HistoryMessage[]
  reasoning_effort: string
  model_id: number
  approval_mode: ApprovalMode
}

function agentEvents(onEvent: (e: AgentEvent) => void) {
  return (e: SSEEvent) => {
    const data = parse(e.data)
    if (data && typeof data.kind === 'string') onEvent(data as unknown as AgentEvent)
  }
}

/** Starts a run and follows its events until the stream ends. */
export const startAgentRun = (body: AgentRunRequest, onEvent: (e: AgentEvent) => void, signal?: AbortSignal) =>
  stream('POST', '/api/ai/agent/run', agentEvents(onEvent), { json: body, signal })

/** Follows a run again (after a reload): its snapshot first, then its events. */
export const followAgentRun = (runID: string, onEvent: (e: AgentEvent) => void, signal?: AbortSignal) =>
  stream('GET', `/api/ai/agent/run/${encodeURIComponent(runID)}/stream`, agentEvents(onEvent), { signal })

export type AgentAction = 'approve' | 'reject' | 'stop' | 'answer'

export const decideAgentRun = (runID: string, action: AgentAction, decisionID = '', answer = '') =>
  request<{ ok: boolean }>('POST', '/api/ai/agent/decide', {
    json: { run_id: runID, action, decision_id: decisionID, answer },
  })

function parse(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text)
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : null
  } catch {
    return null
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')
