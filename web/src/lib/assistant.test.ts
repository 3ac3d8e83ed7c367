import { describe, expect, it } from 'vitest'
import type { AgentEvent, AgentStep } from '../api/ai'
import { applyAgentEvent, decodeMessage, emptyAgentView, encodeMessage, historyRounds, historyWithin, titleFrom } from './assistant'

const step = (index: number, status: AgentStep['status'], output = ''): AgentStep => ({
  index,
  name: 'run_command',
  command: 'ls',
  description: '',
  output,
  requires_approval: false,
  dangerous: false,
  status,
  error: '',
})

function ev(kind: string, sequence: number, extra: Partial<AgentEvent> = {}): AgentEvent {
  return { kind, sequence, run_id: 'run-1', text: '', index: 0, step: step(0, 'pending'), answer: '', steps: null, message: '', ...extra }
}

describe('historyWithin', () => {
  it('keeps the newest rounds, oldest first, and skips unanswered turns', () => {
    const turns = [
      { question: 'q1', answer: 'a1' },
      { question: 'q2', answer: '' },
      { question: 'q3', answer: 'a3' },
      { question: 'q4', answer: 'a4' },
    ]
    expect(historyWithin(turns, 2)).toEqual([
      { role: 'user', content: 'q3' },
      { role: 'assistant', content: 'a3' },
      { role: 'user', content: 'q4' },
      { role: 'assistant', content: 'a4' },
    ])
    expect(historyWithin(turns, 10).length).toBe(6)
  })

  it('stops at the first pair that does not fit the byte budget', () => {
    const big = '汉'.repeat(42000) // 126000 bytes
    const turns = [
      { question: 'old', answer: 'x' },
      { question: big, answer: big }, // 252000 bytes: over the budget
      { question: 'new', answer: 'y' },
    ]
    const h = historyWithin(turns, 10, 240 * 1024)
    expect(h.map((m) => m.content)).toEqual(['new', 'y'])
  })

  it('reads the rounds setting', () => {
    expect(historyRounds('5')).toBe(5)
    expect(historyRounds('')).toBe(10)
    expect(historyRounds('51')).toBe(10)
  })
})

describe('stored messages', () => {
  it('round-trips and reads foreign text as plain', () => {
    expect(decodeMessage(encodeMessage({ text: 'a', reasoning: 'r' }))).toEqual({ text: 'a', reasoning: 'r', error: undefined })
    expect(decodeMessage('plain')).toEqual({ text: 'plain' })
    expect(decodeMessage('{"x":1}')).toEqual({ text: '{"x":1}' })
  })
  it('titles from the first 20 characters', () => {
    expect(titleFrom('  为什么磁盘   满了  ')).toBe('为什么磁盘 满了')
    expect(titleFrom('a'.repeat(30))).toBe('a'.repeat(20))
  })
})

describe('applyAgentEvent', () => {
  it('applies each event once, by sequence', () => {
    let v = emptyAgentView()
    v = applyAgentEvent(v, ev('snapshot', 0, { state: { status: 'running', steps: [], text: '', reasoning: '', answer: '', message: '', question: null, decision_id: '', approval_index: 0, interactions: [] } }))
    v = applyAgentEvent(v, ev('run_start', 1))
    v = applyAgentEvent(v, ev('content', 2, { text: 'he' }))
    v = applyAgentEvent(v, ev('content', 2, { text: 'he' })) // a repeat
    v = applyAgentEvent(v, ev('content', 3, { text: 'llo' }))
    expect(v.text).toBe('hello')
    expect(v.lastSeq).toBe(3)
  })

  it('takes a re-attach snapshot and then only later events', () => {
    let v = emptyAgentView()
    v = applyAgentEvent(v, ev('run_start', 1))
    v = applyAgentEvent(v, ev('step_start', 2, { index: 1, step: step(1, 'pending') }))
    v = applyAgentEvent(v, ev('approval_request', 3, { decision_id: 'd1', index: 1, step: { ...step(1, 'pending'), requires_approval: true } }))
    expect(v.status).toBe('awaiting_approval')
    expect(v.decisionID).toBe('d1')
    // Reload: the snapshot at sequence 3, then the events after it; a stale
    // older snapshot does not take the view back.
    const snap = { status: 'awaiting_approval', steps: [step(1, 'pending')], text: '', reasoning: '', answer: '', message: '', question: null, decision_id: 'd1', approval_index: 1, interactions: [] }
    v = applyAgentEvent(v, ev('snapshot', 3, { state: snap }))
    v = applyAgentEvent(v, ev('snapshot', 1, { state: { ...snap, status: 'running' } }))
    expect(v.status).toBe('awaiting_approval')
    v = applyAgentEvent(v, ev('decision_resolved', 4, { decision_id: 'd1' }))
    v = applyAgentEvent(v, ev('step_status', 5, { index: 1, step: step(1, 'running') }))
    v = applyAgentEvent(v, ev('step_output', 6, { index: 1, step: step(1, 'done', 'out') }))
    v = applyAgentEvent(v, ev('step_output', 5, { index: 1, step: step(1, 'running') })) // a repeat
    expect(v.steps).toHaveLength(1)
    expect(v.steps[0].output).toBe('out')
    v = applyAgentEvent(v, ev('done', 7, { answer: '完成', steps: [step(1, 'done', 'out')] }))
    expect(v.finished).toBe(true)
    expect(v.status).toBe('done')
    expect(v.answer).toBe('完成')
  })

  it('shows a refused start', () => {
    const v = applyAgentEvent(emptyAgentView(), ev('error', 0, { run_id: '', message: '已有其他任务在执行，请稍后再试' }))
    expect(v.finished).toBe(true)
    expect(v.message).toBe('已有其他任务在执行，请稍后再试')
  })

  it('records questions and answers', () => {
    let v = applyAgentEvent(emptyAgentView(), ev('question', 1, { decision_id: 'q1', question: { id: 'q1', text: '哪个？', options: ['a'] } }))
    expect(v.status).toBe('awaiting_user')
    expect(v.question?.text).toBe('哪个？')
    v = applyAgentEvent(v, ev('decision_resolved', 2))
    v = applyAgentEvent(v, ev('user_answer', 3, { question: { id: 'q1', text: '哪个？', options: null }, text: 'a' }))
    expect(v.question).toBeNull()
    expect(v.interactions).toEqual([{ question: '哪个？', answer: 'a' }])
  })
})
