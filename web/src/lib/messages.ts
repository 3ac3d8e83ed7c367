// The messages the page shows, in one stack (MessageStack.vue shows it).
//
// A message that tells a failure or a caveat lasts until the user closes it:
// it often says what to do instead, and that has to be read, and perhaps
// copied, at the user's pace. A plain success or notice goes by itself after
// a few seconds. The same text again is counted on the message already shown
// rather than shown twice. So that they cannot grow without end, at most
// MAX_LASTING lasting messages are kept; a newer one then drops the oldest.
import { reactive, ref } from 'vue'

export type MessageKind = 'success' | 'info' | 'warning' | 'error'

export interface ShownMessage {
  id: number
  kind: MessageKind
  text: string
  /** Words shown folded under "详情" (a host's own output, say); '' for none. */
  detail: string
  /** A tool's own words on the failure, shown on lines of their own under the text; '' for none. */
  words: string
  /** How many times it came: the same text again counts here. */
  count: number
  /** It stays until it is closed; otherwise it goes by itself. */
  lasting: boolean
}

export interface MessageInput {
  kind: MessageKind
  text: string
  detail?: string
  words?: string
  lasting?: boolean
  /** The same kind and text already shown counts this one instead of showing it again. */
  grouped?: boolean
}

export const MAX_LASTING = 10
/** How long a message that goes by itself is shown, from its last repeat. */
export const PASSING_MS = 3000

/** The messages shown, oldest first. */
export const shownMessages: ShownMessage[] = reactive([])

/**
 * The height, in CSS pixels and with a gap under it, that the shown messages
 * take below a row marked data-messages-below (the workspace's terminal
 * tabs); 0 while none show there. A terminal under that row gives up as
 * much at its top, so that the messages cover none of its lines: its prompt
 * and the line being typed stay in sight wherever the cursor is.
 */
export const messageRoom = ref(0)

let lastID = 0
// Each passing message's timer, by id: restarted by a repeat, held while the pointer is on it.
const timers = new Map<number, ReturnType<typeof setTimeout>>()

function startTimer(m: ShownMessage) {
  stopTimer(m.id)
  if (!m.lasting) timers.set(m.id, setTimeout(() => closeMessage(m.id), PASSING_MS))
}

function stopTimer(id: number) {
  clearTimeout(timers.get(id))
  timers.delete(id)
}

/** Shows a message (or counts it on the same one shown); answers its id. */
export function showMessage(input: MessageInput): number {
  const lasting = input.lasting ?? false
  const detail = input.detail ?? ''
  const words = input.words ?? ''
  if (input.grouped) {
    const same = shownMessages.find(
      (m) => m.kind === input.kind && m.text === input.text && m.detail === detail && m.words === words && m.lasting === lasting,
    )
    if (same) {
      same.count++
      startTimer(same)
      return same.id
    }
  }
  const m: ShownMessage = { id: ++lastID, kind: input.kind, text: input.text, detail, words, count: 1, lasting }
  shownMessages.push(m)
  startTimer(m)
  const kept = shownMessages.filter((s) => s.lasting)
  for (const old of kept.slice(0, Math.max(0, kept.length - MAX_LASTING))) closeMessage(old.id)
  return m.id
}

export function closeMessage(id: number): void {
  stopTimer(id)
  const i = shownMessages.findIndex((m) => m.id === id)
  if (i >= 0) shownMessages.splice(i, 1)
}

/** Closes every message, lasting or not. */
export function closeAllMessages(): void {
  for (const id of timers.keys()) stopTimer(id)
  shownMessages.splice(0)
}

/** The pointer rests on a message: one that goes by itself waits while it is read. */
export function holdMessage(id: number): void {
  stopTimer(id)
}

/** The pointer left it: it goes by itself again, after the full time. */
export function releaseMessage(id: number): void {
  const m = shownMessages.find((s) => s.id === id)
  if (m) startTimer(m)
}
