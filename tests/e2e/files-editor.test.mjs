// The editor's encodings on the loopback sshd: the save encoding only says how
// the text is stored (a GBK file saved as UTF-8 holds the same characters,
// whether the encoding was chosen before or after an edit); a file whose
// encoding was guessed wrong is read again through 以其他编码重新打开, which
// asks before it drops edits; a save that would write U+FFFD over bytes that
// could not be read asks first. Each case compares the bytes on the host.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chownSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { assertOnScreen, expectCount, needsPeer, openTerminal, peer, peerServer, screenshot, settledBox, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

let dir = ''

// GBK bytes of "中文配置 = 1\n".
const GBK_TEXT = Buffer.from([0xd6, 0xd0, 0xce, 0xc4, 0xc5, 0xe4, 0xd6, 0xc3, 0x20, 0x3d, 0x20, 0x31, 0x0a])
// Big5 bytes of "中文設定\n", which read as GB18030 without an error, as other characters.
const BIG5_TEXT = Buffer.from([0xa4, 0xa4, 0xa4, 0xe5, 0xb3, 0x5d, 0xa9, 0x77, 0x0a])

before(() => {
  if (!peer) return
  const uid = Number(execFileSync('id', ['-u', peer.user]).toString())
  const gid = Number(execFileSync('id', ['-g', peer.user]).toString())
  dir = mkdtempSync(path.join(peer.home, 'files-editor-e2e-'))
  chownSync(dir, uid, gid)
  const put = (name, data) => {
    writeFileSync(path.join(dir, name), data)
    chownSync(path.join(dir, name), uid, gid)
  }
  put('choose-first.conf', GBK_TEXT)
  put('edit-first.conf', GBK_TEXT)
  put('untouched.conf', GBK_TEXT)
  put('big5.txt', BIG5_TEXT)
  put('lossy.txt', GBK_TEXT)
  put('racing.conf', GBK_TEXT)
})

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true })
})

const hostBytes = (name) => readFileSync(path.join(dir, name))
const editorOf = (page) => page.locator('[data-test=text-editor]')

async function openPanel(page) {
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'editor-host')
  await page.locator('[data-test=toggle-files]:visible').click()
  const input = page.locator('input[data-test=files-path]:visible')
  await input.fill(dir)
  await input.press('Enter')
  await page.locator('[data-test=file-name]:visible', { hasText: 'big5.txt' }).waitFor()
}

async function openFile(page, name) {
  await page.locator('[data-test=file-panel]:visible [data-test=file-name]', { hasText: name }).click()
  const editor = editorOf(page)
  await editor.locator('.cm-content').waitFor()
  return editor
}

async function closeEditor(page) {
  const editor = editorOf(page)
  await editor.getByRole('button', { name: '关闭', exact: true }).click()
  await editor.waitFor({ state: 'hidden' })
}

async function chooseSaveEncoding(page, label) {
  await editorOf(page).locator('[data-test=save-encoding]').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: new RegExp(`^${label}$`) }).click()
}

async function reopenAs(page, label) {
  await editorOf(page).locator('[data-test=reopen-encoding]').click()
  await page.locator('.el-dropdown-menu__item:visible', { hasText: new RegExp(`^${label}$`) }).click()
}

async function typeAtStart(page, text) {
  await editorOf(page).locator('.cm-content').click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.type(text)
}

/**
 * Saves and waits for the host's answer: the same success a moment ago is
 * still shown (counted on, not shown again), so the message alone tells nothing.
 */
async function save(page, label) {
  const [written] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/write') && r.request().method() === 'POST'),
    editorOf(page).locator('[data-test=editor-save]').click(),
  ])
  assert.equal(written.status(), 200)
  await page.locator('.el-message--success', { hasText: `已保存（${label}` }).last().waitFor()
}

const shownText = (page) => editorOf(page).locator('.cm-content').innerText()

/**
 * Holds the editor's next save on its way to the console: answers
 * {held, release}; held resolves once the save waits, release() lets it go.
 */
async function holdSave(page) {
  let waits
  const held = new Promise((resolve) => (waits = resolve))
  let go
  const gate = new Promise((resolve) => (go = resolve))
  let sent
  const gone = new Promise((resolve) => (sent = resolve))
  const pattern = (u) => new URL(u).pathname.endsWith('/write')
  await page.route(pattern, async (route) => {
    waits()
    await gate
    await route.continue()
    sent()
  })
  return {
    held,
    async release() {
      go()
      await gone
      await page.unroute(pattern)
    },
  }
}

/** Waits until no success message is on the screen (one on its way out included). */
const noSuccessShown = (page) => expectCount(page.locator('.el-message--success:not([data-e2e-linger])'), 0, 'the success messages shown')

// The controls that decide what a save writes, or read the file again.
const savingControls = (editor) => ({
  'the reopen button': editor.locator('[data-test=reopen-encoding]'),
  'the save encoding': editor.locator('[data-test=save-encoding] input'),
  'the BOM box': editor.locator('[data-test=save-bom] input'),
})

test('saving a GBK file as UTF-8 keeps its text, whether the encoding is chosen before or after an edit', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('editor-host', { port: peer.defaultSessionsPort }))
  await openPanel(page)

  // Chosen first, then edited: the choice does not read the bytes again.
  let editor = await openFile(page, 'choose-first.conf')
  assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /检测到 GB18030/)
  await chooseSaveEncoding(page, 'UTF-8')
  assert.equal((await shownText(page)).trim(), '中文配置 = 1')
  assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /检测到 GB18030/)
  await typeAtStart(page, '新')
  await screenshot(page, 'files-editor-encoding-1440')
  await save(page, 'UTF-8')
  assert.deepEqual(hostBytes('choose-first.conf'), Buffer.from('新中文配置 = 1\n', 'utf8'))
  assert.match(await editor.locator('[data-test=detected-encoding]').innerText(), /已存为 UTF-8/)
  await closeEditor(page)

  // Edited first, then chosen.
  editor = await openFile(page, 'edit-first.conf')
  await typeAtStart(page, '新')
  await chooseSaveEncoding(page, 'UTF-8')
  assert.equal((await shownText(page)).trim(), '新中文配置 = 1')
  await save(page, 'UTF-8')
  assert.deepEqual(hostBytes('edit-first.conf'), Buffer.from('新中文配置 = 1\n', 'utf8'))
  await closeEditor(page)

  // Not edited at all: the same characters, in UTF-8.
  await openFile(page, 'untouched.conf')
  await chooseSaveEncoding(page, 'UTF-8')
  await save(page, 'UTF-8')
  assert.deepEqual(hostBytes('untouched.conf'), Buffer.from('中文配置 = 1\n', 'utf8'))
  await closeEditor(page)
})

test('a file read in the wrong encoding is opened again in another, after asking before edits are dropped', needsPeer, async () => {
  const { page } = s
  const editor = await openFile(page, 'big5.txt')
  const tag = editor.locator('[data-test=detected-encoding]')
  // The guess: GB18030, which reads these Big5 bytes as other characters.
  assert.match(await tag.innerText(), /检测到 GB18030/)
  assert.notEqual((await shownText(page)).trim(), '中文設定')

  await reopenAs(page, 'Big5')
  await editor.locator('.cm-content', { hasText: '中文設定' }).waitFor()
  assert.match(await tag.innerText(), /按 Big5 打开/)
  // The save encoding follows the reading, so a plain save keeps the bytes.
  assert.match(await editor.locator('[data-test=save-encoding]').innerText(), /Big5/)

  // An edit is dropped by another reopen only when the user says so.
  await typeAtStart(page, 'X')
  await reopenAs(page, 'Shift_JIS')
  const box = page.locator('.el-message-box')
  assert.match(await box.innerText(), /以 Shift_JIS 重新打开会放弃 big5\.txt 未保存的修改/)
  await screenshot(page, 'files-editor-reopen-question-1440')
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'hidden' })
  assert.equal((await shownText(page)).trim(), 'X中文設定')
  assert.match(await tag.innerText(), /按 Big5 打开/)

  await reopenAs(page, 'GB18030 / GBK')
  await page.locator('.el-message-box').getByRole('button', { name: '放弃并重新打开' }).click()
  await tag.filter({ hasText: /按 GB18030/ }).waitFor()
  assert.doesNotMatch(await shownText(page), /^X/)
  assert.doesNotMatch(await editor.innerText(), /有未保存的修改/)

  // Read as Big5 once more and stored as UTF-8: the Big5 characters.
  await reopenAs(page, 'Big5')
  await editor.locator('.cm-content', { hasText: '中文設定' }).waitFor()
  await chooseSaveEncoding(page, 'UTF-8')
  await save(page, 'UTF-8')
  assert.deepEqual(hostBytes('big5.txt'), Buffer.from('中文設定\n', 'utf8'))
  await closeEditor(page)
})

test('a save that would write U+FFFD over bytes that could not be read asks first', needsPeer, async () => {
  const { page } = s
  const editor = await openFile(page, 'lossy.txt')
  // GBK read as UTF-8: every byte of the Chinese is no UTF-8.
  await reopenAs(page, 'UTF-8')
  await editor.locator('.cm-content', { hasText: '\uFFFD' }).waitFor()
  await editor.locator('[data-test=editor-save]').click()
  const box = page.locator('.el-message-box')
  assert.match(await box.innerText(), /按 UTF-8 读取 lossy\.txt 时，有字节无法识别/)
  assert.match(await box.innerText(), /共 8 处/)
  await screenshot(page, 'files-editor-lossy-question-1440')
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'hidden' })
  assert.deepEqual(hostBytes('lossy.txt'), GBK_TEXT)

  // Said yes to: the replacement characters are what the file holds then.
  await editor.locator('[data-test=editor-save]').click()
  const [written] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/write') && r.request().method() === 'POST'),
    page.locator('.el-message-box').getByRole('button', { name: '仍然保存' }).click(),
  ])
  assert.equal(written.status(), 200)
  assert.deepEqual(hostBytes('lossy.txt'), Buffer.from('\uFFFD'.repeat(8) + ' = 1\n', 'utf8'))
  // The file now holds what is shown: a second save asks nothing and is sent.
  const [again] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/write')),
    editor.locator('[data-test=editor-save]').click(),
  ])
  assert.equal(again.status(), 200)
  assert.equal(await page.locator('.el-message-box:visible').count(), 0)
  await closeEditor(page)
})

test('while a save runs, nothing can change what it writes or read the file again, and the tag names what was written', needsPeer, async () => {
  const { page } = s
  const editor = await openFile(page, 'racing.conf')
  await chooseSaveEncoding(page, 'UTF-8')
  await typeAtStart(page, '改')
  const save = await holdSave(page)
  await editor.locator('[data-test=editor-save]').click()
  await save.held
  for (const [what, control] of Object.entries(savingControls(editor))) assert.ok(await control.isDisabled(), `${what} can be used during the save`)
  await screenshot(page, 'files-editor-saving-1440')
  // The same words of the save before are still shown for a moment, and a
  // repeat is only counted on them: this save's own message is the one that
  // comes once they are gone, and the bytes are in place when it comes.
  await noSuccessShown(page)
  await save.release()
  await page.locator('.el-message--success', { hasText: '已保存（UTF-8）' }).last().waitFor()
  assert.deepEqual(hostBytes('racing.conf'), Buffer.from('改中文配置 = 1\n', 'utf8'))
  const tag = editor.locator('[data-test=detected-encoding]')
  assert.match(await tag.innerText(), /已存为 UTF-8$/)
  // Once the saved bytes are read back, they can be read in another encoding again.
  await editor.locator('[data-test=reopen-encoding]:not([disabled])').waitFor()
  for (const [what, control] of Object.entries(savingControls(editor))) assert.ok(await control.isEnabled(), `${what} stays off after the save`)
  await reopenAs(page, 'GB18030 / GBK')
  await tag.filter({ hasText: /按 GB18030/ }).waitFor()
  await closeEditor(page)
})

test('the editor and its encoding controls fit a phone screen', needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const { page } = phone
    await openPanel(page)
    const editor = await openFile(page, 'choose-first.conf')
    await assertOnScreen(page, editor.locator('[data-test=save-encoding]'), 'the save encoding')
    await assertOnScreen(page, editor.locator('[data-test=save-bom]'), 'the BOM box')
    await assertOnScreen(page, editor.locator('[data-test=reopen-encoding]'), 'the reopen button')
    await assertOnScreen(page, editor.locator('[data-test=editor-save]'), 'the save button')
    await phone.screenshot('files-editor-encoding-390')
    await editor.locator('[data-test=reopen-encoding]').click()
    await page.locator('.el-dropdown-menu__item:visible').last().waitFor()
    await assertOnScreen(page, page.locator('.el-dropdown-menu__item:visible'), 'the encodings to reopen in')
    await phone.screenshot('files-editor-reopen-390')
    await page.keyboard.press('Escape')
    await page.locator('.el-dropdown-menu__item:visible').first().waitFor({ state: 'hidden' })

    // A save under way, as the phone shows it.
    const save = await holdSave(page)
    await editor.locator('[data-test=editor-save]').click()
    await save.held
    for (const [what, control] of Object.entries(savingControls(editor))) assert.ok(await control.isDisabled(), `${what} can be used during the save`)
    const box = await settledBox(editor.locator('[data-test=editor-save]'))
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 844, `the saving button spans ${JSON.stringify(box)}`)
    await phone.screenshot('files-editor-saving-390')
    await save.release()
    await page.locator('.el-message--success', { hasText: '已保存' }).last().waitFor()
  } finally {
    await phone.close()
  }
})
