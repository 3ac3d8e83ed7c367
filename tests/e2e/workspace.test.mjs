// The workspace's keyboard, titles and phone sidebar, at 1440x900 and on a
// phone: every dialog and drawer opens with the cursor in its first field; Esc
// closes one with nothing typed at once and asks before dropping typed text;
// the browser tab's title names the page and its server on every page; on a
// phone the server list gets out of the way once a terminal is opened from it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, screenshot, settled, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const DESKTOP = { width: 1440, height: 900 }
const PRODUCT = 'Tarnovel-QUORDA-AI运维助手'

const s = useSuite({ viewport: DESKTOP })

// Servers nobody answers on: these tests open dialogs and tabs, not shells.
const unreachable = { host: '127.0.0.1', port: 1, username: 'root', auth_type: 'password', password: 'pw' }
let seeded = null
async function seed() {
  if (seeded) return seeded
  await s.setupAdmin()
  seeded = {
    web: await s.api('POST', '/api/servers', { ...unreachable, name: 'web-01' }),
    db: await s.api('POST', '/api/servers', { ...unreachable, name: 'db-01' }),
  }
  await s.api('POST', '/api/quick-commands', { name: '磁盘用量', command: 'df -h', variables: [], scope: 'all' })
  return seeded
}

/** Each device a test runs on: the suite's desktop page, and a phone with the administrator's cookies. */
async function devices(run) {
  await run(s.page, 'desktop')
  const phone = await launchPhone({ session: s.browser.context })
  try {
    await run(phone.page, 'phone')
    assert.deepEqual(phone.errors.map(String), [], 'uncaught page errors on the phone')
  } finally {
    await phone.close()
  }
}

const sidebar = (page) => page.locator('aside.sidebar')
const sidebarShown = async (page) => ((await sidebar(page).boundingBox())?.x ?? -1) >= 0

/** Shows the server list: a drawer behind the menu button on a phone, always there on a desktop. */
async function showSidebar(page) {
  await page.locator('[data-test=open-settings]').waitFor()
  const menu = page.getByRole('button', { name: '服务器列表' })
  if ((await menu.isVisible()) && !(await sidebarShown(page))) {
    await menu.click()
    await eventually(() => sidebarShown(page), 'the server list slides in')
  }
}

async function hideSidebar(page) {
  const scrim = page.locator('.workspace .scrim')
  if (await scrim.isVisible()) await scrim.click({ position: { x: 380, y: 400 } })
}

const dialog = (page, title) => page.locator('.el-dialog:visible, .el-drawer:visible').filter({ has: page.locator('.el-dialog__title, .el-drawer__title', { hasText: title }) })
const askBox = (page) => page.locator('.el-message-box:visible').filter({ hasText: '放弃已输入的内容？' })

/** What has the keyboard's focus: its tag, data-test and placeholder. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return { tag: el?.tagName.toLowerCase(), test: el?.getAttribute('data-test') ?? '', placeholder: el?.getAttribute('placeholder') ?? '' }
  })

test('dialogs open with the cursor in their first field; Esc asks before dropping typed text', async () => {
  await seed()
  await devices(async (page, tag) => {
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()

    // Nothing typed: the cursor waits in the first field, and Esc closes at once.
    await showSidebar(page)
    await sidebar(page).locator('[data-test=add-server]').click()
    const add = dialog(page, '添加服务器')
    await add.waitFor()
    await eventually(async () => (await focused(page)).test === 'server-name', 'the name field has the focus')
    await page.keyboard.press('Escape')
    await add.waitFor({ state: 'hidden' })
    assert.equal(await askBox(page).count(), 0, 'an untouched dialog asked before closing')

    // Typed text: Esc asks, starting on "继续编辑"; Enter keeps the dialog and the text.
    await showSidebar(page)
    await sidebar(page).locator('[data-test=add-server]').click()
    await add.waitFor()
    await eventually(async () => (await focused(page)).test === 'server-name', 'the name field has the focus again')
    await page.keyboard.type('web-typed')
    await page.keyboard.press('Escape')
    await askBox(page).waitFor()
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === '继续编辑')
    await screenshot(page, `dialog-ask-discard-${tag}`)
    await page.keyboard.press('Enter')
    await askBox(page).waitFor({ state: 'hidden' })
    assert.ok(await add.isVisible(), 'keeping the text closed the dialog')
    assert.equal(await add.locator('input[data-test=server-name]').inputValue(), 'web-typed')
    // Asked again, "放弃" drops it.
    await page.keyboard.press('Escape')
    await askBox(page).getByRole('button', { name: '放弃' }).click()
    await add.waitFor({ state: 'hidden' })

    // Typing something and taking it back leaves nothing to lose.
    await showSidebar(page)
    await sidebar(page).locator('[data-test=add-server]').click()
    await add.waitFor()
    await eventually(async () => (await focused(page)).test === 'server-name', 'the name field has the focus once more')
    assert.equal(await add.locator('input[data-test=server-name]').inputValue(), '', 'the dropped text came back')
    await page.keyboard.type('x')
    await page.keyboard.press('Backspace')
    await page.keyboard.press('Escape')
    await add.waitFor({ state: 'hidden' })
    assert.equal(await askBox(page).count(), 0)

    // A side action sends only its own field: the rest of what was typed stays guarded.
    await showSidebar(page)
    await sidebar(page).locator('[data-test=add-server]').click()
    await add.waitFor()
    await eventually(async () => (await focused(page)).test === 'server-name', 'the name field has the focus for the side action')
    await page.keyboard.type('web-with-group')
    await add.locator('[data-test=server-group]').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: '新建分组' }).click()
    await add.locator('input[data-test=new-group-name]').fill(`分组-${tag}`)
    await add.locator('[data-test=new-group-save]').click()
    await add.locator('input[data-test=new-group-name]').waitFor({ state: 'detached' })
    await page.keyboard.press('Escape')
    await askBox(page).getByRole('button', { name: '放弃' }).click()
    await add.waitFor({ state: 'hidden' })

    // A filled-in dialog (a server's edit) counts what the user typed, not what it shows.
    await showSidebar(page)
    const row = sidebar(page).locator('[data-test=server]').filter({ hasText: 'web-01' })
    await row.locator('[data-test=server-more]').click()
    await page.locator('[data-test=server-edit]:visible').click()
    const edit = dialog(page, '编辑服务器')
    await edit.waitFor()
    await eventually(async () => (await focused(page)).test === 'server-name', 'the edit dialog starts in the name field')
    assert.equal(await edit.locator('input[data-test=server-name]').inputValue(), 'web-01')
    await page.keyboard.press('Escape')
    await edit.waitFor({ state: 'hidden' })
    assert.equal(await askBox(page).count(), 0)
    await hideSidebar(page)

    // A drawer too; a search box is no typed input worth asking about.
    await page.locator('[data-test=open-quick-commands]').click()
    const picker = dialog(page, '快捷命令')
    await picker.waitFor()
    await eventually(async () => (await focused(page)).placeholder === '搜索快捷命令', 'the picker starts in its search box')
    await page.keyboard.type('磁盘')
    await page.keyboard.press('Escape')
    await picker.waitFor({ state: 'hidden' })
    assert.equal(await askBox(page).count(), 0)

    // A command typed and run has been used: Esc closes the dialog with its results at once.
    await page.locator('[data-test=open-batch]').click()
    const batch = dialog(page, '批量执行命令')
    await batch.getByRole('button', { name: '全选' }).click()
    await batch.locator('textarea[data-test=run-command-input]').fill('uptime')
    await page.keyboard.press('Escape')
    await askBox(page).waitFor()
    await page.keyboard.press('Escape')
    await askBox(page).waitFor({ state: 'hidden' })
    await batch.locator('[data-test=run-command-go]').click()
    await batch.locator('[data-test=batch-result]').nth(1).waitFor()
    await page.keyboard.press('Escape')
    await batch.waitFor({ state: 'hidden' })
    assert.equal(await askBox(page).count(), 0, 'a command already run was asked about')

    // The settings dialog, read from the server after it opened: typed text is asked about there as well.
    await page.locator('[data-test=open-settings]').click()
    const settings = dialog(page, '设置')
    await settings.waitFor()
    // Once the values are in (the cursor waits for them), not into the loading form.
    await settings.locator('[data-test=save-settings]:not(.is-disabled)').waitFor()
    await eventually(() => page.evaluate(() => !!document.activeElement?.closest('[data-test=monitor-interval]')), 'the settings start in their first field')
    await settings.locator('textarea[data-test=text-extensions]').fill('.conf,.typed')
    await page.keyboard.press('Escape')
    await askBox(page).waitFor()
    await page.keyboard.press('Escape')
    await askBox(page).waitFor({ state: 'hidden' })
    assert.ok(await settings.isVisible(), 'Esc on the question dropped the text')
    await page.keyboard.press('Escape')
    await askBox(page).getByRole('button', { name: '放弃' }).click()
    await settings.waitFor({ state: 'hidden' })
  })
})

test("the browser tab's title names the page and its server", async () => {
  const { web, db } = await seed()
  const title = (head) => `${head} - ${PRODUCT}`
  const titleIs = (page, want, what) => eventually(async () => (await page.title()) === want && want, `${what}: the title is "${want}"`).catch(async (e) => {
    throw new Error(`${e.message}; it is "${await page.title()}"`)
  })
  await devices(async (page, tag) => {
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()
    await titleIs(page, title('工作台'), 'the workspace without a server')

    // The server selected in the list, then the active terminal's.
    await showSidebar(page)
    await sidebar(page).locator('[data-test=server]').filter({ hasText: 'db-01' }).click()
    await titleIs(page, title('db-01 · 工作台'), 'a selected server')
    await hideSidebar(page)
    await page.locator('[data-test=new-terminal]').click()
    await page.locator('[data-test=server-menu]').getByText('web-01').click()
    await page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-01' }).waitFor()
    await titleIs(page, title('web-01 · 工作台'), 'the active terminal')
    await page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-01' }).locator('[data-test=close-tab]').click()

    await page.goto(s.url(`/monitor/${web.id}`))
    await titleIs(page, title('web-01 · 监控'), 'the monitor page')
    await page.goto(s.url(`/plugins/${db.id}`))
    await titleIs(page, title('db-01 · 插件'), 'a server\'s plugins')
    await page.goto(s.url('/plugins'))
    await titleIs(page, title('插件管理'), 'the plugin manager')
    await page.goto(s.url('/'))
    await titleIs(page, title('快速连接'), 'quick connect')
    await page.goto(s.url('/admintvl'))
    await titleIs(page, title('管理员登录'), 'the login page')
    await screenshot(page, `title-login-${tag}`)
  })
})

test('on a phone the server list closes once a terminal is opened from it; on a desktop it stays', async () => {
  await seed()
  await devices(async (page, tag) => {
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()
    await showSidebar(page)
    const row = sidebar(page).locator('[data-test=server]').filter({ hasText: 'web-01' })
    await row.locator('[data-test=server-more]').click()
    await page.locator('[data-test=server-open]:visible').click()
    const tab = page.locator('[data-test=terminal-tab]').filter({ hasText: 'web-01' })
    await tab.waitFor()
    if (tag === 'phone') {
      await eventually(async () => ((await sidebar(page).boundingBox())?.x ?? 0) + ((await sidebar(page).boundingBox())?.width ?? 1) <= 0, 'the list slides out')
      await page.locator('.workspace .scrim').waitFor({ state: 'hidden' })
      // What was under the list is reachable again.
      await tab.click()
    } else {
      await settled(page)
      assert.ok(await sidebarShown(page), 'the list left the desktop')
    }
    await page.locator('[data-test=terminal]:visible').waitFor()
    await settled(page)
    await screenshot(page, `sidebar-after-open-${tag}`)

    // A double tap on a server opens one as well, and the list goes again.
    if (tag === 'phone') {
      await showSidebar(page)
      await sidebar(page).locator('[data-test=server]').filter({ hasText: 'db-01' }).dblclick()
      await page.locator('[data-test=terminal-tab]').filter({ hasText: 'db-01' }).waitFor()
      await page.locator('.workspace .scrim').waitFor({ state: 'hidden' })
      await eventually(async () => !(await sidebarShown(page)), 'the list slides out after a double tap')
    }
    const close = page.locator('[data-test=terminal-tab] [data-test=close-tab]')
    while (await close.count()) await close.first().click()
    await page.getByText('尚未打开终端').waitFor()
  })
})
