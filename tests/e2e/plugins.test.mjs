// The plugin manager in the browser: create a plugin (being told that it
// runs with the administrator's rights), edit its page, see it rendered in
// the frame, its files, export it (dated at the export), delete it by name,
// import it back (an archive that is none refused in Chinese, the archive
// library's words under it); every action of the manager on a phone; and a guest, told
// that the plugins are the administrator's, offered the login.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { ADMIN_PASSWORD, assertOnScreen, assertWordsUnder, launchBrowser, needsPeer, pageWidth, peer, quickConnect, screenshot, settledBox, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite()
let tmp
before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'varnok-e2e-plugins-'))
})
after(async () => {
  if (tmp) await rm(tmp, { recursive: true, force: true })
})

// Its long line must not widen the manager past a phone's screen.
const PAGE =
  '<!doctype html>\n<html><body>\n  <h1 id="hello">巡检面板</h1>\n' +
  `  <p class="note">${'负载、内存、磁盘与网络一览，'.repeat(8)}</p>\n` +
  '  <script src="js/app.js"></script>\n</body></html>'
const rows = (page = s.page) => page.locator('[data-test=plugin-row]')
const frame = (page = s.page) => page.frameLocator('[data-test=plugin-preview]')
let exported

// The phone of the last two tests, with the administrator's session of the first.
let phone
after(() => phone?.close())

// The date and time of the first entry of a zip, as a local time.
function zipEntryDate(bytes) {
  const time = bytes.readUInt16LE(10)
  const date = bytes.readUInt16LE(12)
  return new Date((date >> 9) + 1980, ((date >> 5) & 15) - 1, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2)
}

test('create a plugin, edit its page and see it rendered', async () => {
  const { page } = s
  await page.setViewportSize({ width: 1440, height: 900 })
  await s.setupAdmin()
  await page.goto(s.url('/plugins'))
  await page.getByText('还没有插件').waitFor()

  await page.locator('[data-test=plugin-new]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '新建插件' })
  await dialog.locator('[data-test=plugin-trust]').getByText('插件页面以管理员权限运行').waitFor()
  await dialog.locator('[data-test=create-name]').fill('主机巡检')
  await dialog.locator('[data-test=create-description]').fill('查看主机状态')
  await dialog.locator('[data-test=create-submit]').click()
  await rows().filter({ hasText: '主机巡检' }).waitFor()
  // The new plugin starts with the default page, which loads the bridge script.
  const editor = page.locator('[data-test=page-editor] .cm-content')
  await editor.getByText('/api/plugins/bridge.js').waitFor()

  // The page in the HTML editor, coloured.
  await editor.click()
  await page.keyboard.press('Control+A')
  await page.keyboard.insertText(PAGE)
  await page.locator('[data-test=page-editor] .cm-line').filter({ hasText: '巡检面板' }).waitFor()
  // Coloured once the parser has run over it, which may take a moment.
  await page.locator('[data-test=page-editor] .cm-content span[class]').nth(3).waitFor()
  await page.locator('[data-test=plugin-save]').click()
  await page.getByText('插件已保存').waitFor()
  await screenshot(page, 'plugins-editor')

  // A script it loads, added in the file tab.
  const { plugins } = await s.api('GET', '/api/plugins')
  const id = plugins[0].id
  await s.page.context().request.put(s.url(`/api/plugins/${id}/file?path=js/app.js`), {
    data: "document.getElementById('hello').dataset.ran = 'yes'",
    headers: { 'Content-Type': 'application/octet-stream' },
  })
  await s.page.context().request.put(s.url(`/api/plugins/${id}/file?path=img/dot.bin`), {
    data: Buffer.from([0, 1, 2, 255]),
    headers: { 'Content-Type': 'application/octet-stream' },
  })
  await page.getByRole('tab', { name: '文件' }).click()
  const tree = page.locator('[data-test=file-tree]')
  await tree.getByText('app.js').click()
  await page.locator('.plugin-files [data-test=code-editor]').getByText("dataset.ran").waitFor()
  await tree.getByText('dot.bin').click()
  await page.locator('[data-test=file-binary]').getByText('二进制文件，无法在此编辑').waitFor()

  // Rendered in a frame of the console, its script running.
  await page.getByRole('tab', { name: '预览' }).click()
  await frame().locator('h1#hello').getByText('巡检面板').waitFor()
  await frame().locator('h1[data-ran=yes]').waitFor()
  await screenshot(page, 'plugins-preview')
})

/** Waits for the import's refusal of an archive that is none: in Chinese first, the archive library's words under it. */
/**
 * Imports a file named name that is no zip through the import dialog: the
 * refusal says first in Chinese that nothing was imported, the library's
 * words under it; shot is its screenshot, and the dialog is closed after.
 */
async function importRefusedInTwoParts(page, dialog, name, shot) {
  await page.locator('[data-test=plugin-import]').click()
  const notZip = path.join(tmp, name)
  await writeFile(notZip, 'not a zip')
  await dialog.locator('input[data-test=import-file]').setInputFiles(notZip)
  const result = dialog.locator('[data-test=import-result]')
  await result.getByText('没有导入任何插件').waitFor()
  await assertWordsUnder(page, result.locator('[data-test=failure-lead]'), result.locator('[data-test=failure-words]'), '没有导入任何插件', 'Not a zip archive', 'the refusal')
  await screenshot(page, shot)
  await dialog.getByRole('button', { name: '关闭', exact: true }).click()
}

test('export, delete by name and import again', async () => {
  const { page } = s
  // A zip keeps local time to two seconds, rounded down.
  const started = Math.floor(Date.now() / 2000) * 2000
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=plugin-export]').click()])
  assert.equal(download.suggestedFilename(), 'plugins.zip')
  exported = path.join(tmp, 'plugins.zip')
  await download.saveAs(exported)
  const finished = Date.now()
  const bytes = await readFile(exported)
  assert.equal(bytes.subarray(0, 2).toString(), 'PK')
  const dated = zipEntryDate(bytes).getTime()
  assert.ok(dated >= started && dated <= finished, `the entries are dated ${zipEntryDate(bytes)}`)

  await page.locator('[data-test=plugin-delete]').click()
  const box = page.locator('.el-message-box').filter({ hasText: '删除插件' })
  await box.getByText('请输入插件名称以确认').waitFor()
  await box.locator('input').fill('主机')
  await box.getByRole('button', { name: '删除' }).click()
  await box.getByText('名称不一致').waitFor()
  await box.locator('input').fill('主机巡检')
  await box.getByRole('button', { name: '删除' }).click()
  await page.getByText('还没有插件').waitFor()

  await page.locator('[data-test=plugin-import]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '导入插件' })
  await dialog.locator('[data-test=plugin-trust]').waitFor()
  await dialog.locator('input[data-test=import-file]').setInputFiles(exported)
  await dialog.locator('[data-test=import-result]').getByText('已导入 1 个插件').waitFor()
  await screenshot(page, 'plugins-imported')
  await dialog.getByRole('button', { name: '关闭', exact: true }).click()
  await rows().filter({ hasText: '主机巡检' }).waitFor()
  await page.getByRole('tab', { name: '预览' }).click()
  await frame().locator('h1[data-ran=yes]').getByText('巡检面板').waitFor()

  // A refused archive says why nothing was imported.
  await importRefusedInTwoParts(page, dialog, 'not.zip', 'plugins-import-refused')
  assert.equal(await rows().count(), 1)

  // A plugin that the import could not take back is not exported: the
  // message names it.
  const { plugins } = await s.api('GET', '/api/plugins')
  const many = path.join(s.server.dir, 'plugins', plugins[0].id, 'many')
  await mkdir(many)
  for (let i = 0; i < 1024; i++) await writeFile(path.join(many, String(i)), 'x')
  await page.locator('[data-test=plugin-export]').click()
  await page.getByText('插件“主机巡检”超出导入上限（最多 1024 个文件、单个文件 2MB、合计 32MB），导出后无法再导入').waitFor()
  await screenshot(page, 'plugins-export-refused')
  await rm(many, { recursive: true })
})

test('every action of the manager on a phone', async () => {
  phone = await launchPhone({ session: s.browser.context })
  const { page } = phone
  await page.goto(s.url('/plugins'))
  await rows(page).first().waitFor()
  await page.locator('[data-test=plugin-save]').waitFor()
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 2)
  await screenshot(page, 'plugins-phone')
  const width = await pageWidth(page)
  assert.ok(width <= 390, `page is ${width}px wide`)
  const pane = await settledBox(page.locator('.plugin-editor'))
  assert.ok(pane.x + pane.width <= 390, `the editor pane ends at ${pane.x + pane.width}px`)

  for (const name of ['plugin-new', 'plugin-import', 'plugin-export', 'plugin-publish', 'plugin-delete', 'plugin-save']) {
    await assertOnScreen(page, page.locator(`[data-test=${name}]`), name)
  }
  await assertOnScreen(page, rows(page).first().locator('.el-checkbox'), 'the export checkbox')
  await assertOnScreen(page, rows(page).first().getByRole('button', { name: '下移' }), 'moving down')

  // Save a change.
  await page.locator('[data-test=plugin-description]').fill('手机上改的介绍')
  await page.locator('[data-test=plugin-save]').click()
  await page.getByText('插件已保存').waitFor()
  assert.equal((await s.api('GET', '/api/plugins')).plugins[0].description, '手机上改的介绍')

  // Delete asks for the name, in a box that fits the screen.
  await page.locator('[data-test=plugin-delete]').click()
  const box = page.locator('.el-message-box').filter({ hasText: '删除插件' })
  await box.waitFor()
  const boxSize = await settledBox(box)
  assert.ok(boxSize.x >= 0 && boxSize.x + boxSize.width <= 390, `the box spans ${boxSize.x}-${boxSize.x + boxSize.width}`)
  await assertOnScreen(page, box.getByRole('button', { name: '删除' }), 'the delete confirmation')
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'hidden' })

  // The file tab: add, upload, save and delete.
  await page.getByRole('tab', { name: '文件' }).click()
  await page.locator('[data-test=file-tree]').getByText('app.js').click()
  const fileEditor = page.locator('.plugin-files [data-test=code-editor]')
  await fileEditor.getByText('dataset.ran').waitFor()
  await assertOnScreen(page, page.locator('[data-test=file-new]'), 'file-new')
  await assertOnScreen(page, page.locator('.plugin-files').getByRole('button', { name: '上传' }), 'the upload')
  await fileEditor.locator('.cm-content').click()
  await page.keyboard.press('Control+End')
  await page.keyboard.insertText('\n// 手机')
  await assertOnScreen(page, page.locator('[data-test=file-save]'), 'file-save')
  await assertOnScreen(page, page.locator('[data-test=file-delete]'), 'file-delete')
  await screenshot(page, 'plugins-phone-files')
  await page.locator('[data-test=file-save]').click()
  await page.getByText('文件已保存').waitFor()

  // The preview and its refresh.
  await page.getByRole('tab', { name: '预览' }).click()
  await frame(page).locator('h1[data-ran=yes]').waitFor()
  await assertOnScreen(page, page.locator('.preview-bar').getByRole('button', { name: '刷新' }), 'the preview refresh')
  await screenshot(page, 'plugins-phone-preview')

  // A refused archive: in Chinese first, the library's words under it.
  const importing = page.locator('.el-dialog').filter({ hasText: '导入插件' })
  await importRefusedInTwoParts(page, importing, 'not-either.zip', 'plugins-phone-import-refused')
  await importing.waitFor({ state: 'hidden' })

  // The create dialog fits too.
  await page.locator('[data-test=plugin-new]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '新建插件' })
  await dialog.waitFor()
  const dialogBox = await settledBox(dialog)
  assert.ok(dialogBox.width <= 390, `the dialog is ${dialogBox.width}px wide`)
  await assertOnScreen(page, dialog.locator('[data-test=create-submit]'), 'create-submit')
  await screenshot(page, 'plugins-phone-create')
  await dialog.getByRole('button', { name: '取消' }).click()
})

test('the publish dialog: a draft, and an upload whose answer never came', async () => {
  const { page } = phone
  await page.locator('[data-test=plugin-publish]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '发布到插件市场' })
  await dialog.locator('[data-test=publish-status]').getByText('未投稿').waitFor()
  const box = await settledBox(dialog)
  assert.ok(box.width <= 390, `the dialog is ${box.width}px wide`)
  assert.ok(await dialog.locator('[data-test=publish-submit]').isDisabled(), 'nothing is sent before the terms are confirmed')
  await dialog.locator('[data-test=publish-market-id]').fill('host-inspect')
  await dialog.locator('[data-test=publish-agree]').click()
  await screenshot(page, 'plugins-phone-publish')
  // This build's review service is a loopback port where nothing listens.
  await dialog.locator('[data-test=publish-submit]').click()
  await page.getByText('无法连接投稿服务；可重试同一份稿件').waitFor()
  await dialog.locator('[data-test=publish-status]').getByText('结果未确认').waitFor()
  await dialog.getByText('请保持插件文件不变').waitFor()
  assert.ok(await dialog.locator('[data-test=publish-market-id]').isDisabled(), 'the market id is fixed now')
  await dialog.getByRole('button', { name: '关闭', exact: true }).click()
})

test('a guest is told that the plugins are the administrator\'s, and may log in from there; at 1440x900 and on a phone', needsPeer, async () => {
  const desktop = await launchBrowser({ viewport: { width: 1440, height: 900 } })
  const small = await launchPhone()
  try {
    for (const [page, shot] of [
      [desktop.page, (name) => screenshot(desktop.page, name)],
      [small.page, (name) => small.screenshot(`${name}-phone`)],
    ]) {
      await quickConnect(page, s.url('/'), { ...peer, admin: '' })
      await page.goto(s.url('/plugins'))
      const notice = page.locator('[data-test=plugins-guest]')
      await notice.waitFor()
      const text = await notice.innerText()
      assert.ok(text.includes('插件只对管理员开放'), text)
      assert.ok(text.includes('查看、新建、编辑、导入、导出插件和安装插件市场中的插件都需要管理员登录'), text)
      assert.ok(text.includes('当前是游客会话'), text)
      // Nothing that would only answer "未登录".
      for (const name of ['plugin-new', 'plugin-import', 'plugin-export', 'plugin-list']) assert.equal(await page.locator(`[data-test=${name}]`).count(), 0, name)
      assert.equal(await page.locator('.el-message--error').count(), 0)
      await assertOnScreen(page, page.locator('[data-test=plugins-login]'), 'the login button')
      if (page === small.page) assert.ok((await pageWidth(page)) <= 390)
      await shot('plugins-guest')
    }

    // The login leads back here, where the guest is now the administrator too.
    const page = desktop.page
    await page.locator('[data-test=plugins-login]').click()
    await page.waitForURL((u) => u.pathname === '/admintvl' && u.searchParams.get('next') === '/plugins')
    await page.locator('input[name=password]').fill(ADMIN_PASSWORD)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL((u) => u.pathname === '/plugins')
    await page.locator('[data-test=plugin-new]').waitFor()
    assert.equal(await page.locator('[data-test=plugins-guest]').count(), 0)
  } finally {
    await desktop.close()
    await small.close()
  }
})
