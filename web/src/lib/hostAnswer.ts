// What a host's answer to a change says besides "done". A change can go
// through with a caveat the user must read (a ban taken by a firewall that
// is switched off, say): the answer then carries "warning", shown until the
// user closes it; or the host words its own outcome in "message", shown in
// place of the page's. Either text is shown as the console sent it.
import { ElMessage } from 'element-plus'
import { showSuccess } from '../api/notify'

export interface AnswerNote {
  kind: 'warning' | 'success'
  text: string
}

const textOf = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

/** The note an answer carries: its warning first, else its message; null when it has neither. */
export function answerNote(answer: unknown): AnswerNote | null {
  if (!answer || typeof answer !== 'object') return null
  const a = answer as Record<string, unknown>
  const warning = textOf(a.warning)
  if (warning) return { kind: 'warning', text: warning }
  const message = textOf(a.message)
  return message ? { kind: 'success', text: message } : null
}

/** The address a ban's answer names ("ip"), '' when it names none. */
export function answerAddress(answer: unknown): string {
  return answer && typeof answer === 'object' ? textOf((answer as Record<string, unknown>).ip) : ''
}

/** Shows what a change's answer says, or `done` when it says nothing more. */
export function showAnswer(answer: unknown, done: string): void {
  const note = answerNote(answer)
  if (!note) return showSuccess(done)
  if (note.kind === 'success') return showSuccess(note.text)
  ElMessage({ type: 'warning', message: note.text, showClose: true, duration: 0, grouping: true })
}
