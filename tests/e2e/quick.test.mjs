// Quick connect: a guest session on an ad-hoc host, the server's error texts,
// a port out of range refused beside its box and connected with as typed once
// corrected, and the guest's tab coming back to its workspace after a reload,
// its terminal re-attached, or to quick connect once the session has ended.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import {
  ADMIN_PASSWORD,
  eventually,
  fillQuickConnect,
  launchBrowser,
  needsPeer,
  peer,
  quickConnect,
  refusesEach,
  screenshot,
  settled,
  typeOver,
  useSuite,
  waitForScreen,
  withoutWebGL,
} from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite()

test('the quick-connect form checks its fields and shows the server texts of refusals', async () => {
  const { page } = s
  await page.goto(s.url('/'))
  await page.getByText('快速连接一台服务器').waitFor()
  await screenshot(page, 'quick-connect')

  await fillQuickConnect(page, { host: '', user: '' })
  await page.getByRole('button', { name: '连接' }).click()
  await page.getByRole('alert').filter({ hasText: '请填写主机和用户名' }).waitFor()

  // An administrator password on a system that has none yet: the server says so.
  await fillQuickConnect(page, { host: '127.0.0.1', port: 2222, user: 'tester', password: 'pw', admin: 'whatever' })
  await page.getByRole('button', { name: '连接' }).click()
  await page.locator('[data-test=form-error]').filter({ hasText: '尚未设置 Web 密码，请先注册' }).waitFor()
  await saidOnce(page)
  await eventually(async () => (await focusedField(page)) === 'admin-password' && (await focusedAllSelected(page)), 'the administrator password selected')
  await screenshot(page, 'quick-connect-refused')
})

/** The refusal stands beside the form alone: no message toast says it again. */
async function saidOnce(page) {
  await settled(page)
  assert.equal(await page.locator('.el-message:not([data-e2e-linger])').count(), 0, 'the refusal was shown as a message too')
}

/** The name of the form field that has the keyboard's focus. */
const focusedField = (page) => page.evaluate(() => document.activeElement?.getAttribute('name') ?? '')

/** Whether the focused field's whole text, which is not empty, is selected. */
const focusedAllSelected = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return !!el && el.value?.length > 0 && el.selectionStart === 0 && el.selectionEnd === el.value.length
  })

/**
 * Connects with the form as it is filled and waits for the refusal beside it:
 * it names the cause, said there only, and the field to correct has the
 * focus with its text selected, so that what is typed next replaces it.
 */
async function refusedNaming(page, cause, field) {
  await page.getByRole('button', { name: '连接' }).click()
  const beside = page.locator('[data-test=form-error]')
  await beside.filter({ hasText: cause }).waitFor()
  assert.equal(await beside.innerText(), `验证失败：${cause}`)
  await saidOnce(page)
  await eventually(async () => (await focusedField(page)) === field && (await focusedAllSelected(page)), `the text of ${field} selected`)
  await page.keyboard.type('typed-over')
  assert.equal(await page.locator(`[name=${field}]`).inputValue(), 'typed-over')
}

test("a guest's wrong password or refused key is told beside the form by its cause, the field to correct focused; at 1440x900 and on a phone", needsPeer, async () => {
  const key = readFileSync(path.join(process.env.VARNOK_TEST_KEY_DIR, 'id_unauthorized'), 'utf8')
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      const { page } = b
      await page.goto(s.url('/'))
      await fillQuickConnect(page, { ...peer, password: 'not-the-password', admin: '' })
      await refusedNaming(page, '用户名或密码错误', 'ssh-password')
      await screenshot(page, `quick-connect-wrong-password-${device}`)

      await page.getByText('私钥', { exact: true }).click()
      await page.locator('textarea[name=key]').fill(key)
      await refusedNaming(page, '服务器拒绝了该私钥', 'key')
      await screenshot(page, `quick-connect-refused-key-${device}`)

      // The next try clears it.
      await page.getByText('密码', { exact: true }).click()
      await fillQuickConnect(page, { user: '' })
      await page.getByRole('button', { name: '连接' }).click()
      await page.locator('[data-test=form-error]').filter({ hasText: '请填写主机和用户名' }).waitFor()
      assert.deepEqual(b.errors.map(String), [])
    } finally {
      await b.close()
    }
  }
})

test('a port out of range is refused beside its box and nothing is sent; the port typed is the one connected to; at 1440x900 and on a phone', needsPeer, async () => {
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      const { page } = b
      const sessions = []
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/guest/session') sessions.push(r.postDataJSON())
      })
      await page.goto(s.url('/'))
      await fillQuickConnect(page, { ...peer, port: undefined, admin: '' })
      const item = page.locator('.el-form-item', { has: page.locator('input[name=port]') })
      const port = item.locator('input')
      assert.equal(await port.inputValue(), '22')
      await refusesEach(item, [{ typed: '70000', refusal: '不能大于 65535' }])
      await port.press('Enter')
      await page.getByRole('button', { name: '连接' }).click()
      await refusesEach(item, [{ typed: '70000', refusal: '不能大于 65535', leave: true }])
      await screenshot(page, `quick-connect-port-refused-${device}`)
      // Below the range and left empty: refused once the box is left.
      await refusesEach(item, [
        { typed: '0', refusal: '不能小于 1', leave: true },
        { typed: '', refusal: '请输入 1-65535 之间的整数', leave: true },
      ])
      await settled(page)
      assert.deepEqual(sessions, [], 'a refused port was sent')
      assert.equal(await page.locator('[data-test=form-error]').count(), 0, 'the refusal is said below the form as well')

      await typeOver(port, String(peer.port))
      await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
      await page.getByRole('button', { name: '连接' }).click()
      await page.waitForURL((u) => u.pathname === '/workspace')
      assert.equal(sessions.length, 1)
      assert.equal(sessions[0].port, peer.port)
      // The phone's top bar has no room for the session's tag.
      if (device === 'desktop') await page.locator('[data-test=guest-tag]').filter({ hasText: `${peer.user}@${peer.host}:${peer.port}` }).waitFor()
      assert.deepEqual(b.errors.map(String), [])
    } finally {
      await b.close()
    }
  }
})

test('a guest session opens the workspace on that host; the token stays out of the address bar', needsPeer, async () => {
  const { page } = s
  const guestCalls = []
  page.on('request', (r) => {
    if (new URL(r.url()).searchParams.has('guest')) guestCalls.push(r.url())
  })
  await quickConnect(page, s.url('/'), { ...peer, admin: '' })
  await page.locator('[data-test=guest-tag]').filter({ hasText: `${peer.user}@${peer.host}:${peer.port}` }).waitFor()
  assert.equal(new URL(page.url()).search, '')
  await screenshot(page, 'workspace-guest')

  // Every API call from here on carries the token.
  await page.locator('[data-test=open-settings]').click()
  await page.locator('.el-dialog').filter({ hasText: '游客模式' }).waitFor()
  await eventually(() => guestCalls.some((u) => u.includes('/api/guest/settings?guest=')), 'the settings read with the guest token')
  await screenshot(page, 'settings-guest')
  await page.keyboard.press('Escape')

  // The token stays with the browser tab, not in its address: a reload keeps the workspace.
  await page.reload()
  await page.locator('[data-test=guest-tag]').filter({ hasText: `${peer.user}@${peer.host}:${peer.port}` }).waitFor()
  assert.equal(new URL(page.url()).pathname, '/workspace')
  assert.equal(new URL(page.url()).search, '')
})

/** Types a command into the visible terminal. */
async function typeCommand(page, command) {
  await page.locator('[data-test=terminal]:visible .xterm-screen').click()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

/** Makes the tab's kept session name a token the server never gave out (as after its restart). */
const forgetToken = (page) =>
  page.evaluate(() => {
    const kept = JSON.parse(sessionStorage.getItem('guest_session'))
    sessionStorage.setItem('guest_session', JSON.stringify({ ...kept, token: 'f'.repeat(64) }))
  })

test("a guest's reload returns to its workspace with the same shell; an ended session returns to the form saying so", needsPeer, async () => {
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      const { page } = b
      // The DOM renderer draws the screen as text a test can read.
      await withoutWebGL(page)
      await quickConnect(page, s.url('/'), { ...peer, admin: '' })
      const tab = page.locator('[data-test=terminal-tab]').filter({ hasText: `${peer.user}@${peer.host}` })
      await tab.waitFor()
      await page.locator('[data-test=terminal][data-state=open]').waitFor()
      await waitForScreen(page, '$')
      const marker = `kept-${device}-${Date.now().toString(36)}`
      await typeCommand(page, `echo ${marker}-$$`)
      const [, shell] = await waitForScreen(page, new RegExp(`${marker}-(\\d+)`))

      await page.reload()
      await page.waitForURL((u) => u.pathname === '/workspace')
      assert.equal(new URL(page.url()).search, '', 'the token went into the address')
      await page.locator('[data-test=terminal][data-state=open]').waitFor()
      // The same tab, re-attached: the shell's output is there again, and it is the same shell.
      assert.equal(await page.locator('[data-test=terminal-tab]').count(), 1)
      await waitForScreen(page, `${marker}-${shell}`)
      await typeCommand(page, `echo again-$$`)
      await waitForScreen(page, `again-${shell}`)
      await settled(page)
      await screenshot(page, `quick-reload-kept-${device}`)

      await forgetToken(page)
      await page.reload()
      await page.waitForURL((u) => u.pathname === '/')
      await page.locator('[data-test=form-error]').filter({ hasText: '游客会话已过期，请重新连接' }).waitFor()
      assert.equal(await page.evaluate(() => sessionStorage.getItem('guest_session')), null, 'the ended session is still kept')
      await screenshot(page, `quick-reload-ended-${device}`)
      // Nothing of it comes back on the next reload.
      await page.reload()
      await page.getByText('快速连接一台服务器').waitFor()
      assert.equal(await page.locator('[data-test=form-error]').count(), 0)
      assert.deepEqual(b.errors.map(String), [])
    } finally {
      await b.close()
    }
  }
})

test("an administrator's quick session whose token has ended returns to the form, although the login cookie is live", needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await quickConnect(page, s.url('/'), { ...peer, admin: ADMIN_PASSWORD })
  await page.locator('[data-test=guest-tag]').filter({ hasText: '快速会话' }).waitFor()
  await page.reload()
  await page.locator('[data-test=guest-tag]').filter({ hasText: '快速会话' }).waitFor()
  await forgetToken(page)
  await page.reload()
  await page.waitForURL((u) => u.pathname === '/')
  await page.locator('[data-test=form-error]').filter({ hasText: '快速会话已过期，请重新连接' }).waitFor()
  // The administrator's own pages stay open to the cookie.
  await page.goto(s.url('/workspace'))
  await page.getByText('尚未打开终端').waitFor()
  assert.equal(await page.locator('[data-test=guest-tag]').count(), 0)
})

test("the administrator's quick session with a wrong SSH password names the cause and focuses the password; at 1440x900 and on a phone", needsPeer, async () => {
  if ((await s.api('GET', '/api/setup/status')).setup_required) await s.setupAdmin()
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone() : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      const { page } = b
      await page.goto(s.url('/'))
      await fillQuickConnect(page, { ...peer, password: 'not-the-password', admin: ADMIN_PASSWORD })
      await refusedNaming(page, '用户名或密码错误', 'ssh-password')
      await screenshot(page, `quick-connect-admin-wrong-password-${device}`)
    } finally {
      await b.close()
    }
  }
})
