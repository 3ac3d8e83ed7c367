// Pure logic of the assistant panel: which earlier exchanges go with a
// question, how a stored chat message reads, and how an agent run's events
// fold into what the panel shows (each event once, by its sequence number).
import type { AgentEvent, AgentInteraction, AgentQuestion, AgentSnapshot, AgentStep, HistoryMessage } from '../api/ai'

/** The most history sent with one question, in UTF-8 bytes. */
export const HISTORY_BUDGET = 240 * 1024
/** Rounds sent when the setting is empty. */
export const DEFAULT_HISTORY_ROUNDS = 10

const encoder = new TextEncoder()
const bytes = (s: string) => encoder.encode(s).length

export interface ChatTurn {
  question: string
  answer: string
}

/**
 * The last `rounds` question-and-answer pairs, oldest first, as far as they
 * fit in `budget` bytes: pairs are taken from the newest back and the first
 * that does not fit ends the walk. Unanswered turns are left out.
 */
export function historyWithin(turns: ChatTurn[], rounds: number, budget = HISTORY_BUDGET): HistoryMessage[] {
  const out: HistoryMessage[] = []
  let used = 0
  let taken = 0
  for (let i = turns.length - 1; i >= 0 && taken < rounds; i--) {
    const t = turns[i]
    if (!t.question.trim() || !t.answer.trim()) continue
    const size = bytes(t.question) + bytes(t.answer)
    if (used + size > budget) break
    used += size
    taken++
    out.unshift({ role: 'user', content: t.question }, { role: 'assistant', content: t.answer })
  }
  return out
}

/** The configured number of rounds: 1..50, else the default. */
export function historyRounds(setting: string | undefined): number {
  const n = Number(setting)
  return Number.isInteger(n) && n >= 1 && n <= 50 ? n : DEFAULT_HISTORY_ROUNDS
}

/** What a stored chat message holds: the text, and for answers the reasoning. */
export interface StoredMessage {
  text: string
  reasoning?: string
  error?: string
}

export function encodeMessage(m: StoredMessage): string {
  return JSON.stringify(m)
}

/** Reads a stored message; text that is not ours is shown as it is. */
export function decodeMessage(content: string): StoredMessage {
  try {
    const v: unknown = JSON.parse(content)
    if (v && typeof v === 'object' && typeof (v as StoredMessage).text === 'string') {
      const m = v as StoredMessage
      return { text: m.text, reasoning: typeof m.reasoning === 'string' ? m.reasoning : undefined, error: m.error }
    }
  } catch {
    // plain text
  }
  return { text: content }
}

/** A title from the first question: its first 20 characters. */
export function titleFrom(question: string): string {
  return Array.from(question.trim().replace(/\s+/g, ' ')).slice(0, 20).join('')
}

// ---- agent runs ----

export interface AgentView {
  runID: string
  /** The last sequence number applied; later events with a number at or below it are repeats. */
  lastSeq: number
  status: string
  steps: AgentStep[]
  text: string
  reasoning: string
  answer: string
  message: string
  question: AgentQuestion | null
  decisionID: string
  approvalIndex: number
  interactions: AgentInteraction[]
  /** A final event arrived (done, error or aborted). */
  finished: boolean
}

export function emptyAgentView(): AgentView {
  return {
    runID: '',
    lastSeq: 0,
    status: '',
    steps: [],
    text: '',
    reasoning: '',
    answer: '',
    message: '',
    question: null,
    decisionID: '',
    approvalIndex: 0,
    interactions: [],
    finished: false,
  }
}

const FINAL = new Set(['done', 'error', 'aborted'])
const FINAL_STATUS = new Set(['done', 'failed', 'aborted'])

function fromSnapshot(v: AgentView, runID: string, seq: number, s: AgentSnapshot): AgentView {
  return {
    runID: runID || v.runID,
    lastSeq: seq,
    status: s.status,
    steps: s.steps ?? [],
    text: s.text,
    reasoning: s.reasoning,
    answer: s.answer,
    message: s.message,
    question: s.question,
    decisionID: s.decision_id,
    approvalIndex: s.approval_index,
    interactions: s.interactions ?? [],
    finished: FINAL_STATUS.has(s.status),
  }
}

function putStep(steps: AgentStep[], step: AgentStep): AgentStep[] {
  const i = steps.findIndex((s) => s.index === step.index)
  if (i < 0) return [...steps, step]
  const next = steps.slice()
  next[i] = step
  return next
}

/**
 * Folds one event into the view and answers the new view. A snapshot
 * replaces everything (it is what the server knows at its sequence number);
 * any other event whose sequence is not above the last applied one is a
 * repeat and changes nothing. A start refused by the server arrives as an
 * "error" event without a sequence.
 */
export function applyAgentEvent(v: AgentView, e: AgentEvent): AgentView {
  if (e.kind === 'snapshot') {
    if (!e.state) return v
    // An older snapshot than what is shown (a late answer of an earlier
    // stream) must not take the view back.
    if (v.runID === e.run_id && e.sequence < v.lastSeq) return v
    return fromSnapshot(v, e.run_id, e.sequence, e.state)
  }
  if (e.sequence === 0 && e.kind === 'error') {
    return { ...v, status: 'failed', message: e.message, finished: true }
  }
  if (e.sequence <= v.lastSeq) return v
  const n: AgentView = { ...v, runID: e.run_id || v.runID, lastSeq: e.sequence }
  switch (e.kind) {
    case 'run_start':
      n.status = 'running'
      break
    case 'content':
      n.text = v.text + e.text
      break
    case 'reasoning':
      n.reasoning = v.reasoning + e.text
      break
    case 'step_start':
    case 'step_status':
    case 'step_output':
      n.steps = putStep(v.steps, e.step)
      break
    case 'approval_request':
      n.status = 'awaiting_approval'
      n.decisionID = e.decision_id ?? ''
      n.approvalIndex = e.index
      n.steps = putStep(v.steps, e.step)
      break
    case 'question':
      n.status = 'awaiting_user'
      n.question = e.question ?? null
      n.decisionID = e.question?.id ?? e.decision_id ?? ''
      break
    case 'decision_resolved':
      n.status = 'running'
      n.question = null
      n.decisionID = ''
      n.approvalIndex = 0
      break
    case 'user_answer':
      n.interactions = [...v.interactions, { question: e.question?.text ?? '', answer: e.text }]
      break
    default:
      if (FINAL.has(e.kind)) {
        n.status = e.kind === 'done' ? 'done' : e.kind === 'error' ? 'failed' : 'aborted'
        n.answer = e.answer
        n.message = e.message
        n.question = null
        n.decisionID = ''
        n.approvalIndex = 0
        if (e.steps) n.steps = e.steps
        n.finished = true
      }
  }
  return n
}

export const STATUS_TEXT: Record<string, string> = {
  running: '执行中',
  awaiting_approval: '等待批准',
  awaiting_user: '等待回答',
  done: '已完成',
  failed: '失败',
  aborted: '已停止',
}

export const STEP_STATUS_TEXT: Record<AgentStep['status'], string> = {
  pending: '待执行',
  running: '执行中',
  done: '完成',
  error: '出错',
  rejected: '已拒绝',
  interrupted: '已中断',
}

/** The reasoning efforts' names as the interface shows them (the values sent stay as they are). */
export const REASONING_TEXT: Record<string, string> = {
  low: '低',
  medium: '中',
  high: '高',
  max: '最高',
}
