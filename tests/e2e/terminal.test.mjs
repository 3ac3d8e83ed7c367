// Browser terminals on the loopback sshd: a guest's quick connect opens a
// terminal on its host; the administrator opens one on a stored server, types
// into it, reloads the page and finds the output again, closes the tab (which
// ends the shell), and sees the ended banner when the server is deleted
// elsewhere; deleting it in the sidebar closes its tabs. At a pixel ratio of 2
// the whole terminal is on screen, with WebGL and with the DOM renderer that
// takes over when the WebGL context is lost.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, launchBrowser, needsPeer, openTerminal, peer, peerServer, quickConnect, screenshot, screenshotThemes, settled, settledBox, useSuite, waitForScreen, withoutWebGL } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite()

/** Collects what the page's terminal sockets receive, as text. */
function socketOutput(page) {
  const out = { text: '' }
  const dec = new TextDecoder()
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/')) return
    ws.on('framereceived', (f) => {
      out.text += typeof f.payload === 'string' ? f.payload : dec.decode(f.payload, { stream: true })
    })
  })
  return out
}

/** Waits until the sockets received text (or matched a pattern); answers the match. */
async function waitForOutput(page, out, want, timeout = 15000) {
  const found = () => (typeof want === 'string' ? out.text.includes(want) && [want] : want.exec(out.text))
  const deadline = Date.now() + timeout
  while (Date.now() < deadline && !found()) await page.waitForTimeout(50)
  const m = found()
  assert.ok(m, `the terminal never received ${String(want)}; it got:\n${out.text}`)
  return m
}

/** Types a command into the visible terminal. */
async function typeCommand(page, command) {
  await page.locator('[data-test=terminal]:visible .xterm-screen').click()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

/** What a fresh socket on the tab receives in a moment: the replay of its shell, if it still runs. */
async function replayOf(page, serverId, sid) {
  return page.evaluate(
    ({ serverId, sid }) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ws/terminal/${serverId}?sid=${encodeURIComponent(sid)}`)
        ws.binaryType = 'arraybuffer'
        let text = ''
        const dec = new TextDecoder()
        ws.onmessage = (ev) => {
          if (typeof ev.data !== 'string') text += dec.decode(new Uint8Array(ev.data), { stream: true })
        }
        setTimeout(() => {
          ws.close()
          resolve(text)
        }, 2000)
      }),
    { serverId, sid },
  )
}

test('quick connect opens a terminal on the guest host that echoes, and closing its tab ends it', needsPeer, async () => {
  const guest = await launchBrowser()
  try {
    const page = guest.page
    const out = socketOutput(page)
    await quickConnect(page, s.url('/'), peer)

    // The guest's workspace opens a terminal on its host by itself.
    await page.locator('[data-test=terminal-tab]').filter({ hasText: `${peer.user}@${peer.host}` }).waitFor()
    await page.locator('[data-test=terminal][data-state=open]').waitFor()
    await waitForOutput(page, out, '$ ')
    // This browser draws with WebGL: the screen is a canvas.
    assert.equal(await page.locator('[data-test=terminal] .xterm-rows').count(), 0)
    await typeCommand(page, 'echo ok-$((40+2))')
    await waitForOutput(page, out, 'ok-42')
    await settled(page)
    await screenshot(page, 'terminal-guest')

    // A second tab is a second shell on the same host.
    out.text = ''
    await page.locator('[data-test=new-terminal]').click()
    await page.locator('[data-test=terminal-tab]').nth(1).waitFor()
    await waitForOutput(page, out, '$ ')
    assert.ok(!out.text.includes('ok-42'))

    const closing = page.waitForResponse((r) => r.url().includes('/api/terminal/close'))
    await page.locator('[data-test=terminal-tab]').nth(1).locator('[data-test=close-tab]').click()
    const res = await closing
    assert.equal(res.status(), 200)
    assert.ok(new URL(res.url()).searchParams.get('guest'), 'the close request carries the session token')
    assert.equal(await page.locator('[data-test=terminal-tab]').count(), 1)
    assert.equal(await page.locator('[data-test=terminal]:visible[data-state=open]').count(), 1)
    assert.deepEqual(guest.errors.map(String), [])
  } finally {
    await guest.close()
  }
})

test('a terminal on a stored server keeps running across a reload, ends with its tab, and with its server', needsPeer, async () => {
  const { page } = s
  await withoutWebGL(page)
  await s.setupAdmin()
  const stored = peerServer('web-1')
  const server = await s.api('POST', '/api/servers', stored)

  await page.goto(s.url('/workspace'))
  await page.getByText('尚未打开终端').waitFor()
  await openTerminal(page, 'web-1')
  // Without WebGL the terminal falls back to drawing its rows as elements.
  await waitForScreen(page, '$')
  await typeCommand(page, 'cd /tmp && echo ok-$((40+2))')
  await waitForScreen(page, 'ok-42')
  // The pane's size reached the shell.
  await typeCommand(page, 'echo size-$(stty size | tr " " x)')
  const size = await waitForScreen(page, /size-(\d+)x(\d+)/)
  const rows = await page.locator('[data-test=terminal]:visible .xterm-rows > div').count()
  assert.equal(Number(size[1]), rows)
  assert.ok(Number(size[2]) > 80, `columns ${size[2]}`)
  await screenshot(page, 'terminal-admin')

  // A reload re-attaches to the same shell: the output is there again and
  // the shell kept its working directory.
  const sid = await page.evaluate(() => sessionStorage.getItem('open_tabs_active'))
  assert.ok(sid)
  await page.reload()
  await page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-1' }).waitFor()
  await waitForScreen(page, 'ok-42')
  await typeCommand(page, 'echo "in-$PWD"')
  await waitForScreen(page, 'in-/tmp')
  assert.equal(await page.evaluate(() => sessionStorage.getItem('open_tabs_active')), sid)
  await screenshot(page, 'terminal-after-reload')

  // Closing the tab ends the shell: once the close has been answered, the
  // same tab identifier finds none.
  const closing = page.waitForResponse((r) => r.url().includes('/api/terminal/close'))
  await page.locator('[data-test=close-tab]').click()
  assert.equal((await closing).status(), 200)
  await page.getByText('尚未打开终端').waitFor()
  const after = await replayOf(page, server.id, sid)
  assert.ok(!after.includes('ok-42'), `a new shell was expected, got the replay:\n${after}`)

  // Deleting the server (as another browser would) ends its terminals, and
  // the tab says so; reopening it then says the server is gone, and offers
  // no retry.
  await page.locator('[data-test=new-terminal]').click()
  await page.locator('[data-test=server-menu]').getByText('web-1').click()
  await waitForScreen(page, '$')
  await s.api('DELETE', `/api/servers/${server.id}`)
  const banner = page.locator('[data-test=terminal-banner]')
  await banner.filter({ hasText: '远程会话已结束' }).waitFor()
  await screenshot(page, 'terminal-ended')
  await banner.getByRole('button', { name: '重新打开' }).click()
  await banner.filter({ hasText: '这台服务器已被删除' }).waitFor()
  assert.deepEqual(await banner.getByRole('button').allInnerTexts(), ['关闭标签'])
  await page.locator('[data-test=server]').filter({ hasText: 'web-1' }).waitFor({ state: 'detached' })
  await screenshotThemes(page, 'terminal-server-deleted')
  await banner.getByRole('button', { name: '关闭标签' }).click()
  await page.getByText('尚未打开终端').waitFor()

  // A refused login is told in the tab, with the server's text.
  await s.api('POST', '/api/servers', { ...stored, name: 'wrong', password: 'not-the-password' })
  await page.locator('[data-test=new-terminal]').click()
  await page.locator('[data-test=server-menu]').getByText('wrong').click()
  await page.locator('[data-test=terminal-banner]').filter({ hasText: '验证失败' }).waitFor()
  await screenshot(page, 'terminal-refused')
})

test('a selection is copied, Ctrl+Shift+C copies it again, and a right click pastes into the shell', needsPeer, async () => {
  const guest = await launchBrowser()
  try {
    const { page, context } = guest
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(s.url('/')).origin })
    await withoutWebGL(page)
    await quickConnect(page, s.url('/'), peer)
    await page.locator('[data-test=terminal][data-state=open]').waitFor()
    await waitForScreen(page, '$')
    await typeCommand(page, 'echo clip-marker-$((70+7))')
    await waitForScreen(page, /^clip-marker-77\s*$/m)
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText())
    const clipboardHolds = (want) => eventually(async () => (await clipboard()) === want, `the clipboard holds ${JSON.stringify(want)}`)

    // A double click selects the word, and the selection goes to the clipboard.
    const line = page.locator('[data-test=terminal]:visible .xterm-rows > div', { hasText: /^clip-marker-77\s*$/ })
    const box = await settledBox(line)
    await page.mouse.dblclick(box.x + 20, box.y + box.height / 2)
    await clipboardHolds('clip-marker-77')

    await page.evaluate(() => navigator.clipboard.writeText('something else'))
    await page.keyboard.press('Control+Shift+C')
    await clipboardHolds('clip-marker-77')

    await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((6*7))'))
    await page.locator('[data-test=terminal]:visible .xterm-screen').click({ button: 'right' })
    await waitForScreen(page, 'echo pasted-$((6*7))')
    await page.keyboard.press('Enter')
    await waitForScreen(page, /^pasted-42\s*$/m)
    assert.deepEqual(guest.errors.map(String), [])
  } finally {
    await guest.close()
  }
})

test('deleting a server in the sidebar closes its tabs and their file panels; the others stay', needsPeer, async () => {
  const { page } = s
  await s.api('POST', '/api/servers', peerServer('keep-me'))
  await s.api('POST', '/api/servers', peerServer('drop-me'))
  await page.setViewportSize({ width: 1440, height: 900 })
  try {
    await page.goto(s.url('/workspace'))
    await openTerminal(page, 'keep-me')
    await waitForScreen(page, '$')
    await openTerminal(page, 'drop-me')
    await page.locator('[data-test=new-terminal]').click()
    await page.locator('[data-test=server-menu]').getByText('drop-me').click()
    await page.locator('[data-test=terminal-tab]').filter({ hasText: 'drop-me (2)' }).waitFor()
    await waitForScreen(page, '$')
    await page.locator('[data-test=terminal]:visible [data-test=toggle-files]').click()
    await page.locator('[data-test=file-panel]:visible').waitFor()

    const row = page.locator('[data-test=server]').filter({ hasText: 'drop-me' })
    await row.locator('[data-test=server-more]').click()
    await page.locator('[data-test=server-delete]:visible').click()
    const box = page.locator('.el-message-box').filter({ hasText: '删除服务器' })
    await box.getByRole('button', { name: '删除' }).click()
    await row.waitFor({ state: 'detached' })

    const tabs = page.locator('[data-test=terminal-tab]')
    await tabs.filter({ hasText: 'drop-me' }).first().waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-test=file-panel]').count(), 0)
    // Its neighbour that stays is shown, and its shell still answers.
    await tabs.filter({ hasText: 'keep-me' }).and(page.locator('.active')).waitFor()
    await page.locator('[data-test=terminal]:visible[data-state=open]').waitFor()
    assert.equal(await page.locator('[data-test=terminal-banner]:visible').count(), 0)
    await typeCommand(page, 'echo still-$((20+1))')
    await waitForScreen(page, 'still-21')
    await screenshot(page, 'terminal-after-server-deleted')
    await tabs.filter({ hasText: 'keep-me' }).locator('[data-test=close-tab]').click()
  } finally {
    await page.setViewportSize({ width: 1280, height: 720 })
  }
})

/**
 * What a person sees at the centre of each cell ([row, column], from 0) of
 * the visible terminal: read from a screenshot of the page, so a canvas
 * drawn at the wrong scale shows. The cells are placed by the terminal
 * screen's box, `rows` by `cols` cells. Answers [r, g, b] per cell.
 */
async function cellColours(page, rows, cols, cells) {
  const b = await settledBox(page.locator('[data-test=terminal]:visible .xterm-screen'))
  const vp = page.viewportSize()
  assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= vp.width && b.y + b.height <= vp.height, `the terminal ${JSON.stringify(b)} reaches past the ${vp.width}x${vp.height} screen`)
  // Only the terminal's box is taken, as the screen shows it (the scale is the pixel ratio).
  const png = await page.screenshot({ clip: b })
  const points = cells.map(([r, c]) => [((c + 0.5) * b.width) / cols, ((r + 0.5) * b.height) / rows])
  return page.evaluate(
    async ({ data, points, width }) => {
      const img = new Image()
      img.src = `data:image/png;base64,${data}`
      await img.decode()
      const canvas = document.createElement('canvas')
      canvas.width = img.naturalWidth
      canvas.height = img.naturalHeight
      const g = canvas.getContext('2d')
      g.drawImage(img, 0, 0)
      const scale = img.naturalWidth / width
      return points.map(([x, y]) => [...g.getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data.slice(0, 3)])
    },
    { data: png.toString('base64'), points, width: b.width },
  )
}

const isRed = ([r, g, b]) => r > 200 && g < 70 && b < 70

/**
 * Paints the shell's last cell (its bottom-right corner, by the size the
 * shell was given) red and waits until the screen shows it there, its left
 * neighbour not red: so the last column and the last row are on screen at
 * their size. Answers the shell's [rows, cols].
 */
async function cornerShows(page, out) {
  await typeCommand(page, 'echo size-$(stty size | tr " " x)')
  const m = await waitForOutput(page, out, /size-(\d+)x(\d+)/)
  const [rows, cols] = [Number(m[1]), Number(m[2])]
  out.text = ''
  await typeCommand(page, "printf '\\033[2J\\033[%s;%sH\\033[48;2;255;0;0m \\033[0m\\033[H' $(stty size)")
  const cells = [[rows - 1, cols - 1], [rows - 1, cols - 2]]
  const deadline = Date.now() + 15000
  let seen
  do {
    seen = await cellColours(page, rows, cols, cells)
    if (isRed(seen[0]) && !isRed(seen[1])) return [rows, cols]
  } while (Date.now() < deadline)
  assert.fail(`the last cell of a ${rows}x${cols} terminal never showed red where it belongs: ${JSON.stringify(seen)}`)
}

/** Opens a guest session on the test peer and waits for its shell's prompt; returns the socket's output. */
async function openGuestShell(page) {
  const out = socketOutput(page)
  await quickConnect(page, s.url('/'), peer)
  await page.locator('[data-test=terminal][data-state=open]').waitFor()
  await waitForOutput(page, out, '$ ')
  return out
}

test('at a pixel ratio of 2 the whole terminal is on screen, with WebGL and with the DOM renderer after a lost context', needsPeer, async () => {
  for (const tag of ['phone', 'desktop']) {
    const guest = tag === 'phone' ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 2 })
    try {
      const page = guest.page
      const out = await openGuestShell(page)
      assert.equal(await page.evaluate(() => window.devicePixelRatio), 2)

      // WebGL draws into a canvas of twice the CSS size.
      const canvas = page.locator('[data-test=terminal]:visible .xterm-screen canvas:not(.xterm-link-layer)')
      const size = await canvas.evaluate((c) => ({ width: c.width, height: c.height, cssWidth: c.clientWidth, cssHeight: c.clientHeight }))
      assert.ok(Math.abs(size.width - 2 * size.cssWidth) <= 2 && Math.abs(size.height - 2 * size.cssHeight) <= 2, `canvas ${JSON.stringify(size)}`)
      const [rows, cols] = await cornerShows(page, out)
      assert.ok(cols > (tag === 'phone' ? 30 : 120) && rows > 20, `${rows}x${cols} for ${tag}`)
      await screenshotThemes(page, `terminal-dpr2-${tag}`)

      // A lost context that does not come back: the DOM renderer takes over, whole.
      await page.evaluate(() => {
        for (const c of document.querySelectorAll('[data-test=terminal] .xterm-screen canvas')) c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext()
      })
      await page.locator('[data-test=terminal]:visible .xterm-rows').waitFor({ timeout: 15000 })
      await cornerShows(page, out)
      await screenshot(page, `terminal-dpr2-dom-${tag}`)
      assert.deepEqual(guest.errors.map(String), [])
    } finally {
      await guest.close()
    }
  }
})

/**
 * The boxes of the visible terminal's screen (its cells, as many columns as
 * the shell was told), of its scrollbar and of its pane, and, where the DOM
 * renderer draws, of the `marker` glyph that ends a row of zeros: the last
 * column's own cell.
 */
async function lastColumnAndScrollbar(page, marker) {
  await settled(page)
  return page.locator('[data-test=terminal]:visible .xterm').evaluate((term, marker) => {
    const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom })
    const row = [...term.querySelectorAll('.xterm-rows > div')].find((r) => new RegExp(`0{10,}${marker}\\s*$`).test(r.textContent))
    let cell = null
    const walker = row && document.createTreeWalker(row, NodeFilter.SHOW_TEXT)
    for (let n = walker?.nextNode(); n; n = walker.nextNode()) {
      const at = n.data.lastIndexOf(marker)
      if (at < 0) continue
      const range = document.createRange()
      range.setStart(n, at)
      range.setEnd(n, at + marker.length)
      cell = box(range.getBoundingClientRect())
    }
    const bar = term.querySelector('.xterm-scrollable-element > .scrollbar.vertical')
    return {
      cell,
      screen: box(term.querySelector('.xterm-screen').getBoundingClientRect()),
      scrollbar: bar && box(bar.getBoundingClientRect()),
      pane: box(term.closest('[data-test=terminal]').getBoundingClientRect()),
    }
  }, marker)
}

/** Fails unless the box `last` (the last column) ends left of the scrollbar and inside the pane and the screen. */
function clearOfScrollbar(seen, last, what) {
  assert.ok(last && seen.scrollbar, `${what}: ${JSON.stringify(seen)}`)
  assert.ok(last.right <= seen.scrollbar.left + 0.5, `${what}: the last column ${JSON.stringify(last)} lies under the scrollbar ${JSON.stringify(seen.scrollbar)}`)
  assert.ok(last.right <= seen.pane.right && last.right <= 390, `${what}: the last column ${JSON.stringify(last)} reaches past the pane ${JSON.stringify(seen.pane)}`)
}

test("on a phone at a pixel ratio of 2 and of 3 the terminal's last column is whole, clear of its scrollbar, with WebGL and the DOM renderer", needsPeer, async () => {
  for (const ratio of [2, 3]) {
    const phone = await launchBrowser({ viewport: { width: 390, height: 844 }, deviceScaleFactor: ratio })
    try {
      const page = phone.page
      const out = await openGuestShell(page)
      // Enough output for a scrollback, so the scrollbar has something to scroll.
      await typeCommand(page, 'seq 1 200')
      await waitForOutput(page, out, '\n200')
      // A line exactly as wide as the shell was told the terminal is: zeros, then the marker in the last column.
      await typeCommand(page, 'printf "%0$(( $(stty size | cut -d" " -f2) - 1 ))d%s\\n" 0 Q')
      await waitForOutput(page, out, /0{10,}Q/)
      // WebGL draws the cells into a canvas as wide as the columns: its right edge is the last column's.
      const drawn = await lastColumnAndScrollbar(page, 'Q')
      clearOfScrollbar(drawn, drawn.screen, `ratio ${ratio}, WebGL`)
      await screenshot(page, `terminal-last-column-phone-dpr${ratio}`)

      // The DOM renderer, once the WebGL context is lost, draws the marker as text: its own box.
      // Its cells are measured anew, and the terminal fitted again: the line is written again for its width.
      await page.evaluate(() => {
        for (const c of document.querySelectorAll('[data-test=terminal] .xterm-screen canvas')) c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext()
      })
      await page.locator('[data-test=terminal]:visible .xterm-rows').waitFor()
      await settled(page)
      await typeCommand(page, 'printf "%0$(( $(stty size | cut -d" " -f2) - 1 ))d%s\\n" 0 R')
      await waitForScreen(page, /0{10,}R/)
      const text = await lastColumnAndScrollbar(page, 'R')
      clearOfScrollbar(text, text.cell, `ratio ${ratio}, DOM renderer`)
      clearOfScrollbar(text, text.screen, `ratio ${ratio}, DOM renderer's screen`)
      await screenshot(page, `terminal-last-column-phone-dpr${ratio}-dom`)
      assert.deepEqual(phone.errors.map(String), [])
    } finally {
      await phone.close()
    }
  }
})
