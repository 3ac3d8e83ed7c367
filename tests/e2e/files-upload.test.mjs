// Uploads to a host behind a slow link: the server is registered at a relay
// of this test's own in front of the loopback sshd, which passes at most
// 1 MB/s each way (the shared peers stay as fast as ever for the other
// tests). Before its first byte a file's row says what it waits for
// (checking the folder, opening the file); then its progress rises steadily,
// and every time left it shows is within a factor of two of the time that
// really remained. The same row on a phone screen.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chownSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { assertOnScreen, loaded, needsPeer, openTerminal, peer, peerServer, screenshot, SLOW, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

// Fast enough that the console's keepalive, which waits behind the bytes
// already queued on the link (up to the channel's 2 MB window), is answered
// well within its 5 s; slow enough that an upload of some MB takes seconds.
const RATE = 1_000_000

/**
 * A TCP relay on a free loopback port in front of target, passing at most
 * bytesPerSecond in each direction. It holds little itself: a side it reads
 * from is paused while more than 32 KB of it wait, so what the far end has
 * not taken stays in the sender's own buffers, as on a slow link.
 */
async function slowRelay(target, bytesPerSecond) {
  const TICK_MS = 20
  const HIGH = 32 * 1024
  const pipes = new Set()
  const sockets = new Set()
  const pipe = (from, to) => {
    const queue = []
    let queued = 0
    let budget = 0
    let ended = false
    const step = () => {
      budget = Math.min(budget + (bytesPerSecond * TICK_MS) / 1000, (3 * bytesPerSecond * TICK_MS) / 1000)
      while (budget >= 1 && queue.length) {
        const head = queue[0]
        const n = Math.min(head.length, Math.floor(budget))
        to.write(head.subarray(0, n))
        budget -= n
        queued -= n
        if (n === head.length) queue.shift()
        else queue[0] = head.subarray(n)
      }
      if (queued <= HIGH && from.isPaused()) from.resume()
      if (ended && queue.length === 0) {
        to.end()
        pipes.delete(step)
      }
    }
    from.on('data', (b) => {
      queue.push(b)
      queued += b.length
      if (queued > HIGH) from.pause()
    })
    from.on('end', () => (ended = true))
    from.on('close', () => pipes.delete(step))
    pipes.add(step)
  }
  const timer = setInterval(() => pipes.forEach((p) => p()), TICK_MS)
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.host)
    const close = () => {
      client.destroy()
      upstream.destroy()
    }
    for (const sock of [client, upstream]) {
      sockets.add(sock)
      sock.on('error', close).on('close', () => {
        sockets.delete(sock)
        close()
      })
    }
    pipe(client, upstream)
    pipe(upstream, client)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    port: server.address().port,
    async close() {
      clearInterval(timer)
      for (const sock of sockets) sock.destroy()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}

let dir = ''
let local = ''
let relay = null

before(async () => {
  if (!peer) return
  const uid = Number(execFileSync('id', ['-u', peer.user]).toString())
  const gid = Number(execFileSync('id', ['-g', peer.user]).toString())
  dir = mkdtempSync(path.join(peer.home, 'files-upload-e2e-'))
  chownSync(dir, uid, gid)
  local = mkdtempSync(path.join(os.tmpdir(), 'files-upload-e2e-'))
  relay = await slowRelay({ host: peer.host, port: peer.defaultSessionsPort }, RATE)
})

after(async () => {
  await relay?.close()
  if (dir) rmSync(dir, { recursive: true, force: true })
  if (local) rmSync(local, { recursive: true, force: true })
})

/**
 * A file of this test's own on this machine, named name, of bytes that
 * differ from place to place (a chunk written at a wrong offset shows).
 * Picked by its path, the browser reads it from the disk as it would a
 * user's. Answers its path and its bytes.
 */
function localFile(name, size) {
  const data = Buffer.alloc(size)
  for (let i = 0; i + 4 <= size; i += 4) data.writeUInt32LE(i, i)
  const file = path.join(local, name)
  writeFileSync(file, data)
  return { file, data }
}

const row = (page, name) => page.locator('[data-test=upload-item]:visible').filter({ has: page.locator('[data-test=upload-name]', { hasText: name }) })

/**
 * Registers a one-time hold on the next API request `matches` picks: answers
 * {held, release}. held resolves once the request is waiting; release()
 * removes the hold and lets it go on.
 */
async function holdNext(page, matches) {
  let seen
  const held = new Promise((resolve) => (seen = resolve))
  const pattern = (u) => matches(new URL(u))
  let waiting = null
  await page.route(pattern, (route) => {
    waiting = route
    seen()
  })
  return {
    held,
    async release() {
      // With no route left, requests go to the server untouched: a routed
      // request's body is handed to the test driver first, which would hide
      // how a chunk leaves the browser.
      await page.unroute(pattern)
      // The removal may have let it go on already.
      await waiting.continue().catch(() => {})
    },
  }
}

/**
 * Records the upload row at every change of the list until the file ended:
 * the time, the percentage of its bar and the status line.
 */
function recordRow(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const out = []
        const list = document.querySelector('[data-test=upload-list]')
        const read = () => {
          const r = list.querySelector('[data-test=upload-item]')
          if (!r) return
          const bar = r.querySelector('[role=progressbar]')
          const text = r.querySelector('[data-test=upload-status]').textContent.replace(/\s+/g, ' ').trim()
          const last = out[out.length - 1]
          const sample = { t: performance.now(), pct: Number(bar?.getAttribute('aria-valuenow')), text, state: r.dataset.state }
          if (!last || last.text !== sample.text || last.pct !== sample.pct || last.state !== sample.state) out.push(sample)
          if (r.dataset.state !== 'queued' && r.dataset.state !== 'uploading') {
            observer.disconnect()
            resolve(out)
          }
        }
        const observer = new MutationObserver(read)
        observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true })
        read()
      }),
  )
}

/** Seconds of a shown time left ("剩余 12 秒", "剩余 1 分 5 秒"), or null when none is shown. */
function timeLeftOf(text) {
  const m = /剩余 (?:(\d+) 分 )?(\d+) 秒/.exec(text)
  return m ? Number(m[1] ?? 0) * 60 + Number(m[2]) : null
}

async function openPanel(page) {
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'slow-host')
  await page.locator('[data-test=toggle-files]:visible').click()
  const input = page.locator('input[data-test=files-path]:visible')
  await input.fill(dir)
  await input.press('Enter')
  await page.locator('[data-test=file-panel]:visible [data-test=files-table] .el-table__empty-text, [data-test=file-panel]:visible [data-test=file-name]').first().waitFor()
  await loaded(page.locator('[data-test=file-panel]:visible'))
}

test('an upload to a slow host says what it waits for, then rises steadily with a time left close to the truth', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('slow-host', { port: relay.port }))
  // The harness answers this path in the browser; the test build of the
  // console answers it by itself, and with no route at all the chunks leave
  // the browser as they do for a user.
  await s.browser.context.unroute('**/api/update')
  await openPanel(page)

  const { file, data } = localFile('slow.bin', 16 * 1000 * 1000)
  const listed = await holdNext(page, (u) => u.pathname.endsWith('/list') && u.searchParams.get('path') === dir)
  await page.locator('[data-test=files-picker]').setInputFiles(file)
  await listed.held
  await row(page, 'slow.bin').filter({ hasText: '检查目标文件夹…' }).waitFor()
  const opened = await holdNext(page, (u) => u.pathname.endsWith('/upload/start'))
  await listed.release()
  await opened.held
  await row(page, 'slow.bin').filter({ hasText: '正在打开文件…' }).waitFor()
  assert.match(await row(page, 'slow.bin').innerText(), /0 B \/ 15\.3 MiB · 正在打开文件…/)
  await screenshot(page, 'files-upload-opening-1440')
  const recording = recordRow(page)
  await opened.release()
  const samples = await recording

  const end = samples[samples.length - 1]
  assert.equal(end.state, 'done', `the upload ended ${JSON.stringify(end)}`)
  assert.deepEqual(readFileSync(path.join(dir, 'slow.bin')), data)
  const sending = samples.filter((x) => x.state === 'uploading' && /\/s/.test(x.text))
  const seconds = (end.t - samples[0].t) / 1000
  const report = `${samples.length} readings over ${seconds.toFixed(1)} s:\n${samples.map((x) => `${((x.t - samples[0].t) / 1000).toFixed(1)} ${x.pct}% ${x.text}`).join('\n')}`

  // Many small steps, none of them a leap, and never back.
  const pcts = samples.filter((x) => x.state === 'uploading').map((x) => x.pct)
  assert.ok(new Set(pcts).size >= 20, `the bar took ${new Set(pcts).size} steps; ${report}`)
  for (let i = 1; i < pcts.length; i++) {
    assert.ok(pcts[i] >= pcts[i - 1], `the bar went back; ${report}`)
    assert.ok(pcts[i] - pcts[i - 1] <= 10, `the bar leapt from ${pcts[i - 1]}% to ${pcts[i]}%; ${report}`)
  }

  // The time left, wherever it is shown, against the time that really
  // remained; a shown time is whole seconds and is read up to a moment
  // late, hence a second of slack either way.
  const shown = sending.filter((x) => timeLeftOf(x.text) !== null)
  assert.ok(shown.length >= 5, `a time left was shown ${shown.length} times; ${report}`)
  for (const x of shown) {
    const left = timeLeftOf(x.text)
    const real = (end.t - x.t) / 1000
    assert.ok(left <= 2 * real + 1 && left >= real / 2 - 1, `"${x.text}" with ${real.toFixed(1)} s really left; ${report}`)
  }
})

test('the upload row is readable at both sizes', needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    await phone.context.unroute('**/api/update')
    await openPanel(phone.page)
    // The bar glides to each new width, and while bytes flow it always has
    // a new one: without the glide the page settles between two readings,
    // and the pictures show the row as it is.
    for (const page of [s.page, phone.page]) await page.addStyleTag({ content: '.el-progress-bar__inner { transition: none !important }' })
    const screens = [
      [s.page, 'desktop.bin', (name) => screenshot(s.page, name), '1440'],
      [phone.page, '手机上传的一个名字很长的文件.bin', phone.screenshot, '390'],
    ]
    for (const [page, name, shoot, size] of screens) {
      const { file, data } = localFile(name, 10 * 1000 * 1000)
      await page.locator('[data-test=files-picker]').setInputFiles(file)
      await row(page, name).filter({ hasText: /剩余 \d/ }).waitFor({ timeout: SLOW })
      await assertOnScreen(page, row(page, name).locator('[data-test=upload-name]'), 'the file name')
      await assertOnScreen(page, row(page, name).locator('[data-test=upload-status]'), 'the figures')
      await assertOnScreen(page, row(page, name).locator('[data-test=upload-cancel]'), 'the cancel button')
      await shoot(`files-upload-progress-${size}`)
      await page.locator('[data-test=upload-item][data-state=done]:visible').filter({ hasText: name }).waitFor({ timeout: SLOW })
      assert.deepEqual(readFileSync(path.join(dir, name)), data)
    }
  } finally {
    await phone.close()
  }
})
