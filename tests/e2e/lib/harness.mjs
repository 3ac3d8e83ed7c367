// The browser-test harness: starts the built server on a free loopback port
// with a database in a fresh temporary folder, launches Debian's chromium with
// a fresh profile, and saves screenshots for a person to look at.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtemp, mkdir, rm } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { after, afterEach, before, beforeEach } from 'node:test'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const ROOT = path.resolve(here, '..', '..', '..')
export const SCREENSHOTS = path.join(ROOT, 'tests', 'e2e', 'screenshots')

// playwright-core is a dependency of the web interface; take it from there.
const require = createRequire(path.join(ROOT, 'web', 'package.json'))
const { chromium } = require('playwright-core')

const BIN = process.env.VARNOK_BIN || path.join(ROOT, process.env.BUILD || 'build', 'varnok-e2e')
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.unref()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** Keeps the last `max` bytes of a process's output for failure messages. */
function tail(max = 64 * 1024) {
  let text = ''
  return {
    add(chunk) {
      text += chunk
      if (text.length > max) text = text.slice(-max)
    },
    get text() {
      return text
    },
  }
}

/**
 * Starts the server and waits until it answers. Returns {url, dir, stop(), log}.
 * Retries on another port when the chosen one was taken in the meantime.
 */
export async function startServer({ timeoutMs = 20000 } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'varnok-e2e-'))
  let lastError
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort()
    const url = `http://127.0.0.1:${port}`
    const out = tail()
    const child = spawn(BIN, ['-addr', `127.0.0.1:${port}`, '-db', path.join(dir, 'varnok.db')], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env },
    })
    child.stdout.on('data', (d) => out.add(d.toString()))
    child.stderr.on('data', (d) => out.add(d.toString()))
    let exited = null
    const exitedP = new Promise((r) => child.once('exit', (code, signal) => r((exited = { code, signal }))))
    const deadline = Date.now() + timeoutMs
    while (!exited && Date.now() < deadline) {
      try {
        const res = await fetch(`${url}/api/setup/status`, { signal: AbortSignal.timeout(1000) })
        await res.arrayBuffer()
        const stop = async () => {
          if (!exited) {
            child.kill('SIGTERM')
            const t = setTimeout(() => child.kill('SIGKILL'), 5000)
            await exitedP
            clearTimeout(t)
          }
          await rm(dir, { recursive: true, force: true })
        }
        return { url, dir, stop, get log() { return out.text } }
      } catch {
        await sleep(100)
      }
    }
    if (!exited) {
      child.kill('SIGKILL')
      await exitedP
      throw new Error(`server did not answer within ${timeoutMs} ms:\n${out.text}`)
    }
    lastError = new Error(`server exited (${exited.code ?? exited.signal}):\n${out.text}`)
  }
  await rm(dir, { recursive: true, force: true })
  throw lastError
}

/**
 * How long a test waits for what the console does on a host (a listing, a
 * service action, a host's probe), and the browser's own default wait: long
 * enough for a machine that runs a second copy of the suite beside this one.
 * A test waits for the state it needs; this only bounds the wait.
 */
export const SLOW = 90000
const DEFAULT_WAIT = 60000

/**
 * E2E_LINGER_MS=N makes every fade of the page (a loading mask, a dialog's
 * overlay, a message, a menu) leave an invisible stand-in where it was for N
 * ms more: whatever a test reads right after a load or a click then lands
 * inside a fade on every run, as it does by chance on a fast machine, where
 * the data arrives sooner than a 0.3 s fade ends. A test that waits for the
 * page to be settled passes all the same, only slower. Off by default.
 */
const LINGER_MS = Number(process.env.E2E_LINGER_MS || 0)

// Runs in the page before its own scripts. The interface library ends its
// fades by timers of its own, so slowing the page's animations does not make
// them longer; instead, the box that a leaving element covered stays covered.
function lingerAfterFades(ms) {
  const leaving = new Map() // element -> its stand-in, made when its leave began
  const isLeaving = (el) => [...el.classList].some((c) => c.endsWith('-leave-active'))
  const rendered = (el) => el.isConnected && el.getClientRects().length > 0
  const standIn = (el) => {
    const r = el.getBoundingClientRect()
    const cs = getComputedStyle(el)
    const ghost = el.cloneNode(false) // the classes, none of the content
    for (const a of [...ghost.attributes]) if (a.name !== 'class') ghost.removeAttribute(a.name)
    ghost.setAttribute('data-e2e-linger', '')
    ghost.setAttribute('aria-hidden', 'true')
    Object.assign(ghost.style, {
      position: 'fixed',
      left: `${r.left}px`,
      top: `${r.top}px`,
      width: `${r.width}px`,
      height: `${r.height}px`,
      margin: '0',
      transform: 'none',
      transition: 'none',
      animation: 'none',
      opacity: '0',
      display: 'block',
      zIndex: cs.zIndex === 'auto' ? '2000' : cs.zIndex,
    })
    return r.width > 0 && r.height > 0 ? ghost : null
  }
  const check = () => {
    for (const [el, ghost] of leaving) {
      if (rendered(el) && isLeaving(el)) continue
      leaving.delete(el)
      if (rendered(el) || !ghost) continue // the leave was called off
      document.body.appendChild(ghost)
      setTimeout(() => ghost.remove(), ms)
    }
  }
  new MutationObserver((records) => {
    for (const m of records) {
      const el = m.target
      if (m.type === 'attributes' && el.nodeType === 1 && !leaving.has(el) && isLeaving(el)) leaving.set(el, standIn(el))
    }
    if (leaving.size) check()
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'style'] })
}

/**
 * Launches chromium with a fresh profile. Returns {context, page, errors, close()}:
 * `errors` collects uncaught page errors so tests can assert there were none.
 * `deviceScaleFactor` is the screen's pixel ratio (2 or 3 as on phones; 1 by default).
 */
export async function launchBrowser({ viewport = { width: 1280, height: 720 }, deviceScaleFactor = 1, timezoneId } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'varnok-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    deviceScaleFactor,
    locale: 'zh-CN',
    // The browser's own zone ("Asia/Shanghai"); this machine's when not given.
    ...(timezoneId ? { timezoneId } : {}),
  })
  context.setDefaultTimeout(DEFAULT_WAIT)
  if (LINGER_MS > 0) await context.addInitScript(lingerAfterFades, LINGER_MS)
  // The workspace asks "/api/update", which would make the server call the
  // publisher's service; tests talk to loopback only, so the browser gets "no
  // newer version" here. A test may route the path itself (page routes win).
  await context.route('**/api/update', (route) =>
    route.fulfill({ json: { current_version: '1.6.1', latest_version: '', update_available: false } }),
  )
  const errors = []
  recordApiCalls(context)
  const watch = (page) => page.on('pageerror', (e) => errors.push(e))
  context.pages().forEach(watch)
  context.on('page', watch)
  const page = context.pages()[0] ?? (await context.newPage())
  return {
    context,
    page,
    errors,
    async close() {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

/**
 * The last API calls of every browser this test file launched (method, path,
 * answer, time taken, and the body of an error answer), so that a failed
 * test can say which call of the console was slow or refused. Tests of a
 * file run one after another; each starts with an empty record.
 */
const apiCalls = []
function recordApiCalls(context, max = 80) {
  const add = (line) => {
    apiCalls.push(line)
    if (apiCalls.length > max) apiCalls.shift()
  }
  const api = (req) => {
    const u = new URL(req.url())
    return u.pathname.startsWith('/api/') ? `${req.method()} ${u.pathname}${u.search}` : null
  }
  const stamp = () => new Date().toISOString().slice(11, 23)
  context.on('requestfinished', async (req) => {
    const what = api(req)
    if (!what) return
    const t = req.timing()
    const ms = t.responseEnd >= 0 ? Math.round(t.responseEnd) : -1
    const res = await req.response().catch(() => null)
    const status = res?.status() ?? 0
    let body = ''
    if (status >= 400) body = ' ' + ((await res.text().catch(() => '')) || '').slice(0, 300)
    add(`${stamp()} ${what} -> ${status} in ${ms} ms${body}`)
  })
  context.on('requestfailed', (req) => {
    const what = api(req)
    if (what) add(`${stamp()} ${what} -> failed: ${req.failure()?.errorText}`)
  })
}

/** Saves a full-page screenshot as tests/e2e/screenshots/<name>.png and answers its path. */
export async function screenshot(page, name) {
  await mkdir(SCREENSHOTS, { recursive: true })
  const file = path.join(SCREENSHOTS, `${name}.png`)
  // The picture shows the end state, not a dialog or a message on its way.
  await settled(page)
  await page.screenshot({ path: file, fullPage: true })
  return file
}

/**
 * Saves the page in both themes, as <name>-dark.png and <name>-light.png, by
 * switching only the root's theme class (nothing is stored); the page is left
 * in the theme it was in. Answers the two paths.
 */
export async function screenshotThemes(page, name) {
  const setTheme = (theme) =>
    page.evaluate((t) => {
      const root = document.documentElement
      root.classList.toggle('dark', t === 'dark')
      root.classList.toggle('light', t === 'light')
      root.style.colorScheme = t
    }, theme)
  const was = await page.evaluate(() => (document.documentElement.classList.contains('light') ? 'light' : 'dark'))
  const files = []
  try {
    for (const theme of ['dark', 'light']) {
      await setTheme(theme)
      files.push(await screenshot(page, `${name}-${theme}`))
    }
  } finally {
    await setTheme(was)
  }
  return files
}

/** Starts a server and a browser for one test file; call `done()` in after(). */
export async function setupSuite(opts = {}) {
  const server = await startServer(opts)
  let browser
  try {
    browser = await launchBrowser(opts)
  } catch (e) {
    await server.stop()
    throw e
  }
  const url = (p = '/') => server.url + p
  /** Calls the API with the browser's own cookies (the administrator's session once set up); fails the test on an error answer. */
  async function api(method, p, data) {
    const res = await browser.context.request.fetch(url(p), { method, data })
    const body = await res.json().catch(() => null)
    assert.ok(res.ok(), `${method} ${p}: ${res.status()} ${JSON.stringify(body)}`)
    return body
  }
  // The server is set up once; the tests of a file that each need it share that one set-up.
  let setup = null
  return {
    server,
    browser,
    page: browser.page,
    url,
    api,
    /**
     * First-run setup through the API: the browser is then logged in as the
     * administrator. Later calls answer the first one's outcome, so a test
     * that runs after another has set up goes on, and a failed set-up fails
     * every test that needs it.
     */
    setupAdmin: () => (setup ??= api('POST', '/api/setup', { password: ADMIN_PASSWORD })),
    async done() {
      await browser.close().catch(() => {})
      await server.stop()
    },
  }
}

/**
 * Registers this test file's before() and after(): a server and a browser of
 * its own. Answers the suite (as setupSuite), filled in once before() ran.
 * after() stops both and, unless checkPageErrors is false, fails when a page
 * threw an uncaught error.
 */
export function useSuite({ checkPageErrors = true, ...opts } = {}) {
  const s = {}
  before(async () => {
    Object.assign(s, await setupSuite(opts))
  })
  // A failed test shows what the console was asked last, and what it said.
  beforeEach(() => {
    apiCalls.length = 0
  })
  afterEach((t) => {
    if (t.passed) return
    console.error(`--- ${t.name}: the last API calls of its pages (UTC)\n${apiCalls.join('\n')}`)
    const log = s.server?.log.trim()
    if (log) console.error(`--- the server's output\n${log.slice(-4000)}`)
  })
  after(async () => {
    try {
      if (checkPageErrors) assert.deepEqual(s.browser?.errors.map(String) ?? [], [], 'uncaught page errors')
    } finally {
      await s.done?.()
    }
  })
  return s
}

/** The administrator's password that setupAdmin() sets. */
export const ADMIN_PASSWORD = 'e2e-admin-pw'

// The loopback sshd and SOCKS5 proxy of the test peers (scripts/test-peers),
// from their environment; null when they are not running.
const env = process.env
export const peer = env.VARNOK_TEST_SSH_PORT
  ? {
      host: env.VARNOK_TEST_SSH_HOST || '127.0.0.1',
      port: Number(env.VARNOK_TEST_SSH_PORT),
      // The second sshd, at OpenSSH's defaults (MaxSessions 10), as hosts
      // have it: the file manager's tests run there.
      defaultSessionsPort: Number(env.VARNOK_TEST_SSH_PORT_DEFAULT_SESSIONS),
      user: env.VARNOK_TEST_SSH_USER,
      password: env.VARNOK_TEST_SSH_PASSWORD,
      // The login's home on this machine, as the peers made it.
      home: env.VARNOK_TEST_SSH_HOME,
      socksPort: Number(env.VARNOK_TEST_SOCKS_PORT),
      socksUser: env.VARNOK_TEST_SOCKS_USER,
      socksPassword: env.VARNOK_TEST_SOCKS_PASSWORD,
    }
  : null

/** The options of a test that needs the peers: it is skipped without them. */
export const needsPeer = { skip: peer ? false : 'no test peers (run through scripts/run-tests)' }

/** The body of POST /api/servers for a server on the peer's sshd with its password; fields override. */
export function peerServer(name, fields = {}) {
  return { name, host: peer.host, port: peer.port, username: peer.user, auth_type: 'password', password: peer.password, ...fields }
}

/** The body of POST /api/servers for a login of the managed test host (scripts/test-host) with its password. */
export function hostServer(name, user, password) {
  return { name, host: '127.0.0.1', port: Number(env.VARNOK_TEST_HOST_PORT), username: user, auth_type: 'password', password }
}

/**
 * Takes the test host's lock of that name and answers the function that
 * gives it back. Test files that change, or count on, the same part of the
 * host (its firewall: ufw's state and rules, the filter table) take turns
 * with it, however many files run at once. The lock is an flock held by a
 * child process, so a test process that dies gives it back too.
 */
export async function hostLock(name) {
  const run = env.VARNOK_TEST_HOST_RUN
  if (!run) return async () => {}
  const holder = spawn('flock', [path.join(run, `e2e-${name}.lock`), 'sh', '-c', 'echo held; exec cat'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const ended = new Promise((resolve) => holder.once('exit', resolve))
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve)
    ended.then((code) => reject(new Error(`the host's ${name} lock could not be taken (flock ended with ${code})`)))
  })
  return async () => {
    holder.stdin.end()
    await ended
  }
}

/** Fills the quick-connect form; fields left undefined are not touched. */
export async function fillQuickConnect(page, { host, port, user, password, admin }) {
  if (host !== undefined) await page.locator('input[name=host]').fill(host)
  if (port !== undefined) await page.locator('input[name=port]').fill(String(port))
  if (user !== undefined) await page.locator('input[name=username]').fill(user)
  if (password !== undefined) await page.locator('input[name=ssh-password]').fill(password)
  if (admin !== undefined) await page.locator('input[name=admin-password]').fill(admin)
}

/** Opens quick connect at url, connects to target ({host, port, user, password[, admin]}) and waits for the workspace. */
export async function quickConnect(page, url, target) {
  await page.goto(url)
  await fillQuickConnect(page, target)
  await page.getByRole('button', { name: '连接' }).click()
  await page.waitForURL((u) => u.pathname === '/workspace')
}

/**
 * Makes the page's terminals fall back to the DOM renderer (by refusing WebGL
 * contexts), whose rows are elements with text a test can read.
 */
export async function withoutWebGL(page) {
  await page.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext
    HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
      return /webgl/.test(type) ? null : getContext.call(this, type, ...rest)
    }
  })
}

/** The visible terminal's screen text (the DOM renderer draws rows as elements). */
export function screenText(page) {
  return page.locator('[data-test=terminal]:visible .xterm-rows').innerText()
}

/** Waits until the screen shows text (or matches a pattern); answers the screen, or the match. */
/**
 * Counts the page's requests from now on that `match` (method, path) takes;
 * the count is in the answer's `n`.
 */
export function countRequests(page, match) {
  const seen = { n: 0 }
  page.on('request', (r) => {
    if (match(r.method(), new URL(r.url()).pathname)) seen.n++
  })
  return seen
}

export async function waitForScreen(page, want, timeout = 15000) {
  const deadline = Date.now() + timeout
  let last = ''
  while (Date.now() < deadline) {
    last = await screenText(page).catch(() => '')
    if (typeof want === 'string' && last.includes(want)) return last
    const m = typeof want !== 'string' && want.exec(last)
    if (m) return m
    await page.waitForTimeout(100)
  }
  assert.fail(`terminal never showed ${String(want)}; it shows:\n${last}`)
}

/** Opens a terminal tab on the stored server name from the tab strip's menu and waits for the tab. */
export async function openTerminal(page, name) {
  await page.locator('[data-test=new-terminal]').click()
  await page.locator('[data-test=server-menu]').getByText(name).click()
  await page.locator('[data-test=terminal-tab]').filter({ hasText: name }).waitFor()
}

/** Fills an input found by its form label (Element Plus renders label + input in a form item). */
export async function fillByLabel(page, label, value, scope = page) {
  const input = scope.locator('.el-form-item').filter({ has: page.locator('label', { hasText: label }) }).locator('input, textarea').first()
  await input.fill(String(value))
  return input
}

/**
 * Replaces what a box holds by typing `text` key by key, as a user does:
 * a click into the box, the whole selected, the keys pressed. For the boxes
 * where what the keys do is judged (a number refused, not moved into range).
 */
export async function typeOver(input, text) {
  await input.click()
  await input.press('ControlOrMeta+a')
  if (String(text) === '') await input.press('Backspace')
  else await input.pressSequentially(String(text))
}

/**
 * A box that only says how many lines to show: for each [typed, taken]
 * case, typed key by key and the field left, the box shows taken, and the
 * next reading (asked by the dialog's 刷新) asks for exactly that as its
 * `tail`, answered 200.
 */
export async function linesAskedAsShown(page, dialog, input, cases) {
  for (const [typed, taken] of cases) {
    await typeOver(input, typed)
    await input.press('Tab')
    await eventually(async () => (await input.inputValue()) === taken, `${JSON.stringify(typed)} shown as ${taken}`)
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/logs'), { timeout: SLOW })
    await dialog.getByRole('button', { name: '刷新' }).click()
    const got = await answer
    assert.equal(new URL(got.url()).searchParams.get('tail'), taken, `${JSON.stringify(typed)} asked for another count`)
    assert.equal(got.status(), 200)
    await loaded(dialog)
  }
}

/**
 * The refusal an Element Plus form item shows beside its field; waits for it
 * to read `text` and answers the item's message locator.
 */
export async function refusedBeside(item, text) {
  const message = item.locator('.el-form-item__error')
  await message.filter({ hasText: text }).waitFor()
  assert.equal((await message.innerText()).trim(), text)
  return message
}

/**
 * Types each case's text over the box of a form item and sees it refused
 * beside the box in the case's words, the text kept as typed. With `leave`
 * the focus moves on first (Tab), for a refusal that waits for the box to be
 * left. Cases: [{ typed, refusal, leave }].
 */
export async function refusesEach(item, cases) {
  const input = item.locator('input')
  for (const { typed, refusal, leave } of cases) {
    await typeOver(input, typed)
    if (leave) await input.press('Tab')
    await refusedBeside(item, refusal)
    assert.equal(await input.inputValue(), typed, `the box changed ${typed} unasked`)
  }
}

/** The text of the most recent message toast. */
export async function lastMessage(page) {
  const m = page.locator('.el-message:not([data-e2e-linger])').last()
  await m.waitFor({ state: 'visible', timeout: 5000 })
  return (await m.innerText()).trim()
}

/**
 * Polls `check` (sync or async) until it returns a truthy value, and returns
 * that value; fails with `what` and the last value seen once `timeout` ms
 * passed. For state that shows in no locator (a stored setting, a request
 * made, a box's position), in place of a fixed sleep.
 */
export async function eventually(check, what, timeout = DEFAULT_WAIT) {
  const until = Date.now() + timeout
  let last
  for (;;) {
    last = await check()
    if (last) return last
    if (Date.now() > until) assert.fail(`${what}: still ${JSON.stringify(last)} after ${timeout} ms`)
    await sleep(50)
  }
}

/**
 * Waits until `locator` matches exactly `n` elements (a filtered list is
 * filtered in a frame or two, or after a pause in typing) and answers n.
 */
export async function expectCount(locator, n, what = 'the matches', timeout = DEFAULT_WAIT) {
  let seen
  await eventually(async () => (seen = await locator.count()) === n, `${what}: ${n} wanted`, timeout).catch(() => {
    assert.fail(`${what}: ${seen} shown, ${n} wanted`)
  })
  return n
}

/**
 * Waits until no loading mask inside `scope` is shown, one fading out
 * included (while one leaves, the next read's may already come in: two at once).
 */
export function loaded(scope, timeout = SLOW) {
  return expectCount(scope.locator('.el-loading-mask').filter({ visible: true }), 0, 'the loading masks shown', timeout)
}

/**
 * Waits until the page has settled: no loading mask shown (one on its way
 * out included) and no finite CSS transition or animation running, for three
 * frames drawn in a row. Every read of the layout (a box, a width, a colour, a cover,
 * a screenshot) comes after it: a read inside a 0.3 s fade passes on a slow
 * machine and fails on a fast one. A page still busy at the deadline is left
 * to the check that follows, which then fails as it would have.
 */
export async function settled(page, timeout = 20000) {
  const calm = () =>
    page.evaluate(
      (timeout) =>
        new Promise((resolve) => {
          const until = performance.now() + timeout
          const busy = () => {
            const shown = (e) => e.getClientRects().length > 0
            if ([...document.querySelectorAll('.el-loading-mask, [data-e2e-linger]')].some(shown)) return true
            return document.getAnimations().some((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime))
          }
          // Three quiet frames in a row: a transition that a click or a
          // load sets off starts a frame or two later, not at once.
          let quiet = 0
          const frame = () => {
            quiet = busy() ? 0 : quiet + 1
            if (quiet >= 3 || performance.now() > until) resolve()
            else requestAnimationFrame(frame)
          }
          requestAnimationFrame(frame)
        }),
      timeout,
    )
  // A page that navigates meanwhile is waited for once more, on its new document.
  await calm().catch(() => page.waitForLoadState().then(calm).catch(() => {}))
}

/** The box of a locator's element once the page has settled (as boundingBox()). */
export async function settledBox(locator) {
  await settled(locator.page())
  return locator.boundingBox()
}

/** The page's own width (its scrolling width) once settled: wider than the viewport means a sideways scroll. */
export async function pageWidth(page) {
  await settled(page)
  return page.evaluate(() => document.documentElement.scrollWidth)
}

/**
 * Waits until the monitor page's chosen tab (its own strip, the first) shows
 * `label` and lies inside its strip, which may scroll to it, then checks that
 * it is on the screen.
 */
export async function chosenTabShown(page, label) {
  const chosen = page.locator('.simple-page > .body > .el-tabs > .el-tabs__header .el-tabs__item.is-active')
  await chosen.filter({ hasText: label }).waitFor()
  await eventually(
    () =>
      chosen.evaluate((e) => {
        const c = e.getBoundingClientRect()
        const strip = e.closest('.el-tabs__nav-scroll').getBoundingClientRect()
        return c.left >= strip.left - 1 && c.right <= strip.right + 1
      }),
    `the tab ${label} in its strip`,
  )
  await assertOnScreen(page, chosen, `the chosen tab ${label}`)
}

/**
 * Fails unless every visible element of `locator` lies inside the viewport's
 * width without any sideways scrolling, whole inside every ancestor that
 * clips it (a table cell, say), and is what a tap at its centre reaches
 * (nothing, a fixed column say, covers it).
 */
export async function assertOnScreen(page, locator, what) {
  await settled(page)
  const { width } = page.viewportSize()
  const shown = locator.filter({ visible: true })
  const n = await shown.count()
  assert.ok(n > 0, `${what}: nothing shown`)
  for (let i = 0; i < n; i++) {
    const seen = await shown.nth(i).evaluate((e) => {
      // Into view up and down only: scrolling sideways would hide the fault.
      const lefts = []
      for (let a = e.parentElement; a; a = a.parentElement) lefts.push([a, a.scrollLeft])
      e.scrollIntoView({ block: 'center', inline: 'nearest' })
      for (const [a, x] of lefts) a.scrollLeft = x
      const r = e.getBoundingClientRect()
      const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`
      // An ancestor that clips sideways (a table cell, a scrolling body) must hold the element whole.
      let clip = ''
      for (let a = e.parentElement; a && !clip; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue
        const b = a.getBoundingClientRect()
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5) clip = `${name(a)} (${b.left}..${b.right})`
      }
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
      const reached = !!top && (top === e || e.contains(top))
      return { left: r.left, right: r.right, clip, reached, cover: top ? name(top) : 'nothing' }
    })
    assert.ok(seen.left >= 0 && seen.right <= width, `${what} [${i}] spans ${seen.left}..${seen.right} of ${width}px`)
    assert.ok(!seen.clip, `${what} [${i}] (${seen.left}..${seen.right}) is cut off by ${seen.clip}`)
    assert.ok(seen.reached, `${what} [${i}] is covered by ${seen.cover}`)
  }
}

/**
 * The lines the text of `locator`'s element is drawn in, once the page has
 * settled: its characters grouped by the line they sit on, each line's text
 * trimmed, empty lines left out. For texts that must not break inside a
 * size ("23.5 GiB") or leave a character alone on a line.
 */
export async function renderedLines(locator) {
  await settled(locator.page())
  return locator.evaluate((root) => {
    const lines = []
    const range = document.createRange()
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
    let top = null
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        range.setStart(node, i)
        range.setEnd(node, i + 1)
        const r = range.getClientRects()[0]
        if (!r) continue // white space the layout folded away
        if (top === null || Math.abs(r.top - top) > r.height / 2) {
          lines.push('')
          top = r.top
        }
        lines[lines.length - 1] += node.data[i]
      }
    }
    return lines.map((l) => l.trim()).filter(Boolean)
  })
}

/**
 * Fails unless the name in `locator` is drawn whole and breaks across lines
 * only between its parts: every line but the last ends in one of "/", ":",
 * "@", "." or "-" and the next begins with a word. Answers its lines.
 */
export async function assertBrokenOnlyBetweenParts(locator, name, what) {
  const lines = await renderedLines(locator)
  assert.equal(lines.join(''), name, `${what} is not drawn whole: ${JSON.stringify(lines)}`)
  for (let i = 0; i + 1 < lines.length; i++) {
    const between = /[/:@.-]$/.test(lines[i]) && !/^[/:@.-]/.test(lines[i + 1])
    assert.ok(between, `${what} breaks inside a word: ${JSON.stringify(lines)}`)
  }
  return lines
}

/**
 * Fails unless a failure shown in two parts has `lead` as its Chinese line
 * and `words` (the tool's own, a text or a pattern) on lines of their own
 * under it, both on the screen. Answers the words shown.
 */
export async function assertWordsUnder(page, leadLocator, wordsLocator, lead, words, what) {
  await settled(page)
  assert.equal((await leadLocator.innerText()).trim(), lead, `${what}: the Chinese line`)
  const told = (await wordsLocator.innerText()).trim()
  if (typeof words === 'string') assert.equal(told, words, `${what}: the words under it`)
  else assert.match(told, words, `${what}: the words under it`)
  const [a, b] = [await leadLocator.boundingBox(), await wordsLocator.boundingBox()]
  assert.ok(a && b && b.y >= a.y + a.height - 1, `${what}: the words are not under the Chinese line: ${JSON.stringify([a, b])}`)
  await assertOnScreen(page, leadLocator, `${what}: the Chinese line`)
  await assertOnScreen(page, wordsLocator, `${what}: the words under it`)
  return told
}
