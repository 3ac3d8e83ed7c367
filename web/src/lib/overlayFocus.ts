// Keyboard and focus rules shared by every dialog, drawer and message box of
// the interface (Element Plus overlays, each inside an ".el-overlay").

const OVERLAY = '.el-overlay'
// Pop-up menus and select lists live outside the overlays; focus moving into
// them says nothing about where the user works.
const POPPER = '.el-popper'

/**
 * Lets Esc close the dialog whose closed select has the focus. A select keeps
 * every Esc to itself (it stops the key even with its list shut), so such a
 * key is handed on to the overlays' own Esc handling, which listens on the
 * document. A select whose list is open, or that holds typed filter text,
 * still takes the first Esc for itself.
 */
export function passEscapeThroughClosedSelects(doc: Document): () => void {
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key !== 'Escape' || ev.isComposing || !(ev.target instanceof HTMLInputElement)) return
    const input = ev.target
    if (!input.closest('.el-select') || !input.closest(OVERLAY)) return
    if (input.getAttribute('aria-expanded') === 'true' || input.value !== '') return
    ev.stopPropagation()
    doc.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape' }))
  }
  doc.addEventListener('keydown', onKey, true)
  return () => doc.removeEventListener('keydown', onKey, true)
}

/**
 * Gives the focus back to the terminal that had it once an overlay closes.
 * An overlay hands the focus back to what opened it (a button of the top bar,
 * say), or drops it on the page, and keystrokes then go nowhere. The terminal
 * counts as having the focus from when it took it until the user moves to
 * another control outside the overlays; a click on a button (which opens most
 * overlays) does not count as moving away.
 *
 * `isTerminal` tells whether an element belongs to a terminal; `focusTerminal`
 * focuses the active one. Answers the function that removes the listeners.
 */
export function returnFocusToTerminal(doc: Document, isTerminal: (el: Element) => boolean, focusTerminal: () => void): () => void {
  let terminalHadFocus = false
  let pending = 0

  const inOverlay = (el: Element | null) => !!el?.closest(`${OVERLAY}, ${POPPER}`)
  // An overlay on the screen that is not on its way out (its leave transition runs).
  const overlayOpen = () =>
    [...doc.querySelectorAll<HTMLElement>(OVERLAY)].some((o) => o.getClientRects().length > 0 && !o.closest('[class*="-leave-active"]'))

  // Runs once the overlay's own hand-back is done. While an overlay is still
  // open (on its way out, or waiting for a save with its focused button
  // disabled) it looks again a little later.
  const giveBack = () => {
    if (pending) clearTimeout(pending)
    pending = window.setTimeout(() => {
      pending = 0
      const active = doc.activeElement
      if (!terminalHadFocus || inOverlay(active) || (active && isTerminal(active))) return
      if (active && active !== doc.body && !(active instanceof HTMLButtonElement)) return
      if (overlayOpen()) return giveBack()
      focusTerminal()
    }, 50)
  }

  const onFocusIn = (ev: FocusEvent) => {
    const el = ev.target instanceof Element ? ev.target : null
    if (!el || inOverlay(el)) return
    if (isTerminal(el)) {
      terminalHadFocus = true
      return
    }
    const from = ev.relatedTarget instanceof Element ? ev.relatedTarget : null
    if (el instanceof HTMLButtonElement) {
      if (from && inOverlay(from)) giveBack()
      return
    }
    terminalHadFocus = false
  }
  // Focus that leaves an overlay for nowhere (the overlay was taken away).
  const onFocusOut = (ev: FocusEvent) => {
    const el = ev.target instanceof Element ? ev.target : null
    if (el && el.closest(OVERLAY) && ev.relatedTarget === null) giveBack()
  }

  // The end of an overlay's closing animation: the browser may have dropped
  // the focus on the page without any focus event (a focused button that was
  // disabled while a save ran, say).
  const onAnimationEnd = (ev: Event) => {
    if (ev.target instanceof Element && ev.target.closest(OVERLAY)) giveBack()
  }

  const listeners: [string, (ev: never) => void][] = [
    ['focusin', onFocusIn],
    ['focusout', onFocusOut],
    ['animationend', onAnimationEnd],
    ['transitionend', onAnimationEnd],
  ]
  for (const [type, fn] of listeners) doc.addEventListener(type, fn as EventListener, true)
  return () => {
    if (pending) clearTimeout(pending)
    for (const [type, fn] of listeners) doc.removeEventListener(type, fn as EventListener, true)
  }
}
