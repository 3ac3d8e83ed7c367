// The monitor page on the loopback sshd: the overview's figures and charts
// (filled from the history, then moving with the live socket), the process
// tab's search, details and the end of a process the test started, and the
// workspace sidebar's mini monitor, which shows the server of the terminal
// tab in front; at 1440x900 and on a phone.
import { after, test } from 'node:test'
import { readFileSync } from 'node:fs'
import assert from 'node:assert/strict'
import {
  assertOnScreen,
  chosenTabShown,
  eventually,
  lastMessage,
  launchBrowser,
  loaded,
  needsPeer,
  openTerminal,
  pageWidth,
  peer,
  peerServer,
  quickConnect,
  renderedLines,
  screenshot,
  settled,
  settledBox,
  SLOW,
  useSuite,
} from './lib/harness.mjs'
import { atBothSizes, launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })
let serverId = 0
let sleeperPid = 0
const sleeperArg = String(7000 + (process.pid % 2000))

/** The number of points the chart titled `title` holds. */
async function chartPoints(page, title) {
  const chart = page.locator('.trend').filter({ has: page.locator('.trend-title', { hasText: title }) })
  return Number(await chart.locator('.trend-canvas').getAttribute('data-points'))
}

// The sleepers this file started, ended when it ends, whatever became of its
// tests: one left by a failed test would outlive the run by hours and keep
// the peers' test user from being removed. The peers' sshd is on this
// machine, so each is ended here, while it is still that sleeper.
const sleepers = new Set()
after(() => {
  for (const pid of sleepers) {
    let cmdline = ''
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
    } catch {
      continue
    }
    if (cmdline !== `sleep\0${sleeperArg}\0`) continue
    try {
      process.kill(pid)
    } catch {}
  }
})

/** Starts a sleeper on the host whose parent reaps it once it ends; answers its pid. */
async function startSleeper() {
  const started = await s.api('POST', `/api/servers/${serverId}/run-command`, {
    command:
      `d=$(mktemp -d "$HOME/monitor-e2e.XXXXXX") && (sh -c 'sleep ${sleeperArg} & echo $!; wait' >"$d/pid" 2>/dev/null &); ` +
      'for i in 1 2 3 4 5 6 7 8 9 10; do [ -s "$d/pid" ] && break; sleep 0.1; done; cat "$d/pid"; rm -rf "$d"',
  })
  const pid = Number(started.output.trim())
  assert.ok(pid > 1, `sleeper pid: ${started.output}`)
  sleepers.add(pid)
  return pid
}

test('the overview fills its charts from the history and then moves live', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  serverId = (await s.api('POST', '/api/servers', peerServer('monitor-box'))).id
  // Two snapshots through the route: the history holds two points.
  for (let i = 0; i < 2; i++) await s.api('GET', `/api/servers/${serverId}/monitor`)
  assert.equal((await s.api('GET', `/api/servers/${serverId}/monitor/history`)).series.length, 2)

  await page.goto(s.url(`/monitor/${serverId}`))
  const facts = page.locator('section.facts')
  await facts.waitFor({ timeout: SLOW })
  assert.notEqual((await facts.locator('.host').innerText()).trim(), '—')
  assert.match(await facts.innerText(), /内核/)
  assert.match(await page.locator('[data-test=memory]').innerText(), /\d.* \/ \d/)
  await page.locator('.live-tag', { hasText: '实时' }).waitFor()
  assert.ok((await chartPoints(page, 'CPU 与内存')) >= 2, 'the charts start from the history')

  // One second between snapshots: the charts keep growing.
  await page.locator('.interval').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: /^1 秒$/ }).click()
  const before = await chartPoints(page, 'CPU 与内存')
  await eventually(async () => (await chartPoints(page, '网络（主网卡）')) >= before + 2, 'two more live points')
  // The file systems and the watched services (no systemd here: "unknown").
  await page.locator('.fs .name', { hasText: /^\/$/ }).first().waitFor()
  await page.locator('.service', { hasText: 'sshd' }).waitFor()
  await screenshot(page, 'monitor-overview')
})

const CHARTS = ['CPU 与内存', '负载', '网络（主网卡）', '磁盘读写']

/** The seconds the chart titled `title`'s time axis spans across its canvas, as the chart drew it. */
async function chartSpan(page, title) {
  const chart = page.locator('.trend').filter({ has: page.locator('.trend-title', { hasText: title }) })
  return Number(await chart.locator('.trend-canvas').getAttribute('data-span'))
}

test("a new server's first point is drawn on an axis of a few minutes, not of a day; at 1440x900 and on a phone", needsPeer, async () => {
  const fresh = (await s.api('POST', '/api/servers', peerServer('monitor-first-point'))).id
  const phone = await launchPhone({ session: s.browser.context })
  try {
    for (const page of [s.page, phone.page]) {
      // No history yet, and of the live socket only its first snapshot: one point.
      await page.route(`**/api/servers/${fresh}/monitor/history`, (route) => route.fulfill({ json: { series: [] } }))
      await page.routeWebSocket(new RegExp(`/ws/monitor/${fresh}\\b`), (ws) => {
        const server = ws.connectToServer()
        let snapshots = 0
        server.onMessage((m) => {
          if (String(m).includes('"hostname"') && snapshots++ === 0) ws.send(m)
        })
      })
      await page.goto(s.url(`/monitor/${fresh}`))
      await page.locator('section.facts').waitFor({ timeout: SLOW })
      for (const title of CHARTS) {
        await eventually(async () => (await chartPoints(page, title)) === 1, `${title}: one point`)
        const span = await chartSpan(page, title)
        assert.ok(span >= 120 && span <= 900, `${title}: its time axis spans ${span} s`)
      }
      await screenshot(page, page === phone.page ? 'monitor-first-point-phone' : 'monitor-first-point')
    }
  } finally {
    await phone.close()
    await s.api('DELETE', `/api/servers/${fresh}`)
  }
})

/** The value labels of the chart titled `title`'s axis, as the chart chose them. */
async function axisLabels(page, title) {
  const chart = page.locator('.trend').filter({ has: page.locator('.trend-title', { hasText: title }) })
  return ((await chart.locator('.trend-canvas').getAttribute('data-axis')) ?? '').split('|')
}

test('the overview refreshes at the page\'s own interval, names its server and leaves gaps in its charts', needsPeer, async () => {
  const { page } = s
  await s.api('PUT', '/api/settings', { monitor_page_interval: '10' })
  // A history that stopped ten minutes ago: the page was closed meanwhile.
  // Its tiny rates once gave the network axis the labels "1 B/s, 1 B/s, 0 B/s".
  const now = Math.floor(Date.now() / 1000)
  const series = [620, 610, 600].map((ago, i) => ({
    t: now - ago, cpu_percent: 5 + i, mem_percent: 40, swap_percent: 0, load1: 0.1,
    rx_bps: 0.5 * (i + 1), tx_bps: 0.25, disks: null, disk_io: null, temps: null,
  }))
  await page.route(`**/api/servers/${serverId}/monitor/history`, (route) => route.fulfill({ json: { series } }))
  const sockets = []
  const listen = (ws) => sockets.push(ws.url())
  page.on('websocket', listen)
  try {
    for (const theme of ['dark', 'light']) {
      await page.goto(s.url(`/monitor/${serverId}`))
      await page.evaluate((t) => (t === 'light' ? localStorage.setItem('theme', 'light') : localStorage.removeItem('theme')), theme)
      await page.reload()
      await page.locator('[data-test=monitor-title]', { hasText: 'monitor-box' }).waitFor()
      await page.locator('section.facts').waitFor({ timeout: SLOW })
      assert.match(await page.locator('[data-test=monitor-title]').innerText(), /服务器监控 · monitor-box/)
      assert.match(await page.locator('.interval').innerText(), /^10 秒$/m)
      // uptime -p's words and the watched services' states in Chinese, the raw words in a tooltip.
      const uptime = page.locator('[data-test=monitor-uptime]')
      assert.match(await uptime.getAttribute('title'), /^up /)
      assert.doesNotMatch(await uptime.innerText(), /up|minute|hour|day/)
      const state = page.locator('[data-test=monitor-service-state]').first()
      assert.equal(await state.innerText(), '未知', `the state ${await state.getAttribute('title')}`)
      // The history's three points, a gap, then the live points.
      await eventually(async () => (await chartPoints(page, 'CPU 与内存')) >= 5, 'the history and a live point')
      const usage = page.locator('.trend').filter({ hasText: 'CPU 与内存' }).locator('.trend-canvas')
      assert.equal(await usage.getAttribute('data-gaps'), '1', 'one gap where the page was closed')
      for (const title of ['网络（主网卡）', '磁盘读写']) {
        const labels = await axisLabels(page, title)
        assert.ok(labels.length >= 2, `${title}: ${labels}`)
        assert.equal(new Set(labels).size, labels.length, `${title} repeats a label: ${labels}`)
      }
      await screenshot(page, `monitor-overview-interval-${theme}`)
    }
    assert.ok(sockets.length > 0 && sockets.every((u) => /[?&]interval=10(&|$)/.test(u)), `sockets: ${sockets}`)

    await page.evaluate(() => localStorage.removeItem('theme'))

    // On a phone (at its pixel ratio) the title wraps and nothing runs off the side.
    const phone = await launchPhone({ session: s.browser.context })
    try {
      await phone.page.route(`**/api/servers/${serverId}/monitor/history`, (route) => route.fulfill({ json: { series } }))
      for (const theme of ['dark', 'light']) {
        await phone.page.goto(s.url(`/monitor/${serverId}`))
        await phone.page.evaluate((t) => (t === 'light' ? localStorage.setItem('theme', 'light') : localStorage.removeItem('theme')), theme)
        await phone.page.reload()
        await phone.page.locator('[data-test=monitor-title]', { hasText: 'monitor-box' }).waitFor({ timeout: SLOW })
        await phone.page.locator('section.facts').waitFor({ timeout: SLOW })
        await eventually(async () => (await chartPoints(phone.page, 'CPU 与内存')) >= 5, 'a live point on the phone')
        const width = await pageWidth(phone.page)
        assert.ok(width <= 390, `page is ${width}px wide`)
        const title = await settledBox(phone.page.locator('[data-test=monitor-title]'))
        assert.ok(title.x >= 0 && title.x + title.width <= 390, `the title spans ${title.x}..${title.x + title.width}`)
        await screenshot(phone.page, `monitor-overview-interval-phone-${theme}`)
      }
    } finally {
      await phone.close()
    }
  } finally {
    page.off('websocket', listen)
    await page.unroute(`**/api/servers/${serverId}/monitor/history`)
    await s.api('PUT', '/api/settings', { monitor_page_interval: '' })
  }
})

test('the processes tab searches, shows details and ends the test\'s own process', needsPeer, async () => {
  const { page } = s
  sleeperPid = await startSleeper()

  await page.locator('.el-tabs__item', { hasText: '进程' }).click()
  const table = page.locator('.processes .el-table')
  await table.locator('.el-table__body tr').first().waitFor({ timeout: SLOW })
  await page.locator('.processes input[aria-label=搜索进程]').fill(String(sleeperPid))
  // The sleeper's own row is the one whose PID cell is its pid: another test's
  // process may carry the same digits in its command line, and match too.
  const row = table.locator('.el-table__body tr').filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^\\s*${sleeperPid}\\s*$`) }) })
  await row.waitFor()
  await eventually(
    async () => (await table.locator('.el-table__body tr').allInnerTexts()).every((t) => t.includes(String(sleeperPid))),
    'only the processes matching the pid shown',
  )
  assert.match(await row.innerText(), /sleep/)
  // The login's name is longer than top's column: it is shown whole, not cut to "varnokt+".
  const owner = process.env.VARNOK_TEST_SSH_USER
  assert.equal((await row.locator('[data-test=proc-owner]').innerText()).trim(), owner)

  await row.getByRole('button', { name: '详情' }).click()
  const detail = page.locator('.process-dialog')
  await detail.locator('.cmdline', { hasText: `sleep ${sleeperArg}` }).waitFor()
  assert.ok((await detail.innerText()).includes(owner), 'the detail names the owner in full')
  await screenshot(page, 'monitor-process-detail')
  await detail.locator('.el-dialog__headerbtn').click()
  await detail.waitFor({ state: 'hidden' })

  // Sorting by a column; then the search again narrows to the sleeper.
  await page.locator('.processes input[aria-label=搜索进程]').fill('')
  const pidHeader = table.locator('th', { hasText: 'PID' }).first()
  await pidHeader.locator('.sort-caret.ascending').click()
  let pids = (await table.locator('.el-table__body tr td:first-child').allInnerTexts()).map(Number)
  assert.deepEqual(pids, [...pids].sort((a, b) => a - b), 'sorted by PID, smallest first')
  await pidHeader.locator('.sort-caret.descending').click()
  pids = (await table.locator('.el-table__body tr td:first-child').allInnerTexts()).map(Number)
  assert.deepEqual(pids, [...pids].sort((a, b) => b - a), 'sorted by PID, largest first')
  await screenshot(page, 'monitor-processes')
  await page.locator('.processes input[aria-label=搜索进程]').fill(String(sleeperPid))
  await row.waitFor()

  await row.locator(`[data-test=kill-${sleeperPid}]`).click()
  await page.locator('.el-dropdown-menu__item:visible', { hasText: '结束（TERM）' }).click()
  const box = page.locator('.el-message-box')
  await box.waitFor()
  const asked = await box.innerText()
  assert.ok(asked.includes(String(sleeperPid)) && asked.includes('sleep'), `the confirmation names the process: ${asked}`)
  await box.getByRole('button', { name: '结束进程' }).click()
  assert.match(await lastMessage(page), new RegExp(`已向进程 ${sleeperPid} 发送 TERM 信号`))
  await eventually(async () => {
    const res = await s.browser.context.request.get(s.url(`/api/servers/${serverId}/processes/${sleeperPid}`))
    return res.status() === 404
  }, 'the process to be gone')
  // Its own row goes from the list; another process whose number or
  // command line holds the same digits (another suite's, on a shared
  // host) may still match the search.
  await row.waitFor({ state: 'detached', timeout: SLOW })
  // A search that nothing matches says so.
  await page.locator('.processes input[aria-label=搜索进程]').fill(`varnok-none-${sleeperPid}-${Date.now()}`)
  await table.getByText('没有匹配的进程').waitFor({ timeout: SLOW })
})

test('the sidebar shows the current server\'s live figures', needsPeer, async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  await page.locator('aside [data-test=server]', { hasText: 'monitor-box' }).click()
  const mini = page.locator('[data-test=mini-monitor]')
  await mini.locator('[data-test=mini-cpu]').waitFor({ timeout: SLOW })
  assert.match(await mini.innerText(), /内存/)
  assert.match(await mini.innerText(), /↓ .*\/s/)
  await screenshot(page, 'monitor-mini')
  await mini.locator('[data-test=open-monitor]').click()
  await page.waitForURL((u) => u.pathname === `/monitor/${serverId}`)
})

test("the sidebar's live monitor shows the server of the terminal tab in front, named; at 1440x900 and on a phone", needsPeer, async () => {
  await s.setupAdmin()
  const [first, second] = [`mini-front-a-${process.pid}`, `mini-front-b-${process.pid}`]
  for (const name of [first, second]) await s.api('POST', '/api/servers', peerServer(name))
  await atBothSizes(s, {}, async ({ page, onPhone, shot }) => {
    await page.goto(s.url('/workspace'))
    // Opened from the tab strip's menu, not from the list.
    await openTerminal(page, first)
    await openTerminal(page, second)
    const mini = page.locator('[data-test=mini-monitor]')
    /** Sees the sidebar mark the server and its monitor show it by name, with figures; on a phone the list is a drawer. */
    const shows = async (name, shotName) => {
      if (onPhone) await page.getByRole('button', { name: '服务器列表' }).click()
      await mini.locator('.title', { hasText: `实时监控 · ${name}` }).waitFor({ timeout: SLOW })
      await mini.locator('[data-test=mini-cpu]').waitFor({ timeout: SLOW })
      const marked = await page.locator('aside [data-test=server][aria-current=true]').allInnerTexts()
      assert.ok(marked.length === 1 && marked[0].includes(name), `the list marks ${JSON.stringify(marked)}, not ${name}`)
      await settled(page)
      await assertOnScreen(page, mini.locator('.title'), "the monitor's title")
      if (shotName) await shot(shotName)
      if (onPhone) {
        await page.locator('.scrim').click({ position: { x: 370, y: 400 } })
        await page.locator('.scrim').waitFor({ state: 'detached' })
      }
    }
    await shows(second)
    await page.locator('[data-test=terminal-tab]').filter({ hasText: first }).click()
    await shows(first, 'monitor-mini-front')
    await page.locator('[data-test=terminal-tab]').filter({ hasText: second }).click()
    await shows(second)
    for (const name of [first, second]) await page.locator('[data-test=terminal-tab]').filter({ hasText: name }).locator('[data-test=close-tab]').click()
  })
})

test('the monitor page and its dialogs fit a phone', needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const { page } = phone
    await page.goto(s.url(`/monitor/${serverId}`))
    await page.locator('section.facts').waitFor({ timeout: SLOW })
    const width = await pageWidth(page)
    assert.ok(width <= 390, `page is ${width}px wide`)
    // In the narrow gauges and file-system heads a line may break at the
    // slash, never inside a size.
    const figures = page.locator('[data-test=memory], [data-test=swap], [data-test=fs-size]')
    for (let i = 0; i < (await figures.count()); i++) {
      const shown = figures.nth(i)
      const sizes = (await shown.innerText()).split('/').map((t) => t.trim())
      const lines = await renderedLines(shown)
      for (const size of sizes) assert.ok(lines.some((l) => l.includes(size)), `"${size}" is split over ${JSON.stringify(lines)}`)
    }
    await screenshot(page, 'monitor-overview-phone')
  } finally {
    await phone.close()
  }
})

test('a process reads whole on a phone, and its details fit', needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const { page } = phone
    // A process of the test's own, which lives until the test ends it: one
    // found in the list may be gone by the time its details are asked for.
    const pid = await startSleeper()
    await page.goto(s.url(`/monitor/${serverId}`))
    await page.locator('.el-tabs__item', { hasText: '进程' }).click()
    await page.locator('.processes input[aria-label=搜索进程]').fill(String(pid))
    const row = page.locator('.processes .el-table__body tr').filter({ hasText: String(pid) }).first()
    await row.waitFor({ timeout: SLOW })
    await loaded(page.locator('.processes'))
    // PID, command, owner, CPU and the actions, without scrolling sideways.
    await assertOnScreen(page, row.getByText(String(pid), { exact: true }), 'the PID')
    assert.equal((await row.locator('[data-test=proc-command]').innerText()).trim(), `sleep ${sleeperArg}`)
    await assertOnScreen(page, row.locator('[data-test=proc-command]'), 'the command')
    await assertOnScreen(page, row.locator('[data-test=proc-owner]'), 'the owner')
    await assertOnScreen(page, row.locator('[data-test=proc-cpu]'), 'the CPU share')
    await assertOnScreen(page, row.getByRole('button', { name: '详情' }), 'the details button')
    await assertOnScreen(page, row.locator(`[data-test=kill-${pid}]`), 'the end button')
    await screenshot(page, 'monitor-processes-phone')
    await row.getByRole('button', { name: '详情' }).click()
    const dialog = page.locator('.process-dialog')
    await dialog.locator('.el-descriptions, .el-alert').first().waitFor()
    assert.equal(await dialog.locator('.el-alert').count(), 0, `details failed: ${await dialog.innerText()}`)
    await s.api('POST', `/api/servers/${serverId}/run-command`, { command: `kill ${pid}` })
    const box = await settledBox(dialog)
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `the dialog spans ${box.x}..${box.x + box.width}`)
    await screenshot(page, 'monitor-process-detail-phone')
  } finally {
    await phone.close()
  }
})

// ---- the tab in the address, a guest's heading, a search by command line ----



test('the chosen tab is kept in the address across a reload, at 1440x900 and on a phone', needsPeer, async () => {
  const { page } = s
  await page.goto(s.url(`/monitor/${serverId}`))
  await page.locator('section.facts').waitFor({ timeout: SLOW })
  assert.equal(new URL(page.url()).search, '', 'the first tab needs no parameter')
  await page.locator('.el-tabs__item', { hasText: '进程' }).click()
  await page.waitForURL((u) => u.searchParams.get('tab') === 'processes')
  await page.reload()
  await chosenTabShown(page, '进程')
  await page.locator('.processes .el-table__body tr').first().waitFor({ timeout: SLOW })
  await screenshot(page, 'monitor-tab-kept')
  // Back to the first tab: the parameter goes; a tab the page does not know opens the first.
  await page.locator('.el-tabs__item', { hasText: '概览' }).click()
  await page.waitForURL((u) => !u.searchParams.has('tab'))
  await page.goto(s.url(`/monitor/${serverId}?tab=nothing`))
  await chosenTabShown(page, '概览')

  const phone = await launchPhone({ session: s.browser.context })
  try {
    const p = phone.page
    await p.goto(s.url(`/monitor/${serverId}`))
    await p.locator('.el-tabs__item', { hasText: 'SSH 登录日志' }).click()
    await p.waitForURL((u) => u.searchParams.get('tab') === 'ssh-logs')
    await p.reload()
    // The last tab of the strip: scrolled into the phone's view.
    await chosenTabShown(p, 'SSH 登录日志')
    await p.locator('.sshlog:visible').waitFor()
    assert.ok(!/guest|token/i.test(p.url()), p.url())
    await phone.screenshot('monitor-tab-kept-phone')
  } finally {
    await phone.close()
  }
})

test("on a phone the monitor page's tabs are all whole in their strip, whichever is chosen", needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    const strip = page.locator('.simple-page > .body > .el-tabs > .el-tabs__header .el-tabs__nav-scroll')
    const tabs = page.locator('.simple-page > .body > .el-tabs > .el-tabs__header .el-tabs__item')
    // The first tab, and the last, which a strip scrolled to show it once cut the tab at its left edge to a sliver.
    for (const [query, label] of [['', '概览'], ['?tab=ssh-logs', 'SSH 登录日志'], ['?tab=firewall', '防火墙']]) {
      await page.goto(s.url(`/monitor/${serverId}${query}`))
      await chosenTabShown(page, label)
      const box = await settledBox(strip)
      const n = await tabs.count()
      assert.equal(n, 9)
      for (let i = 0; i < n; i++) {
        const tab = await tabs.nth(i).boundingBox()
        const name = (await tabs.nth(i).innerText()).trim()
        assert.ok(
          tab.width > 0 && tab.x >= box.x - 0.5 && tab.x + tab.width <= box.x + box.width + 0.5 && tab.x >= 0 && tab.x + tab.width <= 390,
          `${label} chosen: the tab ${name} spans ${tab.x}..${tab.x + tab.width}, its strip ${box.x}..${box.x + box.width}`,
        )
      }
      await phone.screenshot(`monitor-tabs-phone${query ? '-' + query.slice(5) : ''}`)
    }
  } finally {
    await phone.close()
  }
})

test("a guest's monitor page names the guest's host, at 1440x900 and on a phone", needsPeer, async () => {
  const want = `${peer.user}@${peer.host}${peer.port !== 22 ? `:${peer.port}` : ''}`
  for (const phone of [false, true]) {
    const b = phone ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      const page = b.page
      await quickConnect(page, s.url('/'), peer)
      if (phone) await page.getByRole('button', { name: '服务器列表' }).click()
      await page.locator('[data-test=open-monitor]').click()
      await page.waitForURL((u) => u.pathname === '/monitor/0')
      const title = page.locator('[data-test=monitor-title]')
      await title.filter({ hasText: want }).waitFor()
      assert.match(await title.innerText(), new RegExp(`服务器监控 · ${want.replaceAll('.', '\\.')}`))
      assert.match(await title.innerText(), /游客会话/)
      await page.locator('section.facts').waitFor({ timeout: SLOW })
      await assertOnScreen(page, title, 'the heading')
      await screenshot(page, phone ? 'monitor-guest-phone' : 'monitor-guest')
    } finally {
      await b.close()
    }
  }
})

test('a process is found by the arguments of its command line, at 1440x900 and on a phone', needsPeer, async () => {
  const pid = await startSleeper()
  try {
    const phone = await launchPhone({ session: s.browser.context })
    try {
      for (const page of [s.page, phone.page]) {
        await page.goto(s.url(`/monitor/${serverId}?tab=processes`))
        const search = page.locator('.processes input[aria-label=搜索进程]')
        await search.fill(sleeperArg)
        const row = page.locator('.processes .el-table__body tr').filter({ hasText: String(pid) }).first()
        await row.waitFor({ timeout: SLOW })
        await loaded(page.locator('.processes'))
        assert.match(await row.innerText(), new RegExp(`sleep ${sleeperArg}`))
        if (page === phone.page) {
          await assertOnScreen(page, row.locator('[data-test=proc-command]'), 'the command line')
          await phone.screenshot('monitor-process-search-phone')
        } else {
          await screenshot(page, 'monitor-process-search')
        }
      }
    } finally {
      await phone.close()
    }
  } finally {
    await s.api('POST', `/api/servers/${serverId}/run-command`, { command: `kill ${pid}` })
  }
})
