// The xterm.js view every terminal of the console uses (the terminal tabs and
// the container shells): a terminal drawn with the terminal preferences,
// WebGL where the browser has it (the DOM renderer otherwise) at the screen's
// pixel ratio, fitted to its pane on every resize and change of that ratio,
// optionally with the clipboard keys, on a terminal socket that carries what
// is typed, the size and the output. What the socket's end means (a shell that
// ended, a drop) stays with the caller.
import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import { Terminal, type ITerminalOptions, type ITheme } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { WebglAddon } from '@xterm/addon-webgl'
import '@xterm/xterm/css/xterm.css'
import { TerminalSocket, type TerminalSize } from './terminalProtocol'
import { TERMINAL_THEMES, type TerminalPrefs } from './terminalPrefs'

/** The colours of a terminal theme by name (the default dark one for an unknown name). */
export function terminalTheme(name: string): ITheme {
  const { label: _label, ...colors } = TERMINAL_THEMES[name] ?? TERMINAL_THEMES['default-dark']
  return colors
}

/** The terminal options the preferences give; `transparent` leaves the background to what lies under the terminal. */
export function terminalOptions(p: TerminalPrefs, transparent: boolean): ITerminalOptions {
  const theme = terminalTheme(p.theme)
  return {
    fontSize: p.fontSize,
    fontFamily: p.fontFamily,
    lineHeight: p.lineHeight,
    theme: transparent ? { ...theme, background: 'rgba(0, 0, 0, 0)' } : theme,
    cursorStyle: p.cursorStyle,
    cursorBlink: p.cursorBlink,
    scrollback: p.scrollback,
  }
}

/**
 * Loads the WebGL renderer into `t` (open in `screen`) and keeps its canvas at
 * the size the renderer draws for. Answers the function that stops the
 * watch; nothing is loaded, and the DOM renderer draws, where the browser has
 * no WebGL 2.
 *
 * The renderer sizes its canvas by the browser's report of the canvas's
 * device pixels, and some browsers report CSS pixels there (Chromium emulating
 * a phone's pixel ratio does): at a ratio of 2 the backing store is then half
 * the size the renderer draws for, the characters come out twice their size
 * and only the terminal's top-left quarter shows. The renderer's viewport
 * holds the size it draws for, so a backing store that is off by more than
 * the rounding of a fractional ratio is put back to it. Where the context
 * cannot hold that size, or is lost, the DOM renderer takes over, and
 * `fallback` is told so the terminal can be fitted to it.
 */
function loadWebgl(t: Terminal, screen: HTMLElement, fallback: () => void): () => void {
  let gl: WebglAddon
  try {
    gl = new WebglAddon()
    t.loadAddon(gl)
  } catch {
    return () => {}
  }
  const found = webglCanvas(screen)
  let frame = 0
  let observer: ResizeObserver | null = null
  let done = false
  const stop = () => {
    done = true
    observer?.disconnect()
    if (frame) cancelAnimationFrame(frame)
  }
  const toDOM = () => {
    if (done) return
    stop()
    gl.dispose()
    fallback()
  }
  gl.onContextLoss(toDOM)
  if (!found) return stop
  const [canvas, ctx] = found

  function check() {
    frame = 0
    if (done || ctx.isContextLost()) return
    const [, , width, height] = ctx.getParameter(ctx.VIEWPORT) as Int32Array
    const slack = Math.ceil(window.devicePixelRatio || 1)
    if (Math.abs(canvas.width - width) > slack || Math.abs(canvas.height - height) > slack) {
      canvas.width = width
      canvas.height = height
      t.refresh(0, t.rows - 1)
    }
    if (ctx.drawingBufferWidth < canvas.width || ctx.drawingBufferHeight < canvas.height) toDOM()
  }
  // Checked a frame later, once the renderer's own observer has had its say.
  const schedule = () => {
    if (!frame && !done) frame = requestAnimationFrame(check)
  }
  observer = new ResizeObserver(schedule)
  try {
    observer.observe(canvas, { box: 'device-pixel-content-box' })
  } catch {
    observer.observe(canvas)
  }
  return stop
}

/** The WebGL canvas the renderer added to the terminal's screen, with its context. */
function webglCanvas(screen: HTMLElement): [HTMLCanvasElement, WebGL2RenderingContext] | null {
  // Every canvas on the screen already has its context, so asking for one creates none.
  for (const c of screen.querySelectorAll<HTMLCanvasElement>('.xterm-screen canvas')) {
    const ctx = c.getContext('webgl2')
    if (ctx) return [c, ctx]
  }
  return null
}

/** Calls `changed` whenever the device pixel ratio changes (zoom, another screen); answers the function that stops it. */
function watchPixelRatio(changed: () => void): () => void {
  let query: MediaQueryList | null = null
  const arm = () => {
    query?.removeEventListener('change', onChange)
    query = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`)
    query.addEventListener('change', onChange)
  }
  function onChange() {
    arm()
    changed()
  }
  arm()
  return () => query?.removeEventListener('change', onChange)
}

export interface XtermViewOptions {
  /** The terminal preferences; a change is applied to the open terminal. */
  prefs: () => TerminalPrefs
  /** True while an image lies under the terminal, which then draws no background. */
  transparent?: () => boolean
  /** True while the terminal is on screen: only then is it fitted and focused. */
  active: () => boolean
  /** Copy on selection (when the preferences ask for it), Ctrl+Shift+C and Ctrl+Shift+V. */
  clipboard?: boolean
}

export interface SocketEvents {
  open(): void
  /** The server's error text; the socket closes after it. */
  error(text: string): void
  /** The socket has closed, by either side. */
  closed(): void
}

export interface XtermView {
  /**
   * Opens the terminal socket at `url`, in place of the one before. A
   * function is given the terminal's size, fitted first, for a socket that
   * starts its terminal at that size.
   */
  connect(url: string | ((size: TerminalSize | null) => string), on: SocketEvents): void
  /** Types text into the shell; false while the socket is not open. */
  send(text: string): boolean
  /** Clears the screen and the scrollback. */
  reset(): void
  focus(): void
  /** Fits at the next animation frame; several calls in one frame fit once. */
  scheduleFit(): void
  /** Pastes the clipboard's text; false when the browser does not let the page read it. */
  pasteFromClipboard(): Promise<boolean>
}

/**
 * Opens a terminal in `screen` once the component is mounted; when the
 * component goes, closes its socket and disposes of it. Call it during setup, before the component's
 * own onMounted hooks, which then find the terminal open.
 */
export function useXtermView(screen: Ref<HTMLElement | null>, o: XtermViewOptions): XtermView {
  let term: Terminal | null = null
  let fit: FitAddon | null = null
  let observer: ResizeObserver | null = null
  let fitFrame = 0
  let sock: TerminalSocket | null = null
  let stopWebgl: (() => void) | null = null
  let stopRatio: (() => void) | null = null
  const transparent = () => o.transparent?.() ?? false

  function fitNow() {
    const el = screen.value
    if (!fit || !el || !o.active()) return
    // A hidden pane has no size: fitting it would shrink the shell to nothing.
    if (el.clientWidth === 0 || el.clientHeight === 0) return
    try {
      fit.fit()
    } catch {
      // The renderer is not ready yet; the next resize fits.
    }
  }

  function scheduleFit() {
    if (fitFrame) return
    fitFrame = requestAnimationFrame(() => {
      fitFrame = 0
      fitNow()
    })
  }

  async function copyText(text: string) {
    if (!text) return
    try {
      await navigator.clipboard.writeText(text)
      return
    } catch {
      // Plain-HTTP pages have no clipboard API: fall back to the old command.
    }
    const area = document.createElement('textarea')
    area.value = text
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    try {
      document.execCommand('copy')
    } finally {
      area.remove()
      term?.focus()
    }
  }

  function bindClipboard(t: Terminal) {
    t.onSelectionChange(() => {
      if (o.prefs().copyOnSelect && t.hasSelection()) void copyText(t.getSelection())
    })
    t.attachCustomKeyEventHandler((ev) => {
      if (ev.type !== 'keydown' || !ev.ctrlKey || !ev.shiftKey) return true
      if (ev.code === 'KeyC') {
        ev.preventDefault()
        if (t.hasSelection()) void copyText(t.getSelection())
        return false
      }
      // Ctrl+Shift+V: the browser's own paste reaches the terminal.
      return ev.code !== 'KeyV'
    })
  }

  onMounted(() => {
    const el = screen.value!
    const options = terminalOptions(o.prefs(), transparent())
    const t = new Terminal(o.transparent ? { ...options, allowTransparency: true } : options)
    term = t
    fit = new FitAddon()
    t.loadAddon(fit)
    t.open(el)
    // The DOM renderer measures its cells a little differently: fit again.
    stopWebgl = loadWebgl(t, el, scheduleFit)
    // A new ratio changes the cells' size in CSS pixels, and so the columns and rows that fit.
    stopRatio = watchPixelRatio(scheduleFit)
    t.onData((d) => sock?.send(d))
    t.onBinary((d) => {
      const bytes = new Uint8Array(d.length)
      for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff
      sock?.send(bytes)
    })
    t.onResize((size) => sock?.sendSize(size))
    if (o.clipboard) bindClipboard(t)
    observer = new ResizeObserver(scheduleFit)
    observer.observe(el)
    fitNow()
    if (o.active()) t.focus()
  })

  onBeforeUnmount(() => {
    sock?.close()
    sock = null
    observer?.disconnect()
    stopWebgl?.()
    stopRatio?.()
    if (fitFrame) cancelAnimationFrame(fitFrame)
    term?.dispose()
    term = null
    fit = null
  })

  watch(o.active, async (on) => {
    if (!on) return
    await nextTick()
    fitNow()
    term?.focus()
  })

  watch(
    [o.prefs, transparent],
    ([p, clear]) => {
      if (!term) return
      term.options = terminalOptions(p, clear)
      scheduleFit()
    },
    { deep: true },
  )

  function connect(url: string | ((size: TerminalSize | null) => string), on: SocketEvents) {
    sock?.close()
    if (typeof url === 'function') fitNow()
    const target = typeof url === 'function' ? url(term ? { cols: term.cols, rows: term.rows } : null) : url
    const s = new TerminalSocket(target, {
      open() {
        on.open()
        fitNow()
        s.sendSize(term ? { cols: term.cols, rows: term.rows } : null)
      },
      output: (bytes) => term?.write(bytes),
      error: on.error,
      closed: on.closed,
    })
    sock = s
  }

  return {
    connect,
    send: (text) => sock?.send(text) ?? false,
    reset: () => term?.reset(),
    focus: () => term?.focus(),
    scheduleFit,
    async pasteFromClipboard() {
      try {
        const text = await navigator.clipboard.readText()
        if (text) term?.paste(text)
        return true
      } catch {
        return false
      }
    },
  }
}
