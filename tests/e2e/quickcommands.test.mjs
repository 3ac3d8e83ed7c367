// Quick commands in the workspace: the administrator adds one with a
// "{{variable}}" placeholder in the manager, the picker asks for the value,
// runs the finished command online and types it into an open terminal; a
// batch run lists every server's
// result in the order asked; a guest sees only the shared commands and runs
// them on its own host; the sort order is saved as typed, or refused beside
// its box until it is corrected, at 1440x900 and on a phone.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  countRequests,
  launchBrowser,
  needsPeer,
  openTerminal,
  peer,
  peerServer,
  quickConnect,
  refusedBeside,
  refusesEach,
  screenshot,
  settled,
  typeOver,
  useSuite,
  waitForScreen,
  withoutWebGL,
} from './lib/harness.mjs'
import { atBothSizes } from './lib/phone.mjs'

const s = useSuite()

const drawer = () => s.page.locator('.el-drawer').filter({ hasText: '快捷命令' })

test('the administrator adds a quick command with a variable, fills it in the picker and runs it online', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('web-1'))
  await s.api('POST', '/api/quick-commands', { name: '仅管理员：重启', command: 'echo reboot', scope: 'admin' })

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
  await detail.getByText('请填写: who').waitFor()
  assert.equal(await detail.locator('[data-test=qc-run]').isDisabled(), true)
  // No terminal is open, so there is nothing to type into.
  assert.equal(await detail.locator('[data-test=qc-send]').isDisabled(), true)

  await detail.locator('input[data-test=qc-var-who]').fill('varnok')
  assert.equal(await detail.locator('[data-test=qc-preview]').innerText(), 'echo "hello varnok"; id -un')
  await detail.locator('[data-test=qc-run]').click()
  await detail.locator('[data-test=run-output]').filter({ hasText: 'hello varnok' }).waitFor()
  assert.equal(await detail.locator('[data-test=run-output]').innerText(), `hello varnok\n${peer.user}`)
  await detail.locator('[data-test=run-ok]').filter({ hasText: '执行成功' }).waitFor()
  assert.equal(await detail.locator('[data-test=run-error]').count(), 0, 'a run without an error shows no error pane')
  await screenshot(page, 'quick-command-run-online')

  // A command that fails remotely still shows its output, with the error below it.
  await detail.locator('input[data-test=qc-var-who]').fill('x"; exit 3; echo "')
  await detail.locator('[data-test=qc-run]').click()
  await detail.locator('[data-test=run-error]').filter({ hasText: '执行失败: Process exited with status 3' }).waitFor()
  assert.equal(await detail.locator('[data-test=run-output]').innerText(), 'hello x')
  await page.keyboard.press('Escape')
})

test('the picker types the filled command into the open terminal', needsPeer, async () => {
  const { page } = s
  await withoutWebGL(page)
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'web-1')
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
  await s.api('POST', '/api/servers', peerServer('web-2'))
  await s.api('POST', '/api/servers', peerServer('wrong-password', { password: 'not-the-password' }))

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
    await quickConnect(page, s.url('/'), peer)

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

/** Counts the page's requests that would store a quick command (a creation or a change). */
function countSaves(page) {
  return countRequests(page, (method, path) => ['POST', 'PUT'].includes(method) && path.startsWith('/api/quick-commands'))
}

test('the sort order is saved as typed, or refused beside its box and nothing saved until it is corrected; at 1440x900 and on a phone', async (t) => {
  await s.setupAdmin()
  const mine = []
  t.after(async () => {
    for (const c of (await s.api('GET', '/api/quick-commands')).commands) {
      if (mine.includes(c.name)) await s.api('DELETE', `/api/quick-commands/${c.id}`)
    }
  })
  const desktop = s.page.viewportSize()
  await s.page.setViewportSize({ width: 1440, height: 900 })
  t.after(() => s.page.setViewportSize(desktop))
  const whole = '请输入整数，可为负数'
  await atBothSizes(s, {}, async ({ page, onPhone, shot }) => {
    const name = `排序-${onPhone ? 'phone' : 'desktop'}-${process.pid}`
    mine.push(name)
    const saves = countSaves(page)
    await page.goto(s.url('/workspace'))
    const scrim = page.locator('.workspace .scrim')
    if (await scrim.isVisible()) await scrim.click({ position: { x: 380, y: 400 } })
    await page.locator('[data-test=open-quick-commands]').click()
    await page.locator('.el-drawer:visible').filter({ hasText: '快捷命令' }).locator('[data-test=qc-manage]').click()
    await page.locator('.el-dialog:visible').filter({ hasText: '管理快捷命令' }).locator('[data-test=qc-new]').click()
    const form = page.locator('.el-dialog:visible').filter({ hasText: '新建快捷命令' })
    await form.getByPlaceholder('例如：查看日志').fill(name)
    await form.getByPlaceholder('例如：tail -n {{行数}} {{文件}}').fill('uptime')
    await form.getByText('仅管理员', { exact: true }).click()

    // Typed key by key: each refused as typed, never rounded or moved into a range.
    const item = form.locator('[data-test=qc-sort]')
    const box = item.locator('input')
    // The sign alone waits for its digits, as any unfinished number does; left so, it is refused.
    await typeOver(box, '-')
    await settled(page)
    assert.equal(await item.locator('.el-form-item__error').count(), 0, 'the sign was refused before its digits came')
    await box.press('Tab')
    await refusedBeside(item, whole)
    await refusesEach(item, [
      { typed: '1.5', refusal: whole },
      { typed: '-0.5', refusal: whole },
      { typed: '3a', refusal: whole },
      { typed: '9007199254740992', refusal: '不能大于 9007199254740991' },
      { typed: '-9007199254740993', refusal: '不能小于 -9007199254740991' },
      { typed: '', refusal: whole, leave: true },
    ])
    await typeOver(box, '1.5')
    await form.locator('[data-test=qc-save]').click()
    await refusedBeside(item, whole)
    await settled(page)
    assert.equal(saves.n, 0, 'a refused sort order was saved')
    assert.equal(await box.inputValue(), '1.5')
    await shot('quick-command-sort-refused')

    // Corrected, it is saved as typed, below zero too.
    await typeOver(box, '-3')
    await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
    await item.getByText('整数，可为负数；越小越靠前').waitFor()
    await settled(page)
    await shot('quick-command-sort')
    await form.locator('[data-test=qc-save]').click()
    const manager = page.locator('.el-dialog:visible').filter({ hasText: '管理快捷命令' })
    const row = manager.locator('[data-test=qc-row]').filter({ hasText: name })
    await row.getByText('排序 -3').waitFor()
    assert.equal(saves.n, 1)
    const stored = (await s.api('GET', '/api/quick-commands')).commands.find((c) => c.name === name)
    assert.equal(stored.sort_order, -3)

    // Opened again, the box shows the stored number.
    await row.getByRole('button', { name: '编辑' }).click()
    const edit = page.locator('.el-dialog:visible').filter({ hasText: '编辑快捷命令' })
    assert.equal(await edit.locator('[data-test=qc-sort] input').inputValue(), '-3')
    await page.keyboard.press('Escape')
  })
})
