// The file panel under a terminal tab, on the loopback sshd: it opens on the
// login user's home, goes to a typed folder, names a folder that fails in its
// crumbs, uploads two files with their progress, opens a GB18030 file in the
// editor (the detected encoding shown), edits and saves it in GB18030 and then
// in UTF-8 (the tag follows), downloads it, changes its mode in the dialog and
// deletes it; works on names that are not UTF-8; and the same panel and
// dialogs on a phone screen.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, chownSync, existsSync } from 'node:fs'
import path from 'node:path'
import { expectCount, needsPeer, openTerminal, peer, peerServer, screenshot, settledBox, SLOW, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

let dir = ''
let uid = 0
let gid = 0

// GB18030 bytes of "中文配置 = 1\n" and of the same line with "新" added.
const GB_TEXT = Buffer.from([0xd6, 0xd0, 0xce, 0xc4, 0xc5, 0xe4, 0xd6, 0xc3, 0x20, 0x3d, 0x20, 0x31, 0x0a])
const GB_SAVED = Buffer.concat([Buffer.from([0xd0, 0xc2]), GB_TEXT])
// The same text with "A" put first, saved in UTF-8.
const UTF8_SAVED = Buffer.from('A新中文配置 = 1\n', 'utf8')
// A path of texts and raw bytes: names as an old Latin-1 tool wrote them, not UTF-8.
const bytesPath = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)))

before(() => {
  if (!peer) return
  uid = Number(execFileSync('id', ['-u', peer.user]).toString())
  gid = Number(execFileSync('id', ['-g', peer.user]).toString())
  dir = mkdtempSync(path.join(peer.home, 'files-e2e-'))
  chownSync(dir, uid, gid)
  const put = (name, data) => {
    writeFileSync(path.join(dir, name), data)
    chownSync(path.join(dir, name), uid, gid)
  }
  put('app.conf', GB_TEXT)
  put('notes.md', '# 笔记\n')
})

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true })
})

const panel = () => s.page.locator('[data-test=file-panel]')
const row = (name) => panel().locator('.el-table__row').filter({ has: s.page.locator('[data-test=file-name]', { hasText: name }) })

async function goToFolder(page, folder, shows) {
  const input = page.locator('input[data-test=files-path]')
  await input.fill(folder)
  await input.press('Enter')
  await page.locator('[data-test=file-name]', { hasText: shows }).waitFor()
}
const goTo = (page, folder) => goToFolder(page, folder, 'app.conf')

async function action(name, label) {
  await row(name).locator('[data-test=file-actions]').click()
  await s.page.locator('.el-dropdown-menu__item:visible', { hasText: label }).click()
}

test('the file panel uploads, edits in GB18030, downloads, changes the mode and deletes', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('files-host', { port: peer.defaultSessionsPort }))
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'files-host')
  await page.locator('[data-test=toggle-files]').click()
  // The login user's home first.
  await panel().locator('[data-test=file-name]').first().waitFor()
  assert.equal(await panel().locator('input[data-test=files-path]').inputValue(), path.dirname(dir))
  await goTo(page, dir)
  const names = await panel().locator('[data-test=file-name]').allInnerTexts()
  assert.deepEqual(names.map((n) => n.trim()), ['app.conf', 'notes.md'])
  assert.match(await row('app.conf').innerText(), /-rw-r--r--/)
  assert.match(await row('app.conf').innerText(), new RegExp(peer.user))

  // A folder that cannot be listed: the crumbs, the box and 重试 name it, not
  // the folder shown before; its parent's crumb leads back.
  const input = panel().locator('input[data-test=files-path]')
  await input.fill(`${dir}/missing`)
  await input.press('Enter')
  await panel().locator('[data-test=files-error]').waitFor()
  const crumbs = panel().locator('.crumbs .el-breadcrumb__item')
  assert.equal((await crumbs.last().innerText()).trim(), 'missing')
  assert.equal(await input.inputValue(), `${dir}/missing`)
  await screenshot(page, 'files-failed-folder-1440')
  await panel().locator('.crumbs a', { hasText: path.basename(dir) }).click()
  await crumbs.last().filter({ hasText: path.basename(dir) }).waitFor()
  await row('app.conf').waitFor()

  // Two uploads at once, each with its own progress bar.
  const big = Buffer.alloc(12 * 1024 * 1024 + 5, 7)
  await page.locator('[data-test=files-picker]').setInputFiles([
    { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
    { name: '小文件.txt', mimeType: 'text/plain', buffer: Buffer.from('hello\n') },
  ])
  const items = page.locator('[data-test=upload-item]')
  await expectCount(items, 2, 'the uploads')
  await page.locator('[data-test=upload-item][data-state=done]').nth(1).waitFor({ timeout: SLOW })
  assert.equal(await items.locator('.el-progress').count(), 2)
  await row('小文件.txt').waitFor()
  await row('big.bin').waitFor()
  assert.deepEqual(readFileSync(path.join(dir, 'big.bin')), big)
  assert.equal(readFileSync(path.join(dir, '小文件.txt'), 'utf8'), 'hello\n')
  await screenshot(page, 'files-panel-1440')

  // The editor shows the detected encoding and saves in it.
  await row('app.conf').locator('[data-test=file-name]').click()
  const editor = page.locator('[data-test=text-editor]')
  await editor.locator('.cm-content').waitFor()
  assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /GB18030/)
  assert.match(await editor.locator('.cm-content').innerText(), /中文配置 = 1/)
  await editor.locator('.cm-content').click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.type('新')
  await screenshot(page, 'files-editor-1440')
  await editor.locator('[data-test=editor-save]').click()
  await page.locator('.el-message--success').waitFor()
  assert.deepEqual(readFileSync(path.join(dir, 'app.conf')), GB_SAVED)

  // Saved again in UTF-8: the tag names what the file is in now.
  await editor.locator('.cm-content').click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.type('A')
  await editor.locator('[data-test=save-encoding]').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: /^UTF-8$/ }).click()
  await editor.locator('[data-test=editor-save]').click()
  await page.locator('.el-message--success', { hasText: 'UTF-8' }).waitFor()
  assert.deepEqual(readFileSync(path.join(dir, 'app.conf')), UTF8_SAVED)
  assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /UTF-8/)
  assert.doesNotMatch(await editor.locator('[data-test=detected-encoding]').innerText(), /GB18030/)
  await screenshot(page, 'files-editor-saved-utf8-1440')
  await editor.getByRole('button', { name: '关闭', exact: true }).click()
  await editor.waitFor({ state: 'hidden' })

  // Download: the saved bytes, under the file's name.
  const [download] = await Promise.all([page.waitForEvent('download'), action('app.conf', '下载')])
  assert.equal(download.suggestedFilename(), 'app.conf')
  const saved = path.join(dir, 'downloaded')
  await download.saveAs(saved)
  assert.deepEqual(readFileSync(saved), UTF8_SAVED)
  rmSync(saved)

  // The mode dialog: boxes and octal follow each other.
  await action('app.conf', '修改权限')
  const chmod = page.locator('[data-test=chmod-dialog]')
  await chmod.locator('input[data-test=chmod-octal]').fill('640')
  assert.equal(await chmod.getByRole('checkbox', { name: '所属组读' }).isChecked(), true)
  assert.equal(await chmod.getByRole('checkbox', { name: '其他用户读' }).isChecked(), false)
  await chmod.locator('[data-test=chmod-save]').click()
  await chmod.waitFor({ state: 'hidden' })
  assert.equal(statSync(path.join(dir, 'app.conf')).mode & 0o777, 0o640)
  await row('app.conf').filter({ hasText: '-rw-r-----' }).waitFor()

  // Delete, after a confirmation naming the path.
  await action('app.conf', '删除')
  const box = page.locator('.el-message-box')
  assert.match(await box.innerText(), new RegExp(`${dir}/app.conf`.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
  await box.getByRole('button', { name: '删除' }).click()
  await row('app.conf').waitFor({ state: 'detached' })
  assert.equal(existsSync(path.join(dir, 'app.conf')), false)
})

test('names that are not UTF-8 can be opened, downloaded, renamed and deleted', needsPeer, async () => {
  const { page } = s
  const odd = path.join(dir, 'odd')
  const put = (p, data) => {
    writeFileSync(p, data)
    chownSync(p, uid, gid)
  }
  mkdirSync(bytesPath(odd, '/d', [0xff]), { recursive: true })
  chownSync(odd, uid, gid)
  chownSync(bytesPath(odd, '/d', [0xff]), uid, gid)
  put(bytesPath(odd, '/d', [0xff], '/inner.txt'), 'inner\n')
  put(bytesPath(odd, '/caf', [0xe9], '.txt'), 'café in latin-1\n')
  put(bytesPath(odd, '/old', [0xe9], '.log'), 'old\n')
  // The first test's terminal tab, with its file panel still open.
  await goToFolder(page, odd, 'caf\uFFFD.txt')

  // Into the folder whose name is not UTF-8, and back.
  await row(/^d\uFFFD$/).locator('[data-test=file-name]').click()
  await row('inner.txt').waitFor()
  const crumbs = panel().locator('.crumbs .el-breadcrumb__item')
  await crumbs.last().filter({ hasText: 'd\uFFFD' }).waitFor()
  await screenshot(page, 'files-odd-folder-1440')
  await panel().locator('.crumbs a', { hasText: /^odd$/ }).click()
  await row('caf\uFFFD.txt').waitFor()

  // The editor reads the file's bytes; a download brings them.
  await row('caf\uFFFD.txt').locator('[data-test=file-name]').click()
  const editor = page.locator('[data-test=text-editor]')
  await editor.locator('.cm-content').waitFor()
  assert.match(await editor.locator('.cm-content').innerText(), /in latin-1/)
  await editor.getByRole('button', { name: '关闭', exact: true }).click()
  await editor.waitFor({ state: 'hidden' })
  const [download] = await Promise.all([page.waitForEvent('download'), action('caf\uFFFD.txt', '下载')])
  assert.equal(await download.failure(), null)
  const got = path.join(odd, 'downloaded')
  await download.saveAs(got)
  assert.equal(readFileSync(got, 'utf8'), 'café in latin-1\n')
  rmSync(got)

  // Renamed to a UTF-8 name, and the other one deleted.
  await action('caf\uFFFD.txt', '重命名')
  const box = page.locator('.el-message-box')
  await box.locator('input').fill('cafe.txt')
  await box.getByRole('button', { name: '确定' }).click()
  await row('cafe.txt').waitFor()
  assert.equal(readFileSync(path.join(odd, 'cafe.txt'), 'utf8'), 'café in latin-1\n')
  assert.equal(existsSync(bytesPath(odd, '/caf', [0xe9], '.txt')), false)
  await action('old\uFFFD.log', '删除')
  await page.locator('.el-message-box').getByRole('button', { name: '删除' }).click()
  await row('old\uFFFD.log').waitFor({ state: 'detached' })
  assert.equal(existsSync(bytesPath(odd, '/old', [0xe9], '.log')), false)
})

test('the file panel and its dialogs fit a phone screen', needsPeer, async () => {
  // The same administrator session as the first test's browser.
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const { page } = phone
    await page.goto(s.url('/workspace'))
    await openTerminal(page, 'files-host')
    await page.locator('[data-test=toggle-files]:visible').click()
    const input = page.locator('input[data-test=files-path]:visible')
    await input.fill(dir)
    await input.press('Enter')
    await page.locator('[data-test=file-name]:visible', { hasText: 'notes.md' }).waitFor()
    await screenshot(page, 'files-panel-390')
    const pbox = await settledBox(page.locator('[data-test=file-panel]:visible'))
    assert.ok(pbox && pbox.x >= 0 && pbox.x + pbox.width <= 390, `the panel spans ${JSON.stringify(pbox)}`)

    const notes = page.locator('[data-test=file-panel]:visible .el-table__row').filter({ hasText: 'notes.md' })
    await notes.locator('[data-test=file-actions]').click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: '修改权限' }).click()
    const chmod = page.locator('[data-test=chmod-dialog]')
    await chmod.waitFor()
    const box = await settledBox(chmod)
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `the dialog spans ${JSON.stringify(box)}`)
    await screenshot(page, 'files-chmod-390')
    await chmod.getByRole('button', { name: '取消' }).click()

    await notes.locator('[data-test=file-name]').click()
    const editor = page.locator('[data-test=text-editor]')
    await editor.locator('.cm-content').waitFor()
    assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /UTF-8/)
    const ebox = await settledBox(page.locator('.text-editor-dialog'))
    assert.ok(ebox && ebox.x >= 0 && ebox.x + ebox.width <= 390, `the editor spans ${JSON.stringify(ebox)}`)
    await screenshot(page, 'files-editor-390')
  } finally {
    await phone.close()
  }
})
