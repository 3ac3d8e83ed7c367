// Keyboard rules every dialog and drawer of the interface follows, whoever
// wrote it: it opens with the cursor in its first field, and Esc drops what
// was typed into it only after asking. Installed once for the document
// (main.ts); no dialog does anything for it.
//
// Element Plus opens and closes each dialog, drawer and message box through a
// focus trap, which tells its container with the events below (they do not
// bubble, so they are heard in the capture phase). Its Esc handling listens on
// the document; ours is registered before it and can hold a key back.

const TRAPPED = 'focus-trap.focus-after-trapped'
const RELEASED = 'focus-trap.focus-after-released'
// What the rules apply to. Message boxes (confirmations, short prompts) are
// left as Element makes them: they focus their own input or their safe button.
const DIALOG = '.el-dialog, .el-drawer'
const NOT_TYPED = new Set(['hidden', 'checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'range', 'color', 'image'])
// How long an opening dialog may take to show its first field (one that reads
// its values first, under a loading mask) before it keeps the focus Element
// gave it.
const FIRST_FIELD_WAIT_MS = 5000

type Field = HTMLInputElement | HTMLTextAreaElement

/** A box the user types text into: a text-like input or a textarea, enabled and writable. */
function isTypingField(el: Element): el is Field {
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly
  if (!(el instanceof HTMLInputElement)) return false
  return !NOT_TYPED.has(el.type) && !el.disabled && !el.readOnly
}

/**
 * Filter boxes hold nothing worth keeping: the interface's own search boxes
 * say "搜索…", or are of type search; neither do boxes marked
 * data-view-setting, which only say how much of something to show (a log's
 * line count). A code editor's own inputs (its search panel) belong to the
 * editor, whose dialog guards its text itself.
 */
function isKeptField(el: Field): boolean {
  if (el.closest('.cm-editor, [data-view-setting]')) return false
  if (el instanceof HTMLInputElement && el.type === 'search') return false
  const hint = el.getAttribute('placeholder') || el.getAttribute('aria-label') || ''
  return !hint.startsWith('搜索')
}

const shown = (el: Element) => el.getClientRects().length > 0

// A field under a loading mask is about to be filled in by the dialog: what
// the user typed there now would be overwritten.
function underLoadingMask(el: Element, container: Element): boolean {
  for (let a = el.parentElement; a && a !== container.parentElement; a = a.parentElement) {
    const mask = a.querySelector(':scope > .el-loading-mask')
    if (mask && shown(mask)) return true
  }
  return false
}

/** The first field of a dialog a user would type into; null while it has none (or it is still loading). */
export function firstField(container: Element): HTMLElement | null {
  for (const el of container.querySelectorAll<HTMLElement>('input, textarea, [contenteditable="true"]')) {
    if (el.closest('.el-dialog__header, .el-drawer__header')) continue
    if (!shown(el)) continue
    if (!el.isContentEditable && !isTypingField(el)) continue
    return underLoadingMask(el, container) ? null : el
  }
  return null
}

export interface DialogKeysOptions {
  /** Asks whether typed input may be dropped; true lets the dialog close. */
  confirmDiscard: () => Promise<boolean>
}

interface Installed {
  /** The dialogs' typed fields, each with its value from before the first key. */
  typed: WeakMap<Element, Map<Field, string>>
  /** Where the focus was last inside each dialog. */
  lastFocus: WeakMap<Element, HTMLElement>
  /** The open traps (dialogs, drawers, message boxes), the newest last. */
  open: Element[]
}

let installed: Installed | null = null

/**
 * The texts a request's JSON body carries as values of their own: every
 * string, and every number as JSON writes it (a port typed as "22" goes as
 * 22). Keys, and texts that are only part of a longer value, are not among
 * them.
 */
export function sentValues(body: string): Set<string> {
  const out = new Set<string>()
  const walk = (v: unknown) => {
    if (typeof v === 'string') out.add(v)
    else if (typeof v === 'number') out.add(JSON.stringify(v))
    else if (Array.isArray(v)) v.forEach(walk)
    else if (v && typeof v === 'object') Object.values(v).forEach(walk)
  }
  try {
    walk(JSON.parse(body))
  } catch {
    // not JSON: it carries no field's value
  }
  return out
}

/** Whether a field's text went in as one of those values, as typed or trimmed (as forms send it). */
export function carriesValue(values: Set<string>, text: string): boolean {
  const trimmed = text.trim()
  return trimmed !== '' && (values.has(text) || values.has(trimmed))
}

/**
 * A request with this JSON body is going out. Answers the function to call
 * once it went through (answered with success): then each typed value it
 * carried, as the field held it when the request left, has been used (saved,
 * run) and no longer counts as something Esc would drop. Only those fields,
 * and only with that value: a dialog's side action (creating a group from
 * within a server's form, say) leaves the rest of what was typed guarded, a
 * request that fails leaves it all guarded, and so does one that merely
 * holds the same characters inside a longer text (a path, an upload's id).
 */
export function typedInputSending(body: string): () => void {
  if (!installed) return () => {}
  const values = sentValues(body)
  const carried: Array<{ typed: Map<Field, string>; field: Field; value: string }> = []
  for (const c of installed.open) {
    const typed = installed.typed.get(c)
    if (!typed) continue
    for (const field of typed.keys()) {
      if (carriesValue(values, field.value)) carried.push({ typed, field, value: field.value })
    }
  }
  return () => {
    // A dialog whose typed text was dropped or that closed meanwhile has a
    // new record, or none: nothing of it is marked.
    for (const { typed, field, value } of carried) if (typed.has(field)) typed.set(field, value)
  }
}

/** Installs the rules on the document; answers the function that removes them. */
export function installDialogKeys(doc: Document, opts: DialogKeysOptions): () => void {
  const state: Installed = { typed: new WeakMap(), lastFocus: new WeakMap(), open: [] }
  installed = state
  let asking = false
  // The Esc sent on after the user agreed; it must reach Element's handler.
  let passing: Event | null = null

  // The newest trap still on the screen. One whose release went unheard
  // (taken out of the page first) or that stays in the page hidden is passed
  // over, so that it never stands in front of the dialog below it.
  const top = () => {
    state.open = state.open.filter((c) => c.isConnected)
    return [...state.open].reverse().find(shown) ?? null
  }

  const holdsTyped = (container: Element) => {
    for (const [field, before] of state.typed.get(container) ?? []) {
      if (field.isConnected && container.contains(field) && field.value !== before) return true
    }
    return false
  }

  // The cursor goes into the first field, unless the dialog itself has put
  // it on one of its own controls by then. Focus still outside (on the menu
  // item that opened the dialog, say) or on the dialog's frame is Element's
  // placeholder.
  const focusFirstField = (container: Element) => {
    const until = Date.now() + FIRST_FIELD_WAIT_MS
    const step = () => {
      if (!container.isConnected || top() !== container) return
      const active = doc.activeElement
      const chosen = !!active && active !== container && container.contains(active) && !active.matches('.el-drawer__sr-focus')
      if (chosen) return
      const field = firstField(container)
      field?.focus()
      if (field && doc.activeElement === field) return
      if (Date.now() < until) requestAnimationFrame(step)
    }
    requestAnimationFrame(step)
  }

  const onTrapped = (ev: Event) => {
    const c = ev.target
    if (!(c instanceof Element)) return
    state.open = state.open.filter((x) => x !== c)
    state.open.push(c)
    if (!c.matches(DIALOG)) return
    state.typed.set(c, new Map())
    state.lastFocus.delete(c)
    focusFirstField(c)
  }

  // A menu that opened the dialog (a row's "more" menu) closes after it and
  // hands the focus back to its button, behind the dialog, where keys would
  // act on the page. Once the dialog is the top trap again the focus goes back
  // where it was in it.
  const keepFocusIn = (container: Element) => {
    requestAnimationFrame(() => {
      if (!container.isConnected || top() !== container || container.contains(doc.activeElement)) return
      const last = state.lastFocus.get(container)
      const target = last && last.isConnected && container.contains(last) && shown(last) ? last : firstField(container)
      ;(target ?? (container as HTMLElement)).focus()
    })
  }

  // A trap that closes beneath a newer one hands the focus back to what had
  // it before that trap opened: a row's menu, closing a moment after the
  // dialog it opened took the focus, gives it to the menu's button behind the
  // dialog, and whatever is typed in between (a mode, a name) goes there
  // instead of into the field. The newer trap keeps the focus.
  const onReleased = (ev: Event) => {
    const c = ev.target
    const newest = top()
    if (c instanceof Element && newest && newest !== c && !c.contains(newest)) ev.preventDefault()
    state.open = state.open.filter((x) => x !== c && x.isConnected)
    const now = top()
    if (now && now.matches(DIALOG)) keepFocusIn(now)
  }

  const onFocusIn = (ev: FocusEvent) => {
    const el = ev.target
    if (!(el instanceof HTMLElement)) return
    const c = el.closest(DIALOG)
    if (c && c !== el && state.open.includes(c)) state.lastFocus.set(c, el)
  }

  // Typing (keys, paste, dictation) starts with beforeinput, while the field
  // still holds what it had.
  const onBeforeInput = (ev: Event) => {
    if (!ev.isTrusted) return
    const el = ev.target
    if (!(el instanceof Element) || !isTypingField(el) || !isKeptField(el)) return
    const c = el.closest(DIALOG)
    const typed = c && state.typed.get(c)
    if (typed && !typed.has(el)) typed.set(el, el.value)
  }

  // After the question's box is gone and its focus layer released, the
  // dialog is the top trap again and Element's Esc handling listens to it.
  const sendEscapeTo = (container: Element) => {
    const until = Date.now() + FIRST_FIELD_WAIT_MS
    const step = () => {
      if (!container.isConnected) return
      if (top() !== container) {
        if (Date.now() < until) requestAnimationFrame(step)
        return
      }
      requestAnimationFrame(() => {
        const key = new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true })
        passing = key
        doc.dispatchEvent(key)
        passing = null
      })
    }
    requestAnimationFrame(step)
  }

  const onKeyDown = async (ev: KeyboardEvent) => {
    if (ev.key !== 'Escape' || ev.isComposing || ev === passing) return
    const c = top()
    if (!c || !c.matches(DIALOG) || !holdsTyped(c)) return
    ev.stopImmediatePropagation()
    ev.preventDefault()
    if (asking) return
    asking = true
    let drop = false
    try {
      drop = await opts.confirmDiscard()
    } finally {
      asking = false
    }
    if (!drop) return
    state.typed.get(c)?.clear()
    sendEscapeTo(c)
  }

  doc.addEventListener(TRAPPED, onTrapped, true)
  doc.addEventListener(RELEASED, onReleased, true)
  doc.addEventListener('beforeinput', onBeforeInput, true)
  doc.addEventListener('focusin', onFocusIn, true)
  doc.addEventListener('keydown', onKeyDown)
  return () => {
    doc.removeEventListener('focusin', onFocusIn, true)
    doc.removeEventListener(TRAPPED, onTrapped, true)
    doc.removeEventListener(RELEASED, onReleased, true)
    doc.removeEventListener('beforeinput', onBeforeInput, true)
    doc.removeEventListener('keydown', onKeyDown)
    if (installed === state) installed = null
  }
}
