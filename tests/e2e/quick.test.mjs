// Quick connect: a guest session on an ad-hoc host, the server's error texts,
// and the guest's tab going back to quick connect after a reload.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, fillQuickConnect, lastMessage, needsPeer, peer, quickConnect, screenshot, useSuite } from './lib/harness.mjs'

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
  assert.equal(await lastMessage(page), '尚未设置 Web 密码，请先注册')
  // The refusal stays beside the form, after the message has gone.
  assert.equal(await page.locator('[data-test=form-error]').innerText(), '尚未设置 Web 密码，请先注册')
  await screenshot(page, 'quick-connect-refused')
})

test("a guest's wrong password is told beside the form, and the next try clears it", needsPeer, async () => {
  const { page } = s
  await page.goto(s.url('/'))
  await fillQuickConnect(page, { ...peer, password: 'not-the-password', admin: '' })
  await page.getByRole('button', { name: '连接' }).click()
  const told = await lastMessage(page)
  assert.match(told, /验证失败/)
  const beside = page.locator('[data-test=form-error]')
  assert.equal(await beside.innerText(), told)
  for (const width of [390, 1440]) {
    await page.setViewportSize({ width, height: 844 })
    await screenshot(page, `quick-connect-wrong-password-${width}`)
  }
  await page.setViewportSize({ width: 1280, height: 720 })
  await fillQuickConnect(page, { user: '' })
  await page.getByRole('button', { name: '连接' }).click()
  await beside.filter({ hasText: '请填写主机和用户名' }).waitFor()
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

  // The token lives in memory only: after a reload the tab starts over.
  await page.reload()
  await page.waitForURL((u) => u.pathname === '/')
  await page.getByText('快速连接一台服务器').waitFor()
})
