// The administrator's way in: first-run setup, the session guard, logout and
// login, and the settings dialog, whose number boxes refuse a number out of
// range beside them and save nothing until it is corrected.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, lastMessage, launchBrowser, loaded, refusedBeside, screenshot, settled, settledBox, typeOver, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite()

const PASSWORD = 'secret-1'

async function waitPath(page, want) {
  await page.waitForURL((u) => u.pathname + u.search === want, { timeout: 10000 })
}

test('a fresh install sends /workspace to the first-run setup', async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  await waitPath(page, '/admintvl?next=%2Fworkspace')
  await page.getByText('首次使用：设置 Web 密码').waitFor()
  assert.equal(await page.title(), '管理员登录 - Tarnovel-QUORDA-AI运维助手')
  await screenshot(page, 'login-setup')
})

test('setup refuses a short password, then lands on the workspace', async () => {
  const { page } = s
  await page.locator('input[name=password]').fill('abc')
  await page.locator('input[name=confirm]').fill('abc')
  await page.getByRole('button', { name: '设置密码并进入' }).click()
  await page.getByRole('alert').filter({ hasText: '密码至少 4 位' }).waitFor()

  await page.locator('input[name=password]').fill(PASSWORD)
  await page.locator('input[name=confirm]').fill(PASSWORD)
  await page.getByRole('button', { name: '设置密码并进入' }).click()
  await waitPath(page, '/workspace')
  await page.getByText('暂无服务器').waitFor()
  await page.getByText('尚未打开终端').waitFor()
  await screenshot(page, 'workspace')
})

test('logout ends the session; a wrong password is refused; login returns to the workspace', async () => {
  const { page } = s
  await page.locator('[data-test=logout]').click()
  await waitPath(page, '/admintvl')
  await page.getByText('管理员登录').waitFor()
  assert.equal((await page.request.get(s.url('/api/session'))).status(), 401)

  // The guard keeps every other page closed now.
  await page.goto(s.url('/monitor/5'))
  await waitPath(page, '/admintvl?next=%2Fmonitor%2F5')

  await page.locator('input[name=password]').fill('wrong-password')
  await page.getByRole('button', { name: '登录' }).click()
  assert.equal(await lastMessage(page), '密码错误')
  assert.equal(await page.locator('[data-test=form-error]').innerText(), '密码错误')
  await screenshot(page, 'login-wrong-password')

  await page.locator('input[name=password]').fill(PASSWORD)
  await page.getByRole('button', { name: '登录' }).click()
  await waitPath(page, '/monitor/5')
  await page.getByText('服务器监控').waitFor()
  await screenshot(page, 'monitor-placeholder')
})

test('/login redirects to /admintvl', async () => {
  const { page } = s
  await page.goto(s.url('/login'))
  await waitPath(page, '/admintvl')
  await page.getByText('管理员登录').waitFor()
})

async function openSettings(page) {
  await page.locator('[data-test=open-settings]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '设置' })
  await dialog.waitFor()
  // Wait for the dialog's read of the settings to finish.
  await loaded(dialog)
  return dialog
}

async function setNumber(dialog, testId, value) {
  const input = dialog.locator(`[data-test=${testId}] input`)
  await input.fill(String(value))
  await input.blur()
}

test('the settings dialog saves, and shows the saved values when reopened', async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  let dialog = await openSettings(page)
  await setNumber(dialog, 'monitor-interval', 7)
  await setNumber(dialog, 'process-interval', 9)
  await dialog.locator('textarea[data-test=text-extensions]').fill('conf, LOG .yaml')
  await screenshot(page, 'settings-general')
  await dialog.getByRole('tab', { name: '终端' }).click()
  await setNumber(dialog, 'term-font-size', 17)
  await screenshot(page, 'settings-terminal')
  await dialog.getByRole('button', { name: '保存' }).click()
  assert.equal(await lastMessage(page), '设置已保存')
  await dialog.waitFor({ state: 'hidden' })

  const stored = await (await page.request.get(s.url('/api/settings'))).json()
  assert.equal(stored.monitor_interval, '7')
  assert.equal(stored.process_interval, '9')
  assert.equal(stored.editor_text_extensions, '.conf,.log,.yaml')
  assert.equal(JSON.parse(stored.terminal_prefs).fontSize, 17)

  await page.reload()
  dialog = await openSettings(page)
  assert.equal(await dialog.locator('[data-test=monitor-interval] input').inputValue(), '7')
  assert.equal(await dialog.locator('[data-test=process-interval] input').inputValue(), '9')
  assert.equal(await dialog.locator('textarea[data-test=text-extensions]').inputValue(), '.conf,.log,.yaml')
  await dialog.getByRole('tab', { name: '终端' }).click()
  assert.equal(await dialog.locator('[data-test=term-font-size] input').inputValue(), '17')
  await dialog.getByRole('button', { name: '取消' }).click()
  await dialog.waitFor({ state: 'hidden' })
})

test('a number out of range in the settings is refused beside its box and nothing is saved until it is corrected; at 1440x900 and on a phone', async () => {
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone({ session: s.browser.context }) : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      if (device === 'desktop') await b.context.addCookies(await s.browser.context.cookies())
      const { page } = b
      const saves = []
      page.on('request', (r) => {
        if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/settings') saves.push(r.postDataJSON())
      })
      await page.goto(s.url('/workspace'))
      const dialog = await openSettings(page)
      const box = (id) => dialog.locator(`[data-test=${id}]`)
      await typeOver(box('monitor-interval').locator('input'), '600')
      await refusedBeside(box('monitor-interval'), '不能大于 60（可填 1-60 之间的整数）')
      await dialog.getByRole('tab', { name: '终端' }).click()
      await typeOver(box('term-font-size').locator('input'), '40')
      await refusedBeside(box('term-font-size'), '不能大于 32（可填 10-32 之间的整数）')
      // On the way to a number in range it waits; left there, it is refused.
      await typeOver(box('term-scrollback').locator('input'), '100')
      assert.equal(await box('term-scrollback').locator('.el-form-item__error').count(), 0)
      await box('term-scrollback').locator('input').press('Tab')
      await refusedBeside(box('term-scrollback'), '不能小于 500（可填 500-100000 之间的整数）')
      await screenshot(page, `settings-number-refused-${device}`)

      // 保存 saves nothing and shows the first tab holding a refusal.
      await dialog.getByRole('button', { name: '保存' }).click()
      await dialog.getByRole('tab', { name: '常规', selected: true }).waitFor()
      await refusedBeside(box('monitor-interval'), '不能大于 60（可填 1-60 之间的整数）')
      assert.equal(await box('monitor-interval').locator('input').inputValue(), '600')
      await settled(page)
      assert.deepEqual(saves, [], 'a refused number was saved')

      await typeOver(box('monitor-interval').locator('input'), '45')
      await dialog.getByRole('tab', { name: '终端' }).click()
      await typeOver(box('term-font-size').locator('input'), '20')
      await typeOver(box('term-scrollback').locator('input'), '800')
      await dialog.getByRole('button', { name: '保存' }).click()
      await dialog.waitFor({ state: 'hidden' })
      assert.equal(saves.length, 1)
      assert.equal(saves[0].monitor_interval, '45')
      const prefs = JSON.parse(saves[0].terminal_prefs)
      assert.deepEqual([prefs.fontSize, prefs.scrollback], [20, 800])
      assert.deepEqual(b.errors.map(String), [])
    } finally {
      await b.close()
    }
  }
})

test('the settings dialog changes the web password and shows the server refusing a wrong current one', async () => {
  const { page } = s
  let dialog = await openSettings(page)
  await dialog.getByRole('tab', { name: '安全' }).click()
  await dialog.locator('input[name=old-password]').fill('not-the-password')
  await dialog.locator('input[name=new-password]').fill('secret-2')
  await dialog.locator('input[name=confirm-password]').fill('secret-2')
  await screenshot(page, 'settings-security')
  await dialog.getByRole('button', { name: '保存' }).click()
  assert.equal(await lastMessage(page), '当前密码错误')

  await dialog.locator('input[name=old-password]').fill(PASSWORD)
  await dialog.getByRole('button', { name: '保存' }).click()
  await dialog.waitFor({ state: 'hidden' })

  await page.locator('[data-test=logout]').click()
  await waitPath(page, '/admintvl')
  await page.locator('input[name=password]').fill('secret-2')
  await page.getByRole('button', { name: '登录' }).click()
  await waitPath(page, '/workspace')
})

test('the workspace stays usable on a narrow window', async () => {
  const { page } = s
  await page.setViewportSize({ width: 390, height: 800 })
  try {
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()
    const sidebar = page.locator('.sidebar')
    // Where the list stands once it has slid: wholly off the screen or wholly on it.
    const place = async () => {
      const box = await settledBox(sidebar)
      if (box === null || box.x + box.width <= 0) return 'hidden'
      return box.x >= 0 ? 'shown' : ''
    }
    await eventually(async () => (await place()) === 'hidden', 'the server list starts hidden on a narrow window')
    await screenshot(page, 'workspace-narrow')
    await page.getByRole('button', { name: '服务器列表' }).click()
    await eventually(async () => (await place()) === 'shown', 'the server list slides in')
    await screenshot(page, 'workspace-narrow-sidebar')
  } finally {
    await page.setViewportSize({ width: 1280, height: 720 })
  }
})
