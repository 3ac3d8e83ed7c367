// The server list of the workspace: the administrator adds a group and a
// server with a password on the loopback sshd, tests its login, changes it
// (the stored password stays), reaches it through the loopback SOCKS5 proxy,
// searches, and deletes proxy, server and group with their confirmations;
// a port out of range is refused beside its box in the server and proxy
// dialogs, and the port typed is the one stored; the update notice shows
// only when a newer version is announced.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  countRequests,
  eventually,
  lastMessage,
  launchBrowser,
  needsPeer,
  peer,
  peerServer,
  refusesEach,
  screenshot,
  settled,
  SLOW,
  typeOver,
  useSuite,
} from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite()

const sidebar = () => s.page.locator('aside.sidebar')
const nameIs = (name) => s.page.locator('[data-test=server-name]', { hasText: new RegExp(`^${name}$`) })
const serverRow = (name) => sidebar().locator('[data-test=server]').filter({ has: nameIs(name) })
const serverWrap = (name) => sidebar().locator('.server-wrap').filter({ has: nameIs(name) })
const groupSection = (name) => sidebar().locator('[data-test=group]').filter({ has: s.page.locator('.group-name', { hasText: new RegExp(`^${name}$`) }) })
const dialog = (title) => s.page.locator('.el-dialog').filter({ has: s.page.locator('.el-dialog__title', { hasText: title }) })
const messageBox = () => s.page.locator('.el-message-box')

/** Picks an option of an Element Plus select. */
async function choose(select, option) {
  await select.click()
  await s.page.locator('.el-select-dropdown__item:visible', { hasText: option }).first().click()
}

/** Opens a row's "more" menu and clicks one of its items. */
async function menu(trigger, item) {
  await trigger.click()
  await s.page.locator('.el-dropdown-menu__item:visible', { hasText: item }).first().click()
}

async function confirmBox(expectText) {
  const box = messageBox()
  await box.waitFor()
  const text = await box.locator('.el-message-box__message').innerText()
  if (expectText) for (const t of [].concat(expectText)) assert.ok(text.includes(t), `confirmation "${text}" lacks "${t}"`)
  return box
}

async function waitTest(name, want) {
  const result = serverWrap(name).locator('[data-test=server-test-result]')
  await result.filter({ hasText: want }).waitFor({ timeout: SLOW })
  return (await result.locator('span').innerText()).trim()
}

test('the empty list says what to do', async () => {
  const { page } = s
  await s.setupAdmin()
  await page.goto(s.url('/workspace'))
  const empty = sidebar().locator('[data-test=servers-empty]')
  await empty.getByText('暂无服务器').waitFor()
  await empty.getByText('点击“添加服务器”').waitFor()
  assert.equal(await sidebar().locator('[data-test=update-notice]').count(), 0)
  await screenshot(page, 'inventory-empty')
})

test('a group and a server with a password: add, test, select, change keeping the password', needsPeer, async () => {
  const { page } = s
  // A group, made from the sidebar.
  await sidebar().locator('[data-test=add-group]').click()
  await messageBox().locator('input').fill('生产环境')
  await messageBox().getByRole('button', { name: '创建' }).click()
  await groupSection('生产环境').waitFor()
  assert.equal(await groupSection('生产环境').locator('[data-test=group-count]').innerText(), '0')

  await sidebar().locator('[data-test=add-server]').click()
  const d = dialog('添加服务器')
  await d.waitFor()
  // Nothing is sent while a required field is missing.
  await d.locator('[data-test=server-save]').click()
  await d.locator('[data-test=server-problem]').filter({ hasText: '请输入名称' }).waitFor()
  assert.equal(await d.locator('[data-test=server-port] input').inputValue(), '22')
  await d.locator('input[data-test=server-name]').fill('web-1')
  await d.locator('input[data-test=server-host]').fill(peer.host)
  await d.locator('[data-test=server-port] input').fill(String(peer.port))
  await d.locator('input[data-test=server-user]').fill(peer.user)
  await d.locator('[data-test=server-save]').click()
  await d.locator('[data-test=server-problem]').filter({ hasText: '请输入密码' }).waitFor()
  await d.locator('input[data-test=server-password]').fill(peer.password)
  await choose(d.locator('[data-test=server-group]'), '生产环境')
  await screenshot(page, 'inventory-add-server')
  await d.locator('[data-test=server-save]').click()
  await d.waitFor({ state: 'hidden' })
  assert.equal(await lastMessage(page), '服务器已添加')

  const row = serverRow('web-1')
  await groupSection('生产环境').locator('[data-test=server]').filter({ hasText: 'web-1' }).waitFor()
  assert.equal(await groupSection('生产环境').locator('[data-test=group-count]').innerText(), '1')
  assert.equal(await row.locator('.addr').innerText(), `${peer.user}@${peer.host}:${peer.port}`)
  // Just added, so it is the current server.
  assert.equal(await row.getAttribute('aria-current'), 'true')

  // A second server with a wrong password, so both answers of the test show.
  await s.api('POST', '/api/servers', peerServer('bad-pw', { password: 'wrong' }))
  await menu(sidebar().locator('[data-test=sidebar-more]'), '刷新列表')
  await serverRow('bad-pw').waitFor()
  await serverRow('bad-pw').click()
  await eventually(async () => (await serverRow('bad-pw').getAttribute('aria-current')) === 'true', 'the clicked server is the current one')
  assert.equal(await row.getAttribute('aria-current'), null)

  await row.locator('[data-test=server-test]').click()
  await serverRow('bad-pw').locator('[data-test=server-test]').click()
  assert.equal(await waitTest('web-1', '连接成功'), '连接成功')
  assert.match(await waitTest('bad-pw', '连接失败'), /^连接失败: 验证失败/)
  await screenshot(page, 'inventory-tested')

  // A change with the password left empty keeps the stored one.
  await menu(row.locator('[data-test=server-more]'), '编辑')
  const e = dialog('编辑服务器')
  await e.waitFor()
  assert.equal(await e.locator('input[data-test=server-name]').inputValue(), 'web-1')
  assert.equal(await e.locator('input[data-test=server-password]').inputValue(), '')
  await e.locator('[data-test=secret-hint]').filter({ hasText: '留空则保留已保存的密码' }).waitFor()
  // The dialog's test checks the saved settings.
  await e.locator('[data-test=dialog-test]').click()
  await e.locator('[data-test=dialog-test-result]').filter({ hasText: '连接成功' }).waitFor({ timeout: SLOW })
  await e.locator('input[data-test=server-name]').fill('web-main')
  await screenshot(page, 'inventory-edit-server')
  await e.locator('[data-test=server-save]').click()
  await e.waitFor({ state: 'hidden' })
  await serverRow('web-main').waitFor()
  await serverRow('web-main').locator('[data-test=server-test]').click()
  assert.equal(await waitTest('web-main', '连接成功'), '连接成功')

  // Switching to key login asks for the key: the stored password is no use then.
  await menu(serverRow('web-main').locator('[data-test=server-more]'), '编辑')
  await e.waitFor()
  await e.locator('[data-test=server-auth]').getByText('私钥').click()
  await e.locator('[data-test=secret-hint]').filter({ hasText: '请填写私钥' }).waitFor()
  await e.locator('[data-test=server-save]').click()
  await e.locator('[data-test=server-problem]').filter({ hasText: '请粘贴私钥或从文件读取' }).waitFor()
  await e.getByRole('button', { name: '取消' }).click()
  await e.waitFor({ state: 'hidden' })

  // Double-click opens a terminal tab on it.
  await serverRow('web-main').dblclick()
  await page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-main' }).waitFor()
})

/**
 * Types ports out of range into the port box of the dialog `d` and checks
 * that each is refused beside it, kept as typed, and that pressing Enter or
 * the save button sends nothing (`sent` counts what the page sent).
 */
async function portRefused(page, d, testId, save, sent) {
  const item = d.locator(`[data-test=${testId}]`)
  const port = item.locator('input')
  await refusesEach(item, [{ typed: '70000', refusal: '不能大于 65535' }])
  await port.press('Enter')
  await d.locator(`[data-test=${save}]`).click()
  await refusesEach(item, [
    { typed: '70000', refusal: '不能大于 65535', leave: true },
    { typed: '22.5', refusal: '请输入 1-65535 之间的整数' },
    { typed: '0', refusal: '不能小于 1', leave: true },
  ])
  await settled(page)
  assert.equal(sent.n, 0, 'a refused port was sent')
  return { item, port }
}

test('a port out of range is refused beside its box in the server and proxy dialogs, and the port typed is stored; at 1440x900 and on a phone', needsPeer, async (t) => {
  await s.setupAdmin()
  const added = []
  t.after(async () => {
    for (const id of added) await s.api('DELETE', `/api/servers/${id}`)
  })
  for (const device of ['desktop', 'phone']) {
    const b = device === 'phone' ? await launchPhone({ session: s.browser.context }) : await launchBrowser({ viewport: { width: 1440, height: 900 } })
    try {
      if (device === 'desktop') await b.context.addCookies(await s.browser.context.cookies())
      const { page } = b
      const sent = countRequests(page, (method, path) => method === 'POST' && ['/api/servers', '/api/proxies'].includes(path))
      const bar = page.locator('aside.sidebar')
      // On a phone the sidebar is a drawer behind the menu button.
      const showSidebar = async () => {
        await page.goto(s.url('/workspace'))
        await page.locator('[data-test=open-settings]').waitFor()
        const menu = page.getByRole('button', { name: '服务器列表' })
        if (await menu.isVisible()) {
          await menu.click()
          await eventually(async () => ((await bar.boundingBox())?.x ?? -1) >= 0, 'the server list slides in')
        }
        await settled(page)
      }
      await showSidebar()
      await bar.locator('[data-test=add-server]').click()
      const d = page.locator('.el-dialog').filter({ has: page.locator('.el-dialog__title', { hasText: '添加服务器' }) })
      await d.waitFor()
      const name = `port-typed-${device}`
      await d.locator('input[data-test=server-name]').fill(name)
      await d.locator('input[data-test=server-host]').fill(peer.host)
      await d.locator('input[data-test=server-user]').fill(peer.user)
      await d.locator('input[data-test=server-password]').fill(peer.password)
      const { item, port } = await portRefused(page, d, 'server-port', 'server-save', sent)
      await screenshot(page, `inventory-port-refused-${device}`)
      await typeOver(port, String(peer.port))
      await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
      await d.locator('[data-test=server-save]').click()
      await d.waitFor({ state: 'hidden' })
      const stored = (await s.api('GET', '/api/servers')).servers.find((x) => x.name === name)
      added.push(stored.id)
      assert.equal(stored.port, peer.port)

      sent.n = 0
      await showSidebar()
      await bar.locator('[data-test=sidebar-more]').click()
      await page.locator('[data-test=open-proxies]').click()
      const m = page.locator('.el-dialog').filter({ has: page.locator('.el-dialog__title', { hasText: '代理管理' }) })
      await m.locator('[data-test=proxy-new]').click()
      const p = page.locator('.el-dialog').filter({ has: page.locator('.el-dialog__title', { hasText: '添加代理' }) })
      await p.waitFor()
      await p.locator('input[data-test=proxy-name]').fill(`proxy-${device}`)
      await p.locator('input[data-test=proxy-host]').fill('127.0.0.1')
      await portRefused(page, p, 'proxy-port', 'proxy-save', sent)
      await screenshot(page, `inventory-proxy-port-refused-${device}`)
      await p.getByRole('button', { name: '取消' }).click()
      await p.waitFor({ state: 'hidden' })
      assert.deepEqual(b.errors.map(String), [])
    } finally {
      await b.close()
    }
  }
})

test('a proxy: add, connect through it, change it keeping its password, delete with its effect named', needsPeer, async () => {
  const { page } = s
  await menu(sidebar().locator('[data-test=sidebar-more]'), '代理管理')
  const m = dialog('代理管理')
  await m.locator('[data-test=proxies-empty]').waitFor()
  await screenshot(page, 'inventory-proxies-empty')
  await m.locator('[data-test=proxy-new]').click()
  const p = dialog('添加代理')
  await p.waitFor()
  assert.equal(await p.locator('[data-test=proxy-port] input').inputValue(), '1080')
  await p.locator('input[data-test=proxy-name]').fill('socks-lo')
  await p.locator('input[data-test=proxy-host]').fill('127.0.0.1')
  await p.locator('[data-test=proxy-port] input').fill(String(peer.socksPort))
  await p.locator('input[data-test=proxy-user]').fill(peer.socksUser)
  // A wrong password first: the test then fails, which shows that the login goes through the proxy.
  await p.locator('input[data-test=proxy-password]').fill('not-the-proxy-password')
  await p.locator('[data-test=proxy-save]').click()
  await p.waitFor({ state: 'hidden' })
  const proxyRow = m.locator('[data-test=proxy-row]').filter({ hasText: 'socks-lo' })
  await proxyRow.waitFor()
  assert.match(await proxyRow.innerText(), new RegExp(`SOCKS5[\\s\\S]*${peer.socksUser}@127\\.0\\.0\\.1:${peer.socksPort}`))
  await screenshot(page, 'inventory-proxies')
  await page.keyboard.press('Escape')
  await m.waitFor({ state: 'hidden' })

  await menu(serverRow('web-main').locator('[data-test=server-more]'), '编辑')
  const e = dialog('编辑服务器')
  await e.waitFor()
  await choose(e.locator('[data-test=server-proxy]'), 'socks-lo')
  await e.locator('[data-test=server-save]').click()
  await e.waitFor({ state: 'hidden' })
  await serverRow('web-main').locator('.via').filter({ hasText: '经 socks-lo' }).waitFor()
  await serverRow('web-main').locator('[data-test=server-test]').click()
  assert.match(await waitTest('web-main', '连接失败'), /^连接失败: /)

  // The right password, then a change that leaves the password empty: it stays.
  await menu(sidebar().locator('[data-test=sidebar-more]'), '代理管理')
  await m.waitFor()
  await proxyRow.locator('[data-test=proxy-edit]').click()
  const pe = dialog('编辑代理')
  await pe.waitFor()
  assert.equal(await pe.locator('input[data-test=proxy-password]').getAttribute('placeholder'), '留空则保留已保存的密码')
  await pe.locator('input[data-test=proxy-password]').fill(peer.socksPassword)
  await pe.locator('[data-test=proxy-save]').click()
  await pe.waitFor({ state: 'hidden' })
  await proxyRow.locator('[data-test=proxy-edit]').click()
  await pe.waitFor()
  await pe.locator('input[data-test=proxy-name]').fill('socks-local')
  await pe.locator('[data-test=proxy-save]').click()
  await pe.waitFor({ state: 'hidden' })
  await m.locator('[data-test=proxy-row]').filter({ hasText: 'socks-local' }).waitFor()
  await page.keyboard.press('Escape')
  await m.waitFor({ state: 'hidden' })

  await serverRow('web-main').locator('.via').filter({ hasText: '经 socks-local' }).waitFor()
  // A slow answer shows the test running.
  await page.route('**/api/servers/*/test', async (route) => {
    await new Promise((r) => setTimeout(r, 1500))
    await route.continue()
  })
  await serverRow('web-main').locator('[data-test=server-test]').click()
  await serverWrap('web-main').locator('[data-test=server-test-result]').filter({ hasText: '正在测试连接' }).waitFor()
  assert.equal(await serverRow('web-main').locator('[data-test=server-test]').isDisabled(), true)
  await screenshot(page, 'inventory-testing')
  assert.equal(await waitTest('web-main', '连接成功'), '连接成功')
  await page.unroute('**/api/servers/*/test')
  await screenshot(page, 'inventory-via-proxy')

  // Deleting the proxy says what happens to the server that uses it.
  await menu(sidebar().locator('[data-test=sidebar-more]'), '代理管理')
  await m.waitFor()
  await m.locator('[data-test=proxy-row]').filter({ hasText: 'socks-local' }).locator('[data-test=proxy-delete]').click()
  const box = await confirmBox(['socks-local', '1 台服务器', 'web-main', '直接连接'])
  await screenshot(page, 'inventory-delete-proxy')
  await box.getByRole('button', { name: '删除' }).click()
  await m.locator('[data-test=proxies-empty]').waitFor()
  await page.keyboard.press('Escape')
  await serverRow('web-main').locator('.via').waitFor({ state: 'detached' })
  const { servers } = await s.api('GET', '/api/servers')
  assert.equal(servers.find((x) => x.name === 'web-main').proxy_id, null)
})

test('search by name, host and user; delete a server, rename and delete a group', needsPeer, async () => {
  const { page } = s
  await s.api('POST', '/api/servers', { name: 'db-1', host: '127.0.0.9', port: 2200, username: 'postgres', auth_type: 'password', password: 'x' })
  await menu(sidebar().locator('[data-test=sidebar-more]'), '刷新列表')
  await serverRow('db-1').waitFor()
  const search = sidebar().locator('input[data-test=server-search]')
  const shown = async () => sidebar().locator('[data-test=server-name]').allInnerTexts()

  await search.fill('POSTGRES')
  await page.waitForFunction(() => document.querySelectorAll('aside [data-test=server]').length === 1)
  assert.deepEqual(await shown(), ['db-1'])
  await search.fill('127.0.0.9')
  assert.deepEqual(await shown(), ['db-1'])
  await search.fill('web')
  await page.waitForFunction(() => document.querySelectorAll('aside [data-test=server]').length === 1)
  assert.deepEqual(await shown(), ['web-main'])
  // A group without a match is left out while searching; counts show matches of all.
  assert.equal(await groupSection('生产环境').locator('[data-test=group-count]').innerText(), '1/1')
  assert.equal(await groupSection('未分组').count(), 0)
  await search.fill('nothing-like-this')
  await sidebar().locator('[data-test=no-match]').filter({ hasText: 'nothing-like-this' }).waitFor()
  await screenshot(page, 'inventory-search-none')
  await search.fill('')

  // Collapsing a group hides its servers.
  await groupSection('生产环境').locator('[data-test=group-toggle]').click()
  await serverRow('web-main').waitFor({ state: 'hidden' })
  await groupSection('生产环境').locator('[data-test=group-toggle]').click()
  await serverRow('web-main').waitFor()

  await menu(serverRow('bad-pw').locator('[data-test=server-more]'), '删除')
  let box = await confirmBox(['bad-pw', `${peer.user}@${peer.host}:${peer.port}`])
  await box.getByRole('button', { name: '取消' }).click()
  await serverRow('bad-pw').waitFor()
  await menu(serverRow('bad-pw').locator('[data-test=server-more]'), '删除')
  box = await confirmBox('bad-pw')
  await box.getByRole('button', { name: '删除' }).click()
  await serverRow('bad-pw').waitFor({ state: 'detached' })

  await menu(groupSection('生产环境').locator('[data-test=group-more]'), '重命名')
  await messageBox().locator('input').fill('生产')
  await messageBox().getByRole('button', { name: '保存' }).click()
  await groupSection('生产').waitFor()
  await screenshot(page, 'inventory-list')

  await menu(groupSection('生产').locator('[data-test=group-more]'), '删除分组')
  box = await confirmBox(['生产', '1 台服务器不会被删除', '未分组'])
  await box.getByRole('button', { name: '删除' }).click()
  await groupSection('生产').waitFor({ state: 'detached' })
  assert.deepEqual(await groupSection('未分组').locator('[data-test=server-name]').allInnerTexts(), ['web-main', 'db-1'])
  const { groups } = await s.api('GET', '/api/groups')
  assert.deepEqual(groups, [])
})

test('the sidebar on a narrow window opens from the menu button', needsPeer, async () => {
  const narrow = await launchBrowser({ viewport: { width: 420, height: 760 } })
  try {
    // The administrator's cookie of the main browser, so the narrow one is logged in too.
    await narrow.context.addCookies(await s.browser.context.cookies())
    const { page } = narrow
    // In the light theme, to see that one as well.
    await page.goto(s.url('/admintvl'))
    await page.evaluate(() => localStorage.setItem('theme', 'light'))
    await page.goto(s.url('/workspace'))
    await page.locator('button[aria-label=服务器列表]').click()
    await page.locator('aside [data-test=server]').first().waitFor()
    await screenshot(page, 'inventory-narrow')
    await page.locator('aside [data-test=add-server]').click()
    await page.locator('.el-dialog').filter({ hasText: '添加服务器' }).waitFor()
    await screenshot(page, 'inventory-narrow-dialog')
    assert.deepEqual(narrow.errors.map(String), [])
  } finally {
    await narrow.close()
  }
})

test('the update notice shows only when a newer version is announced', async () => {
  const { page } = s
  await page.route('**/api/update', (route) =>
    route.fulfill({ json: { current_version: '1.6.1', latest_version: '1.7.0', update_available: true } }),
  )
  await page.goto(s.url('/workspace'))
  const notice = sidebar().locator('[data-test=update-notice]')
  await notice.waitFor()
  assert.match(await notice.innerText(), /发现新版本 v1\.7\.0[\s\S]*当前版本 v1\.6\.1/)
  await screenshot(page, 'inventory-update-notice')

  // Not newer, or a failed check: nothing shows, and no error either.
  // Each is read once the page has the check's answer, or its failure, and has drawn it.
  await page.unroute('**/api/update')
  await page.route('**/api/update', (route) => route.fulfill({ json: { current_version: '1.6.1', latest_version: '1.6.1', update_available: false } }))
  const answered = page.waitForResponse('**/api/update')
  await page.reload()
  await answered
  await sidebar().locator('[data-test=server]').first().waitFor()
  await settled(page)
  assert.equal(await notice.count(), 0)
  await page.unroute('**/api/update')
  await page.route('**/api/update', (route) => route.abort())
  const failed = page.waitForEvent('requestfailed', (req) => req.url().endsWith('/api/update'))
  await page.reload()
  await failed
  await sidebar().locator('[data-test=server]').first().waitFor()
  await settled(page)
  assert.equal(await notice.count(), 0)
  assert.equal(await page.locator('.el-message--error').count(), 0)
  await page.unroute('**/api/update')
})
