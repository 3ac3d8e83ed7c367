// Quick commands in the workspace: the administrator adds one with a
// "{{variable}}" placeholder in the manager, the picker asks for the value,
// runs the finished command online and types it into an open terminal; a
// batch run lists every server's
// result in the order asked; a guest sees only the shared commands and runs
// them on its own host.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, screenshot, setupSuite } from './lib/harness.mjs'

const peer = process.env.VARNOK_TEST_SSH_PORT
  ? {
      host: process.env.VARNOK_TEST_SSH_HOST || '127.0.0.1',
      port: Number(process.env.VARNOK_TEST_SSH_PORT),
      user: process.env.VARNOK_TEST_SSH_USER,
      password: process.env.VARNOK_TEST_SSH_PASSWORD,
    }
  : null
const needsPeer = { skip: peer ? false : 'no test peers (run through scripts/run-tests)' }

let s
before(async () => {
  s = await setupSuite()
})
after(async () => {
  assert.deepEqual(s?.browser.errors.map(String) ?? [], [], 'uncaught page errors')
  await s?.done()
})

/** Calls the API with the browser's own cookies (the administrator's session once set up). */
async function api(method, path, data) {
  const res = await s.browser.context.request.fetch(s.url(path), { method, data })
  const body = await res.json().catch(() => null)
  assert.ok(res.ok(), `${method} ${path}: ${res.status()} ${JSON.stringify(body)}`)
  return body
}

const drawer = () => s.page.locator('.el-drawer').filter({ hasText: '快捷命令' })

test('the administrator adds a quick command with a variable, fills it in the picker and runs it online', needsPeer, async () => {
  const { page } = s
  await api('POST', '/api/setup', { password: 'e2e-admin-pw' })
  await api('POST', '/api/servers', { name: 'web-1', host: peer.host, port: peer.port, username: peer.user, auth_type: 'password', password: peer.password })
  await api('POST', '/api/quick-commands', { name: '仅管理员：重启', command: 'echo reboot', scope: 'admin' })

  await page.goto(s.url('/workspace'))
  await page.locator('[data-test=open-quick-commands]').click()
  await drawer().locator('[data-test=qc-item]').first().waitFor()
  await drawer().locator('[data-test=qc-manage]').click()

  const manager = page.locator('.el-dialog').filter({ hasText: '管理快捷命令' })
  await manager.locator('[data-test=qc-new]').click()
  const form = page.locator('.el-dialog').filter({ hasText: '新建快捷命令' })
  await form.getByPlaceholder('例如：查看日志').fill('问候')
  await form.getByPlaceholder('例如：tail -n {{行数}} {{文件}}').fill('echo "hello {{ who }}"; id -un')
  // An undeclared placeholder is pointed out before anything is sent.
  await form.locator('[data-test=qc-problem]').filter({ hasText: '变量 who 缺少定义' }).waitFor()
  await form.locator('[data-test=qc-detect]').click()
  await form.locator('[data-test=qc-var] input').first().waitFor()
  assert.equal(await form.locator('[data-test=qc-var] input').first().inputValue(), 'who')
  await screenshot(page, 'quick-command-form')
  await form.locator('[data-test=qc-save]').click()
  await manager.locator('[data-test=qc-row]').filter({ hasText: '问候' }).waitFor()
  await screenshot(page, 'quick-command-manager')
  await page.keyboard.press('Escape')
  await manager.waitFor({ state: 'hidden' })

  await drawer().locator('[data-test=qc-item]').filter({ hasText: '问候' }).click()
  const detail = drawer().locator('[data-test=qc-detail]')
  // No value yet: the command cannot be run, and says what is missing.
  await detail.getByText('请填写：who').waitFor()
  assert.equal(await detail.locator('[data-test=qc-run]').isDisabled(), true)
  // No terminal is open, so there is nothing to type into.
  assert.equal(await detail.locator('[data-test=qc-send]').isDisabled(), true)

  await detail.locator('input[data-test=qc-var-who]').fill('varnok')
  assert.equal(await detail.locator('[data-test=qc-preview]').innerText(), 'echo "hello varnok"; id -un')
  await detail.locator('[data-test=qc-run]').click()
  await detail.locator('[data-test=run-output]').filter({ hasText: 'hello varnok' }).waitFor()
  assert.equal(await detail.locator('[data-test=run-output]').innerText(), `hello varnok\n${peer.user}`)
  assert.equal(await detail.locator('[data-test=run-error]').innerText(), '执行成功')
  await screenshot(page, 'quick-command-run-online')

  // A command that fails remotely still shows its output, with the error beside it.
  await detail.locator('input[data-test=qc-var-who]').fill('x"; exit 3; echo "')
  await detail.locator('[data-test=qc-run]').click()
  await detail.locator('[data-test=run-error]').filter({ hasText: '执行失败: Process exited with status 3' }).waitFor()
  assert.equal(await detail.locator('[data-test=run-output]').innerText(), 'hello x')
  await page.keyboard.press('Escape')
})

/** The visible terminal's screen text; without WebGL xterm.js draws its rows as elements. */
async function waitForScreen(page, want, timeout = 15000) {
  const deadline = Date.now() + timeout
  let last = ''
  while (Date.now() < deadline) {
    last = await page.locator('[data-test=terminal]:visible .xterm-rows').innerText().catch(() => '')
    if (last.includes(want)) return
    await page.waitForTimeout(100)
  }
  assert.fail(`terminal never showed ${want}; it shows:\n${last}`)
}

test('the picker types the filled command into the open terminal', needsPeer, async () => {
  const { page } = s
  await page.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext
    HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
      return /webgl/.test(type) ? null : getContext.call(this, type, ...rest)
    }
  })
  await page.goto(s.url('/workspace'))
  await page.locator('[data-test=new-terminal]').click()
  await page.locator('[data-test=server-menu]').getByText('web-1').click()
  await page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-1' }).waitFor()
  await waitForScreen(page, '$')

  await page.locator('[data-test=open-quick-commands]').click()
  await drawer().locator('[data-test=qc-item]').filter({ hasText: '问候' }).click()
  const detail = drawer().locator('[data-test=qc-detail]')
  // The value is shell text: the terminal's shell works out the sum.
  await detail.locator('input[data-test=qc-var-who]').fill('t-$((40+2))')
  await detail.locator('[data-test=qc-send]').click()
  await drawer().waitFor({ state: 'hidden' })
  await waitForScreen(page, 'hello t-42')
  await waitForScreen(page, `\n${peer.user}`)
  await screenshot(page, 'quick-command-terminal')

  await page.locator('[data-test=close-tab]').click()
  await page.getByText('尚未打开终端').waitFor()
})

test('a batch run shows a progress line, then every result in the order asked', needsPeer, async () => {
  const { page } = s
  await api('POST', '/api/servers', { name: 'web-2', host: peer.host, port: peer.port, username: peer.user, auth_type: 'password', password: peer.password })
  await api('POST', '/api/servers', { name: 'wrong-password', host: peer.host, port: peer.port, username: peer.user, auth_type: 'password', password: 'not-the-password' })

  await page.goto(s.url('/workspace'))
  await page.locator('[data-test=open-batch]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '批量执行命令' })
  await dialog.locator('[data-test=batch-server]').nth(2).waitFor()
  await dialog.getByRole('button', { name: '全选' }).click()
  await dialog.locator('[data-test=batch-count]').filter({ hasText: '已选 3 / 100' }).waitFor()
  await dialog.locator('textarea[data-test=run-command-input]').fill('sleep 1; echo "on $(id -un)"')
  await dialog.locator('[data-test=run-command-go]').click()
  await dialog.locator('[data-test=batch-progress]').filter({ hasText: '正在 3 台主机上执行' }).waitFor()
  await screenshot(page, 'batch-run-progress')

  await dialog.locator('[data-test=batch-summary]').waitFor({ timeout: 40000 })
  const rows = dialog.locator('[data-test=batch-result]')
  assert.equal(await rows.count(), 3)
  const names = await rows.locator('.result-head .server-name').allInnerTexts()
  assert.deepEqual(names, ['web-1', 'web-2', 'wrong-password'])
  assert.equal(await rows.nth(0).locator('[data-test=run-output]').innerText(), `on ${peer.user}`)
  assert.match(await rows.nth(2).locator('[data-test=run-error]').innerText(), /^执行失败: 验证失败/)
  await screenshot(page, 'batch-run-results')
  await page.keyboard.press('Escape')
})

test('a guest sees only the shared quick commands and runs them on its own host', needsPeer, async () => {
  const guest = await launchBrowser()
  try {
    const page = guest.page
    await page.goto(s.url('/'))
    await page.locator('input[name=host]').fill(peer.host)
    await page.locator('input[name=port]').fill(String(peer.port))
    await page.locator('input[name=username]').fill(peer.user)
    await page.locator('input[name=ssh-password]').fill(peer.password)
    await page.getByRole('button', { name: '连接' }).click()
    await page.waitForURL((u) => u.pathname === '/workspace')

    assert.equal(await page.locator('[data-test=open-batch]').count(), 0)
    await page.locator('[data-test=open-quick-commands]').click()
    const picker = page.locator('.el-drawer').filter({ hasText: '快捷命令' })
    await picker.locator('[data-test=qc-item]').first().waitFor()
    assert.deepEqual(await picker.locator('[data-test=qc-item] .item-name').allInnerTexts(), ['问候'])
    assert.equal(await picker.locator('[data-test=qc-manage]').count(), 0)

    await picker.locator('[data-test=qc-item]').first().click()
    await picker.locator('input[data-test=qc-var-who]').fill('guest')
    await picker.locator('[data-test=qc-run]').click()
    await picker.locator('[data-test=run-output]').filter({ hasText: 'hello guest' }).waitFor()
    await screenshot(page, 'quick-command-guest')
    assert.deepEqual(guest.errors.map(String), [])
  } finally {
    await guest.close()
  }
})
