// Messages, at 1440x900 and on a phone: an error stays until it is closed
// (a success after it comes and goes), its text can be selected and copied
// without closing it, and leaving the page takes it away; several errors
// stack under the terminal's tab strip, which stays usable, none covering
// another nor the terminal, whose prompt and typed line stay in sight,
// Escape leaves them, and one button closes them all; a refused
// service action on the managed test host shows its advice whole, with the
// sudo command to type, ready to be copied.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  assertOnScreen,
  eventually,
  hostServer,
  needsPeer,
  openTerminal,
  peerServer,
  screenshot,
  screenshotThemes,
  settled,
  SLOW,
  useSuite,
  waitForScreen,
  withoutWebGL,
} from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const DESKTOP = { width: 1440, height: 900 }
const s = useSuite({ viewport: DESKTOP })

const env = process.env
const host = env.VARNOK_TEST_HOST_SYSTEMD_DIR
  ? { port: Number(env.VARNOK_TEST_HOST_PORT), plainUser: env.VARNOK_TEST_HOST_PLAIN_USER, plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD }
  : null
const needsHost = { skip: host ? false : 'no test host with its systemd extension (scripts/test-host)' }

let admin = false
async function setupOnce() {
  if (admin) return
  await s.setupAdmin()
  await s.api('POST', '/api/servers', { name: 'msg-web', host: '127.0.0.1', port: 1, username: 'root', auth_type: 'password', password: 'pw' })
  admin = true
}

/** Each device a test runs on: the suite's desktop page, and a phone with the administrator's cookies. */
async function devices(run) {
  await s.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.url('') })
  await run(s.page, 'desktop')
  const phone = await launchPhone({ session: s.browser.context })
  try {
    await phone.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.url('') })
    await run(phone.page, 'phone')
    assert.deepEqual(phone.errors.map(String), [], 'uncaught page errors on the phone')
  } finally {
    await phone.close()
  }
}

const message = (page, type, text) => page.locator(`.el-message--${type}`).filter({ hasText: text })

/**
 * Selects the message's text as a user does (a triple click) and copies it
 * with the keyboard; answers what the selection and the clipboard hold.
 */
async function selectAndCopy(page, m) {
  await m.locator('.el-message__content').click({ clickCount: 3 })
  const selected = await page.evaluate(() => String(window.getSelection()).trim())
  await page.keyboard.press('Control+C')
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  return { selected, copied: copied.trim() }
}

/** Fails unless the message lies whole inside the screen, close button included. */
async function assertWhole(page, m, what) {
  // Measured once it has slid into place.
  await settled(page)
  const { width, height } = page.viewportSize()
  for (const part of [m, m.locator('.el-message__closeBtn')]) {
    const b = await part.boundingBox()
    assert.ok(b && b.x >= 0 && b.x + b.width <= width && b.y >= 0 && b.y + b.height <= height, `${what}: ${JSON.stringify(b)} of ${width}x${height}`)
  }
  const cut = await m.locator('.el-message__content').evaluate((el) => el.scrollWidth > el.clientWidth + 1)
  assert.equal(cut, false, `${what}: the text is cut off`)
}

test('an error stays until closed while a success comes and goes; its text is selected and copied without closing it', async () => {
  await setupOnce()
  await devices(async (page, tag) => {
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()
    const open = async () => {
      await page.locator('[data-test=open-settings]').click()
      const d = page.locator('.el-dialog:visible').filter({ hasText: '设置' })
      await d.locator('[data-test=save-settings]:not(.is-disabled)').waitFor()
      return d
    }

    // The server refuses a wrong current password.
    let dialog = await open()
    await dialog.getByRole('tab', { name: '安全' }).click()
    await dialog.locator('input[name=old-password]').fill('not-the-password')
    await dialog.locator('input[name=new-password]').fill('secret-2')
    await dialog.locator('input[name=confirm-password]').fill('secret-2')
    await dialog.locator('[data-test=save-settings]').click()
    const refused = message(page, 'error', '当前密码错误')
    await refused.waitFor()

    // Saved without the password change: the success goes by itself, the error stays.
    for (const name of ['old-password', 'new-password', 'confirm-password']) await dialog.locator(`input[name=${name}]`).fill('')
    await dialog.locator('[data-test=save-settings]').click()
    const saved = message(page, 'success', '设置已保存')
    await saved.waitFor()
    await dialog.waitFor({ state: 'hidden' })
    await saved.waitFor({ state: 'detached', timeout: SLOW })
    assert.ok(await refused.isVisible(), 'the error went with the success')
    await assertWhole(page, refused, 'the error')

    // Its text is selected and copied; the clicks do not close it.
    const { selected, copied } = await selectAndCopy(page, refused)
    assert.equal(selected, '当前密码错误')
    assert.equal(copied, '当前密码错误')
    assert.ok(await refused.isVisible(), 'selecting the text closed the error')
    await screenshot(page, `message-error-selected-${tag}`)

    // Closed by its button.
    await refused.locator('.el-message__closeBtn').click()
    await refused.waitFor({ state: 'detached' })

    // Leaving the page takes an error of it away.
    dialog = await open()
    await dialog.getByRole('tab', { name: '安全' }).click()
    await dialog.locator('input[name=old-password]').fill('not-the-password')
    await dialog.locator('input[name=new-password]').fill('secret-2')
    await dialog.locator('input[name=confirm-password]').fill('secret-2')
    await dialog.locator('[data-test=save-settings]').click()
    await refused.waitFor()
    await dialog.locator('.el-dialog__headerbtn').click()
    await dialog.waitFor({ state: 'hidden' })
    // To the server's plugins, from its menu in the list (a drawer on a phone).
    const menu = page.getByRole('button', { name: '服务器列表' })
    if (await menu.isVisible()) await menu.click()
    await page.locator('aside.sidebar [data-test=server]').filter({ hasText: 'msg-web' }).locator('[data-test=server-more]').click()
    await page.locator('[data-test=server-plugins]:visible').click()
    await page.waitForURL((u) => u.pathname.startsWith('/plugins/'))
    await eventually(async () => (await refused.count()) === 0, 'the error is gone with its page')
  })
})

/** Fails unless no two of the boxes overlap. */
function assertApart(boxes, what) {
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]]
      const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y
      assert.ok(apart, `${what}: ${JSON.stringify(a)} and ${JSON.stringify(b)} overlap`)
    }
  }
}

/** The visible terminal's screen and the row that shows `text`, as drawn now. */
async function terminalRows(page, text) {
  const screen = page.locator('[data-test=terminal]:visible .xterm-screen')
  return {
    screen: await screen.boundingBox(),
    row: await screen.locator('.xterm-rows > div', { hasText: text }).last().boundingBox(),
    rows: await screen.locator('.xterm-rows > div').count(),
  }
}

test('errors stack under the terminal tab strip, none over another nor over the terminal, stay through Escape and close all at once', needsPeer, async () => {
  await setupOnce()
  const name = `msg-term-${process.pid}`
  await s.api('POST', '/api/servers', peerServer(name))
  await devices(async (page, tag) => {
    await withoutWebGL(page)
    await page.goto(s.url('/workspace'))
    await openTerminal(page, name)
    await page.locator('[data-test=terminal]:visible .xterm-screen').waitFor()
    // A fresh shell: its prompt stands on the top lines, where the messages come.
    await waitForScreen(page, ':~$')
    await page.locator('[data-test=terminal]:visible .xterm-screen').click()
    await page.keyboard.type('echo first-$((6*7))\n')
    await waitForScreen(page, 'first-42')
    const before = await terminalRows(page, 'first-42')

    // Three refusals of one save form, each its own error.
    await page.locator('[data-test=open-settings]').click()
    const dialog = page.locator('.el-dialog:visible').filter({ hasText: '设置' })
    await dialog.locator('[data-test=save-settings]:not(.is-disabled)').waitFor()
    await dialog.getByRole('tab', { name: '安全' }).click()
    const texts = ['新密码至少 4 位', '两次输入的新密码不一致', '当前密码错误']
    const fills = [
      ['not-the-password', 'abc', 'abc'],
      ['not-the-password', 'secret-2', 'secret-3'],
      ['not-the-password', 'secret-2', 'secret-2'],
    ]
    for (const [i, [old, fresh, again]] of fills.entries()) {
      await dialog.locator('input[name=old-password]').fill(old)
      await dialog.locator('input[name=new-password]').fill(fresh)
      await dialog.locator('input[name=confirm-password]').fill(again)
      await dialog.locator('[data-test=save-settings]').click()
      await message(page, 'error', texts[i]).waitFor()
    }
    // Escape closes the dialog it was pressed for (once the typed passwords are given up), not the errors still to be read.
    await page.keyboard.press('Escape')
    const discard = page.locator('.el-message-box', { hasText: '放弃已输入的内容？' })
    await discard.getByRole('button', { name: '放弃' }).click()
    await dialog.waitFor({ state: 'hidden' })
    await settled(page)
    const errors = page.locator('.el-message--error')
    assert.equal(await errors.count(), 3)

    // The strip, its tab and its "+" stay free to use; every error is whole on the screen, each in its own place.
    const strip = await page.locator('.terminals > .strip').boundingBox()
    const boxes = []
    for (const [i, text] of texts.entries()) {
      const m = message(page, 'error', text)
      await assertWhole(page, m, `error ${i}`)
      boxes.push(await m.boundingBox())
    }
    assertApart([strip, ...boxes], 'the strip and the errors')
    await assertOnScreen(page, page.locator('[data-test=terminal-tab]').filter({ hasText: name }), 'the terminal tab')
    await assertOnScreen(page, page.locator('[data-test=new-terminal]'), 'the new-terminal button')

    // The terminal moved aside for them: its prompt and the line being typed
    // (keys pressed with the errors shown) stay in sight, none of its lines under a message.
    await page.locator('[data-test=terminal]:visible .xterm-screen').click()
    await page.keyboard.type('echo still-in-sight')
    await waitForScreen(page, 'echo still-in-sight')
    await settled(page)
    const stack = await page.locator('[data-test=message-stack]').boundingBox()
    const shown = await terminalRows(page, 'echo still-in-sight')
    assert.ok(shown.screen.y >= stack.y + stack.height, `the messages ${JSON.stringify(stack)} cover the terminal ${JSON.stringify(shown.screen)}`)
    assertApart([shown.row, ...boxes], 'the line being typed and the messages')
    const { height } = page.viewportSize()
    const inside = shown.row.y >= shown.screen.y && shown.row.y + shown.row.height <= Math.min(shown.screen.y + shown.screen.height, height) + 0.5
    assert.ok(inside, `the line being typed ${JSON.stringify(shown.row)} is out of sight of the terminal ${JSON.stringify(shown.screen)}`)
    assert.ok(shown.rows < before.rows, `the terminal kept its ${before.rows} rows under the messages`)
    await page.keyboard.press('Enter')
    await waitForScreen(page, /\nstill-in-sight/)
    await screenshotThemes(page, `messages-stacked-${tag}`)

    await page.locator('[data-test=messages-close-all]').filter({ hasText: '关闭全部 3 条' }).click()
    await errors.first().waitFor({ state: 'detached' })
    await settled(page)
    assert.equal(await errors.count(), 0)
    assert.equal(await page.locator('[data-test=messages-close-all]').count(), 0)
    // With the messages gone, the terminal has its room back.
    await eventually(async () => (await terminalRows(page, 'still-in-sight')).rows === before.rows, 'the terminal to take its rows back')
    await page.locator('[data-test=terminal-tab]').filter({ hasText: name }).locator('[data-test=close-tab]').click()
  })
})

test("a refused service action's advice is shown whole until closed, its sudo command copied", needsHost, async () => {
  await setupOnce()
  const plain = await s.api('POST', '/api/servers', hostServer('host-plain', host.plainUser, host.plainPassword))
  await devices(async (page, tag) => {
    await page.goto(s.url(`/monitor/${plain.id}`))
    await page.locator('.el-tabs__item', { hasText: '服务' }).click()
    const row = page.locator('.el-tabs__content .svc:visible .el-table__body tr', { hasText: 'cron.service' }).first()
    await row.waitFor({ timeout: SLOW })
    // A desktop row has the button; on a phone it is in the row's menu.
    const button = row.locator('button[data-test=svc-restart]:visible')
    if (await button.count()) await button.click()
    else {
      await row.locator('[data-test=svc-more]:visible').click()
      await page.locator('.el-dropdown-menu:visible [data-test=svc-restart]').click()
    }
    // A restart is asked first.
    const box = page.locator('.el-message-box', { hasText: '重启服务 cron.service' })
    await box.getByRole('button', { name: '重启' }).click()
    await box.waitFor({ state: 'hidden' })
    const advice = message(page, 'error', 'sudo systemctl restart cron.service')
    await advice.waitFor({ timeout: SLOW })
    const text = (await advice.locator('.el-message__content').innerText()).trim()
    assert.match(text, /^服务操作失败: .*请以 root 登录该服务器后重试，或用有 sudo 权限的用户在终端中执行 sudo systemctl restart cron\.service$/s)
    await assertWhole(page, advice, 'the advice')
    const { selected, copied } = await selectAndCopy(page, advice)
    assert.equal(selected, text)
    assert.ok(copied.endsWith('sudo systemctl restart cron.service'), copied)
    assert.ok(await advice.isVisible(), 'selecting the advice closed it')
    await screenshot(page, `message-service-advice-${tag}`)
    await advice.locator('.el-message__closeBtn').click()
    await advice.waitFor({ state: 'detached' })
  })
})
