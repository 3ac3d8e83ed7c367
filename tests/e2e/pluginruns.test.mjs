// The plugin frames page: a plugin's page runs in a frame with a plugin
// session on the host, and through the bridge script it reaches every area
// of the API, runs `uname -a`, streams `seq 1 5` and drives an interactive
// `sh` on the test sshd; for a stored server and for a quick session.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { ADMIN_PASSWORD, eventually, needsPeer, peer, peerServer, quickConnect, ROOT, screenshot, useSuite } from './lib/harness.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })
const CHECK_PAGE = path.join(ROOT, 'tests', 'fixtures', 'plugins', 'bridge-check.html')

// Areas whose tools the test sshd's host may lack: the call must reach the
// server's handler (no router "not found", no refused guard, no bridge
// failure), whatever that answers.
const REACH_ONLY = new Set(['services.list', 'firewall.rules', 'docker.list', 'disks.status', 'crontab.list'])
const REACHED = (text) => !/· not found$|没有当前主机|未登录|TypeError/.test(text)
// Administrator routes that name a stored server; a quick session's page has none.
const STORED_ONLY = new Set(['servers.get', 'command.batch'])

let pluginID = ''
let plainPluginID = ''

/** Opens the check plugin in the frames page and waits until every check ran; answers {name: line}. */
async function runChecks(page) {
  await page.locator('[data-test=plugin-item]').filter({ hasText: '桥接检查' }).click()
  const frame = page.frameLocator('[data-test=plugin-frame]')
  await frame.locator('#done').waitFor({ state: 'visible', timeout: 90000 })
  const results = {}
  for (const li of await frame.locator('li[data-check]').all()) {
    results[await li.getAttribute('data-check')] = { ok: (await li.getAttribute('data-ok')) === 'true', text: await li.innerText() }
  }
  return { frame, results }
}

async function assertCommandRuns(frame, results) {
  for (const name of ['command.run', 'command.runStream', 'command.runInteractive']) assert.ok(results[name]?.ok, results[name]?.text)
  assert.match(await frame.locator('#uname').innerText(), /^Linux /)
  // The stream hands over the data of every event: the command, its output, then "ok".
  assert.match((await frame.locator('#stream').innerText()).trim(), /^seq 1 5\s+1\s+2\s+3\s+4\s+5\s+ok$/)
  assert.match(await frame.locator('#interactive').innerText(), /inter-42/)
  assert.match(results['command.runInteractive'].text, /exited$/)
}

test('a plugin page works on a stored server through the bridge, and its session ends with the frame', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  const server = await s.api('POST', '/api/servers', peerServer('peer-box'))
  const code = await readFile(CHECK_PAGE, 'utf8')
  pluginID = (await s.api('POST', '/api/plugins', { name: '桥接检查', description: '逐项调用桥接脚本并显示结果', code })).id
  plainPluginID = (await s.api('POST', '/api/plugins', { name: '示例插件', description: '默认页面' })).id

  // The way in: the server's menu in the workspace.
  await page.goto(s.url('/workspace'))
  await page.locator('[data-test=server]').filter({ hasText: 'peer-box' }).locator('[data-test=server-more]').click()
  await page.locator('[data-test=server-plugins]').click()
  await page.waitForURL((u) => u.pathname === `/plugins/${server.id}`)
  await page.locator('[data-test=plugin-host]').filter({ hasText: 'peer-box' }).waitFor()
  await screenshot(page, 'plugin-frames-empty')

  const { frame, results } = await runChecks(page)
  await assertCommandRuns(frame, results)
  for (const [name, r] of Object.entries(results)) {
    if (REACH_ONLY.has(name)) assert.ok(REACHED(r.text), r.text)
    else assert.ok(r.ok, r.text)
  }
  assert.match(results['sftp.read'].text, /hello bridge/)
  assert.match(results['sftp.download'].text, /uploaded through the bridge/)
  assert.match(results['sftp.list'].text, /b\.txt c\.txt u\.txt/)
  assert.match(results['request'].text, /插件不存在/)
  assert.match(await page.locator('[data-test=session-state]').innerText(), /会话已连接/)
  await screenshot(page, 'plugin-frames')

  await page.setViewportSize({ width: 390, height: 844 })
  await page.locator('[data-test=plugin-picker]').waitFor()
  await screenshot(page, 'plugin-frames-phone')
  await page.setViewportSize({ width: 1440, height: 900 })

  // Closing the frame closes its session.
  const src = new URL(await page.locator('[data-test=plugin-frame]').getAttribute('src'), s.url())
  const session = src.searchParams.get('session_id')
  assert.equal(src.searchParams.get('server_id'), String(server.id))
  await page.locator('[data-test=close-frame]').click()
  await page.locator('[data-test=plugin-frame]').waitFor({ state: 'detached' })
  // The frame's close ends the session, which then no longer runs anything.
  await eventually(async () => {
    const res = await s.browser.context.request.fetch(s.url('/api/plugins/exec'), {
      method: 'POST',
      data: { session_id: session, command: 'id' },
    })
    return res.status() === 404
  }, 'the closed session refuses a command')
})

test('in a quick session the page works on the session host with the guest token', needsPeer, async () => {
  const { page } = s
  assert.ok(pluginID, 'the first test made the plugin')
  await quickConnect(page, s.url('/'), { ...peer, admin: ADMIN_PASSWORD })
  await page.locator('[data-test=guest-plugins]').click()
  await page.waitForURL((u) => u.pathname === '/plugins/0')
  await page.locator('[data-test=plugin-host]').filter({ hasText: `${peer.user}@${peer.host}` }).waitFor()

  const { frame, results } = await runChecks(page)
  const src = new URL(await page.locator('[data-test=plugin-frame]').getAttribute('src'), s.url())
  assert.ok(src.searchParams.get('guest'), 'the frame carries the guest token')
  await assertCommandRuns(frame, results)
  for (const [name, r] of Object.entries(results)) {
    if (STORED_ONLY.has(name)) continue
    if (REACH_ONLY.has(name)) assert.ok(REACHED(r.text), r.text)
    else assert.ok(r.ok, r.text)
  }
  await screenshot(page, 'plugin-frames-quick')
})

test('a guest without the administrator is told that plugins are not available', needsPeer, async () => {
  const { page } = s
  await quickConnect(page, s.url('/'), { ...peer, admin: '' })
  // No way in is offered; the address still shows the page.
  assert.equal(await page.locator('[data-test=guest-plugins]').count(), 0)
  await page.evaluate(() => {
    history.pushState({}, '', '/plugins/0')
    dispatchEvent(new PopStateEvent('popstate'))
  })
  await page.getByText('插件由管理员安装和管理，游客会话中不可用').waitFor()
})

test('the bridge builds each request as plugin pages expect', needsPeer, async () => {
  assert.ok(plainPluginID, 'the first test made the plugin')
  const page = await s.browser.context.newPage()
  try {
    // The default page loads the bridge; then every API call is answered here.
    const open = async (query) => {
      await page.goto(s.url(`/api/plugins/${plainPluginID}/render${query}`))
      await page.waitForFunction(() => typeof window.QUORDA === 'object')
    }
    const seen = []
    await page.route('**/api/**', async (route) => {
      const r = route.request()
      const u = new URL(r.url())
      if (u.pathname.endsWith('/render') || u.pathname === '/api/plugins/bridge.js') return route.continue()
      const body = r.postData()
      seen.push({ method: r.method(), url: u.pathname + u.search, body: body && !body.startsWith('--') ? body : null })
      if (u.pathname === '/api/not-json') return route.fulfill({ status: 502, contentType: 'text/plain', body: 'bad' })
      if (u.pathname === '/api/missing') return route.fulfill({ status: 404, json: { error: '插件不存在' } })
      if (u.pathname.endsWith('/upload/start')) return route.fulfill({ json: { upload_id: 'up1' } })
      return route.fulfill({ json: { ok: true } })
    })
    const call = async (expr) => {
      seen.length = 0
      const outcome = await page.evaluate(async (e) => {
        try {
          return { value: await (0, eval)(e) }
        } catch (err) {
          return { error: `${err.name}: ${err.message}` }
        }
      }, expr)
      return { ...outcome, requests: seen.map((x) => `${x.method} ${x.url}${x.body ? ' ' + x.body : ''}`) }
    }

    await open('')
    const cases = [
      ['QUORDA.monitor.get()', { error: 'Error: 没有当前主机', requests: [] }],
      ['QUORDA.monitor.get(7)', { requests: ['GET /api/servers/7/monitor'] }],
      ['QUORDA.processes.list(7)', { requests: ['GET /api/servers/7/processes?limit=100'] }],
      ["QUORDA.processes.list(7, 5, 'a b')", { requests: ['GET /api/servers/7/processes?limit=5&search=a%20b'] }],
      ['QUORDA.processes.kill(7, 12)', { requests: ['POST /api/servers/7/processes/12/kill {"signal":"TERM"}'] }],
      ["QUORDA.services.logs(7, 'a/b')", { requests: ['GET /api/servers/7/services/a%2Fb/logs?tail=200'] }],
      ["QUORDA.command.run(9, 'id', 5.7)", { requests: ['POST /api/plugins/exec {"session_id":"","command":"id","timeout_seconds":5}'] }],
      ["QUORDA.command.run(9, 'id', -3)", { requests: ['POST /api/plugins/exec {"session_id":"","command":"id","timeout_seconds":0}'] }],
      ['QUORDA.firewall.start(7)', { requests: ['POST /api/servers/7/firewall/start'] }],
      ["QUORDA.sftp.copy(7, '/a', '/b')", { requests: ['POST /api/sftp/7/copy {"src":"/a","dst":"/b","overwrite":false}'] }],
      ["QUORDA.sftp.write(7, '/a', 'x', {bom: 1})", { requests: ['POST /api/sftp/7/write {"path":"/a","content":"x","encoding":"utf-8","bom":true}'] }],
      ["QUORDA.request('GET', '/api/missing')", { error: 'Error: 插件不存在', requests: ['GET /api/missing'] }],
      ["QUORDA.request('GET', '/api/not-json')", { error: 'Error: Bad Gateway', requests: ['GET /api/not-json'] }],
    ]
    for (const [expr, want] of cases) {
      const got = await call(expr)
      assert.deepEqual(got.requests, want.requests, expr)
      assert.equal(got.error, want.error, expr)
    }
    // Chunk sizes are held between 1 MiB and 16 MiB.
    for (const [size, chunk, chunks] of [[1.5, 100, 2], [17, 64 * 1024 * 1024, 2]]) {
      const got = await call(`QUORDA.sftp.upload(7, '/f', new Blob([new Uint8Array(${size} * 1048576)]), { chunkSize: ${chunk} }).promise`)
      const sent = got.requests.filter((r) => r.startsWith('POST /api/sftp/7/upload/chunk'))
      assert.equal(sent.length, chunks, `${size} MiB in chunks of ${chunk}: ${got.requests.join(', ')}`)
      assert.equal(got.requests.at(-1), 'POST /api/sftp/7/upload/commit {"upload_id":"up1"}')
    }
    const zero = await call("(() => { try { QUORDA.command.runInteractive('sh', {}, { cols: 0 }) } catch (e) { return e.name + ': ' + e.message } })()")
    assert.equal(zero.value, 'TypeError: columns must be a positive integer')

    // With a guest token every request goes to the guest's host and carries it.
    await open('?guest=tok-1')
    assert.deepEqual((await call('QUORDA.monitor.get()')).requests, ['GET /api/guest/monitor?guest=tok-1'])
    assert.deepEqual((await call('QUORDA.sftp.list()')).requests, ['GET /api/sftp/0/list?path=%2F&guest=tok-1'])

    // The interactive socket: start first, then queued input, then only the last resize.
    const frames = []
    await page.routeWebSocket('**/ws/plugins/interactive**', (ws) => {
      frames.push(`url ${new URL(ws.url()).search}`)
      ws.onMessage((m) => {
        frames.push(typeof m === 'string' ? m : `bytes ${m.length}`)
        if (frames.length === 4) ws.send(JSON.stringify({ type: 'exit', reason: 'exited' }))
      })
    })
    const end = await page.evaluate(async () => {
      const run = QUORDA.command.runInteractive('sh', {}, { timeoutSeconds: 3 })
      run.write('ls\r')
      run.resize(100, 30)
      run.resize(120, 40)
      return await run.promise
    })
    assert.deepEqual(end, { type: 'exit', reason: 'exited' })
    assert.deepEqual(frames, [
      'url ?guest=tok-1',
      '{"type":"start","session_id":"","command":"sh","timeout_seconds":3,"cols":80,"rows":24}',
      'ls\r',
      '{"type":"resize","cols":120,"rows":40}',
    ])
  } finally {
    await page.close()
  }
})
