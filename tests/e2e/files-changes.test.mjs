// Changes in the file panel that must ask or that fail, on the loopback sshd:
// an upload onto a name the folder holds asks first (覆盖 / 跳过 / 取消, one
// question naming all the clashes, checked against the folder as it is now);
// a rename, a copy onto a name that exists asks before it replaces; a copy,
// a move and a delete are told naming what went where; the mode
// dialog keeps the focus from its first frame, and Enter in the mode box
// applies the mode; Esc asks about a typed mode that only
// appeared inside another request; a refusal of the host shows the server's
// own text. Each case checks the bytes and modes on the host.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chownSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { assertOnScreen, needsPeer, openTerminal, peer, peerServer, screenshot, settled, SLOW, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

let dir = ''
let uid = 0
let gid = 0

function put(name, data) {
  writeFileSync(path.join(dir, name), data)
  chownSync(path.join(dir, name), uid, gid)
}

before(() => {
  if (!peer) return
  uid = Number(execFileSync('id', ['-u', peer.user]).toString())
  gid = Number(execFileSync('id', ['-g', peer.user]).toString())
  dir = mkdtempSync(path.join(peer.home, 'files-changes-e2e-'))
  chownSync(dir, uid, gid)
  for (const n of ['one.txt', 'a.txt', 'b.txt', 'c.txt', 'r1.txt', 'r2.txt', 'cp.txt', 'cp-target.txt', 'mv.txt', 'kept.txt']) put(n, `old ${n}\n`)
  put('mode.sh', '#!/bin/sh\n')
  chmodSync(path.join(dir, 'mode.sh'), 0o644)
  // A folder the login user may not read, one it may read but not change,
  // and one it deletes.
  for (const name of ['locked', 'readonly', 'gone']) {
    mkdirSync(path.join(dir, name))
    chownSync(path.join(dir, name), uid, gid)
  }
  put('readonly/inside.txt', 'inside\n')
  put('gone/inside.txt', 'inside\n')
  chmodSync(path.join(dir, 'locked'), 0o000)
  chmodSync(path.join(dir, 'readonly'), 0o555)
})

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true })
})

const hostText = (name) => readFileSync(path.join(dir, name), 'utf8')
const panel = (page) => page.locator('[data-test=file-panel]:visible')
// A phone beside the desktop's session, with the file panel open on the
// host and listed; closed when fn ends.
const onPhone = async (fn) => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    await phone.page.goto(s.url('/workspace'))
    await openTerminal(phone.page, 'changes-host')
    await phone.page.locator('[data-test=toggle-files]:visible').click()
    await panel(phone.page).locator('[data-test=file-name]').first().waitFor()
    await fn(phone)
  } finally {
    await phone.close()
  }
}
const row = (page, name) => panel(page).locator('.el-table__row').filter({ has: page.locator('[data-test=file-name]', { hasText: name }) })
const question = (page) => page.locator('[data-test=upload-clash]')
const pick = (page, files) =>
  page.locator('[data-test=files-picker]').setInputFiles(files.map(([name, text]) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) })))
const doneItem = (page, name) => page.locator('[data-test=upload-item][data-state=done]').filter({ hasText: name })

async function goTo(page, folder, shows) {
  const input = panel(page).locator('input[data-test=files-path]')
  await input.fill(folder)
  await input.press('Enter')
  await panel(page).locator('[data-test=file-name]', { hasText: shows }).waitFor()
}

async function openPanel(page) {
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'changes-host')
  await page.locator('[data-test=toggle-files]:visible').click()
  await goTo(page, dir, 'one.txt')
}

async function action(page, name, label) {
  await row(page, name).locator('[data-test=file-actions]').click()
  await page.locator('.el-dropdown-menu__item:visible', { hasText: label }).click()
}

// The paths of the uploads the page started, to tell that an answer uploaded nothing.
const started = []

test('an upload onto one name that exists asks: 取消 uploads nothing, 跳过 keeps the old bytes, 覆盖 replaces them', needsPeer, async () => {
  const { page } = s
  page.on('request', (req) => {
    if (req.url().includes('/upload/start')) started.push(req.postDataJSON().path)
  })
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('changes-host', { port: peer.defaultSessionsPort }))
  await openPanel(page)
  const target = path.join(dir, 'one.txt')

  await pick(page, [['one.txt', 'new one\n']])
  await question(page).waitFor()
  assert.equal((await question(page).locator('[data-test=upload-clash-question]').innerText()).trim(), 'one.txt 已存在')
  await screenshot(page, 'files-upload-clash-1440')
  await question(page).getByRole('button', { name: '取消' }).click()
  await question(page).waitFor({ state: 'hidden' })
  assert.equal(hostText('one.txt'), 'old one.txt\n')

  await pick(page, [['one.txt', 'new one\n']])
  await question(page).locator('[data-test=upload-clash-skip]').click()
  await page.locator('.el-message', { hasText: '已跳过 1 个同名文件' }).waitFor()
  assert.equal(hostText('one.txt'), 'old one.txt\n')

  // Asked a third time only after the first two answers were acted on, so
  // an upload they had started would be counted by now.
  await pick(page, [['one.txt', 'new one\n']])
  await question(page).locator('[data-test=upload-clash-overwrite]').click()
  await doneItem(page, 'one.txt').waitFor({ timeout: SLOW })
  assert.equal(hostText('one.txt'), 'new one\n')
  assert.deepEqual(started.filter((p) => p === target), [target])
})

test('several uploads onto names that exist are one question, checked against the folder as it is now', needsPeer, async () => {
  const { page } = s
  // Made after the panel listed the folder: only a fresh listing knows it.
  put('fresh.txt', 'old fresh.txt\n')
  await pick(page, [['a.txt', 'new a\n'], ['new.txt', 'new file\n'], ['b.txt', 'new b\n'], ['c.txt', 'new c\n'], ['fresh.txt', 'new fresh\n']])
  await question(page).waitFor()
  assert.equal(await question(page).count(), 1)
  assert.equal((await question(page).locator('[data-test=upload-clash-question]').innerText()).trim(), '4 个文件已存在：a.txt、b.txt、c.txt、fresh.txt')
  assert.match(await question(page).innerText(), /跳过则只上传其余 1 个文件/)
  await screenshot(page, 'files-upload-clashes-1440')
  await question(page).locator('[data-test=upload-clash-skip]').click()
  await doneItem(page, 'new.txt').waitFor({ timeout: SLOW })
  assert.equal(hostText('new.txt'), 'new file\n')
  for (const n of ['a.txt', 'b.txt', 'c.txt', 'fresh.txt']) assert.equal(hostText(n), `old ${n}\n`)
  assert.deepEqual(started.filter((p) => p.startsWith(`${dir}/`) && !p.endsWith('one.txt')), [path.join(dir, 'new.txt')])

  await pick(page, [['a.txt', 'new a\n'], ['b.txt', 'new b\n']])
  assert.equal((await question(page).locator('[data-test=upload-clash-question]').innerText()).trim(), '2 个文件已存在：a.txt、b.txt')
  await question(page).locator('[data-test=upload-clash-overwrite]').click()
  await doneItem(page, 'a.txt').waitFor({ timeout: SLOW })
  await doneItem(page, 'b.txt').waitFor({ timeout: SLOW })
  assert.equal(hostText('a.txt'), 'new a\n')
  assert.equal(hostText('b.txt'), 'new b\n')
  assert.equal(hostText('c.txt'), 'old c.txt\n')
})

// The question of the box that asks before a change replaces a name.
const replaceQuestion = (page) => page.locator('.el-message-box').filter({ hasText: '已存在' })

test('a copy onto a name that exists asks before it replaces it', needsPeer, async () => {
  const { page } = s
  const box = page.locator('.el-message-box')
  const asked = replaceQuestion(page)
  await action(page, 'cp.txt', '复制到…')
  await box.locator('input').fill(path.join(dir, 'cp-target.txt'))
  await box.getByRole('button', { name: '确定' }).click()
  const text = await asked.innerText()
  assert.ok(text.includes(`${path.join(dir, 'cp-target.txt')} 已存在，要先删除它再复制吗？`), text)
  await asked.getByRole('button', { name: '覆盖' }).click()
  await page.locator('.el-message--success', { hasText: `已将 ${path.join(dir, 'cp.txt')} 复制到 ${path.join(dir, 'cp-target.txt')}` }).waitFor()
  assert.equal(hostText('cp-target.txt'), 'old cp.txt\n')
})

test('after a copy, a move or a delete the message names what went where', needsPeer, async () => {
  const { page } = s
  const box = page.locator('.el-message-box')
  const told = (text) => page.locator('.el-message--success').filter({ hasText: text }).waitFor()
  const transfer = async (name, label, to) => {
    await action(page, name, label)
    await box.locator('input').fill(to)
    await box.getByRole('button', { name: '确定' }).click()
  }
  const [src, copy, moved] = ['mv.txt', 'mv-copy.txt', 'moved.txt'].map((n) => path.join(dir, n))
  await transfer('mv.txt', '复制到…', copy)
  await told(`已将 ${src} 复制到 ${copy}`)
  await transfer('mv-copy.txt', '移动到…', moved)
  await told(`已将 ${copy} 移动到 ${moved}`)
  await row(page, 'moved.txt').waitFor()
  await screenshot(page, 'files-moved-message')
  assert.equal(hostText('moved.txt'), 'old mv.txt\n')

  for (const [name, what] of [
    ['moved.txt', moved],
    ['gone', `文件夹 ${path.join(dir, 'gone')}`],
  ]) {
    await action(page, name, '删除')
    await box.getByRole('button', { name: '删除' }).click()
    await told(`已删除${what.startsWith('文件夹') ? '' : ' '}${what}`)
    await row(page, name).waitFor({ state: 'detached' })
  }
  assert.equal(existsSync(moved), false)
  assert.equal(existsSync(path.join(dir, 'gone')), false)
})

test('a rename onto a name that exists asks before it replaces it', needsPeer, async () => {
  const { page } = s
  const box = page.locator('.el-message-box')
  const asked = replaceQuestion(page)

  const renameTo = async (name) => {
    await action(page, 'r1.txt', '重命名')
    await box.locator('input').fill(name)
    await box.getByRole('button', { name: '确定' }).click()
  }
  await renameTo('r2.txt')
  await asked.waitFor()
  assert.match(await asked.innerText(), /r2\.txt 已存在，要替换它吗？/)
  await screenshot(page, 'files-rename-clash-1440')
  await asked.getByRole('button', { name: '取消' }).click()
  await asked.waitFor({ state: 'hidden' })
  assert.equal(hostText('r1.txt'), 'old r1.txt\n')
  assert.equal(hostText('r2.txt'), 'old r2.txt\n')

  await renameTo('r2.txt')
  await asked.getByRole('button', { name: '替换' }).click()
  await row(page, 'r1.txt').waitFor({ state: 'detached' })
  assert.equal(hostText('r2.txt'), 'old r1.txt\n')
  assert.equal(existsSync(path.join(dir, 'r1.txt')), false)
})

test('the mode dialog opened from a row menu keeps the focus once it took it, and Enter in the mode box applies the mode', needsPeer, async () => {
  const { page } = s
  const chmod = page.locator('[data-test=chmod-dialog]')
  // Every focus change from the click on: once in the dialog, the focus stays
  // there, so that what is typed at once goes into the box (the menu, closing
  // after the dialog opened, used to hand the focus back to its button).
  await page.evaluate(() => {
    const trail = (window.__focusTrail = [])
    window.__focusTrailStop = () => document.removeEventListener('focusin', record, true)
    function record(e) {
      trail.push(e.target instanceof Element && e.target.closest('[data-test=chmod-dialog]') ? 'dialog' : `${e.target.tagName}.${e.target.className}`)
    }
    document.addEventListener('focusin', record, true)
  })
  await action(page, 'mode.sh', '修改权限')
  await chmod.locator('input[data-test=chmod-octal]').waitFor()
  await settled(page)
  const trail = await page.evaluate(() => (window.__focusTrailStop(), window.__focusTrail))
  const entered = trail.indexOf('dialog')
  assert.ok(entered >= 0, `the dialog never took the focus: ${trail.join(' → ')}`)
  assert.deepEqual(trail.slice(entered).filter((t) => t !== 'dialog'), [], `the focus left the dialog: ${trail.join(' → ')}`)
  await chmod.locator('input[data-test=chmod-octal]').fill('755')
  await chmod.locator('input[data-test=chmod-octal]').press('Enter')
  await chmod.waitFor({ state: 'hidden' })
  assert.equal(statSync(path.join(dir, 'mode.sh')).mode & 0o777, 0o755)
  await row(page, 'mode.sh').filter({ hasText: '-rwxr-xr-x' }).waitFor()
})

test('Esc asks about a typed value until that value itself was sent', needsPeer, async () => {
  const { page } = s
  const askBox = page.locator('.el-message-box:visible').filter({ hasText: '放弃已输入的内容？' })
  const mode = statSync(path.join(dir, 'mode.sh')).mode & 0o777

  // A short mode typed, not applied.
  await action(page, 'mode.sh', '修改权限')
  const chmod = page.locator('[data-test=chmod-dialog]')
  await chmod.locator('input[data-test=chmod-octal]').fill('22')
  // Meanwhile an upload goes out whose path holds the same digits, and is answered.
  const [start] = await Promise.all([page.waitForRequest((r) => r.url().includes('/upload/start')), pick(page, [['esc-22.txt', 'x\n']])])
  assert.match(start.postData(), /22/)
  await doneItem(page, 'esc-22.txt').waitFor({ timeout: SLOW })
  await page.keyboard.press('Escape')
  await askBox.waitFor()
  await askBox.getByRole('button', { name: '继续编辑' }).click()
  await askBox.waitFor({ state: 'hidden' })
  assert.equal(await chmod.locator('input[data-test=chmod-octal]').inputValue(), '22')
  await page.keyboard.press('Escape')
  await askBox.getByRole('button', { name: '放弃' }).click()
  await chmod.waitFor({ state: 'hidden' })
  assert.equal(statSync(path.join(dir, 'mode.sh')).mode & 0o777, mode)

  // A short command typed and run went out as itself: Esc closes at once.
  await page.locator('[data-test=open-batch]').click()
  const batch = page.locator('.el-dialog:visible').filter({ has: page.locator('.el-dialog__title', { hasText: '批量执行命令' }) })
  await batch.getByRole('button', { name: '全选' }).click()
  await batch.locator('textarea[data-test=run-command-input]').fill('id')
  await batch.locator('[data-test=run-command-go]').click()
  await batch.locator('[data-test=batch-result]').first().waitFor({ timeout: SLOW })
  await page.keyboard.press('Escape')
  await batch.waitFor({ state: 'hidden' })
  assert.equal(await askBox.count(), 0, 'a command already run was asked about')
})

// Holds the listing of dir that `act` sets off; answers the step that lets it
// through and waits until the folder is shown.
async function holdListing(page, act) {
  let held
  const waiting = new Promise((resolve) => (held = resolve))
  const listing = (u) => new URL(u).pathname.endsWith('/list') && new URL(u).searchParams.get('path') === dir
  await page.route(listing, (route) => held(route))
  await act()
  const route = await waiting
  return async () => {
    const answered = page.waitForResponse((r) => listing(r.url()))
    // Letting go of the route may already send the request on.
    await page.unroute(listing)
    await route.continue().catch(() => {})
    assert.equal((await answered).status(), 200)
    await panel(page).locator('[data-test=file-name]', { hasText: 'one.txt' }).waitFor()
  }
}

test('a path typed while a folder loads stays in the box when the folder arrives, and a box selected to be typed over is typed over', needsPeer, async () => {
  const { page } = s
  const input = panel(page).locator('input[data-test=files-path]')
  const next = path.join(dir, 'readonly')
  const release = await holdListing(page, () => panel(page).locator('[data-test=files-refresh]').click())
  await input.fill(next)
  await release()
  assert.equal(await input.inputValue(), next)
  await input.press('Enter')
  await panel(page).locator('[data-test=file-name]', { hasText: 'inside.txt' }).waitFor()

  // The box selected whole, to be typed over, when the folder arrives: the
  // new text is selected in turn, and the keys replace it.
  const releaseUp = await holdListing(page, () => panel(page).getByRole('button', { name: '上一级' }).click())
  await input.selectText()
  await releaseUp()
  assert.equal(await input.inputValue(), dir)
  await page.keyboard.type(next)
  assert.equal(await input.inputValue(), next)
  await input.press('Enter')
  await panel(page).locator('[data-test=file-name]', { hasText: 'inside.txt' }).waitFor()
  await goTo(page, dir, 'one.txt')
})

test('a refusal of the host is shown in the server\'s own words', needsPeer, async () => {
  const { page } = s
  const errorOf = async (res) => (await res.json()).error
  const input = panel(page).locator('input[data-test=files-path]')

  // A folder the login user may not read.
  const locked = path.join(dir, 'locked')
  await input.fill(locked)
  const [listed] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/list?') && new URL(r.url()).searchParams.get('path') === locked),
    input.press('Enter'),
  ])
  const listError = await errorOf(listed)
  assert.ok(listError.includes(`权限不足: ${locked}`), listError)
  await panel(page).locator('[data-test=files-error]', { hasText: listError }).waitFor()

  // A folder it may read but not write: the upload and the removal fail.
  const readonly = path.join(dir, 'readonly')
  await goTo(page, readonly, 'inside.txt')
  const [start] = await Promise.all([page.waitForResponse((r) => r.url().includes('/upload/start')), pick(page, [['up.txt', 'x\n']])])
  const startError = await errorOf(start)
  assert.ok(startError.includes('权限不足'), startError)
  await page.locator('[data-test=upload-item][data-state=failed]').filter({ hasText: 'up.txt' }).locator('.error', { hasText: startError }).waitFor()

  await action(page, 'inside.txt', '删除')
  const [removed] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/remove')),
    page.locator('.el-message-box').getByRole('button', { name: '删除' }).click(),
  ])
  const removeError = await errorOf(removed)
  assert.ok(removeError.includes(`权限不足: ${path.join(readonly, 'inside.txt')}`), removeError)
  await page.locator('.el-message--error', { hasText: removeError }).waitFor()
  await screenshot(page, 'files-refused-1440')
  assert.equal(existsSync(path.join(readonly, 'inside.txt')), true)
})

// A copy or a move into a folder the login may not change says so in
// Chinese, the one way for both, naming the user's folder and what became
// of the item; nothing of the console's own steps is named.
test('a copy or a move refused for rights says what the login may not do and what became of the item', needsPeer, async () => {
  const readonly = path.join(dir, 'readonly')
  const kept = path.join(dir, 'kept.txt')
  const refusals = [
    ['复制到…', `复制失败: 该登录没有在 ${readonly} 中新建文件或文件夹的权限；没有建立 ${readonly}/kept.txt`],
    ['移动到…', `移动失败: 该登录没有在 ${readonly} 中新建文件或文件夹的权限；${kept} 保持原样，没有建立 ${readonly}/kept.txt`],
  ]
  const refuse = async (page, label, error) => {
    await goTo(page, dir, 'kept.txt')
    await action(page, 'kept.txt', label)
    const box = page.locator('.el-message-box')
    await box.locator('input').fill(path.join(readonly, 'kept.txt'))
    const [res] = await Promise.all([
      page.waitForResponse((r) => /\/(copy|move)$/.test(new URL(r.url()).pathname)),
      box.getByRole('button', { name: '确定' }).click(),
    ])
    assert.equal((await res.json()).error, error)
    const shown = page.locator('.el-message--error', { hasText: error.split('\n')[0] })
    await assertOnScreen(page, shown, 'the refusal')
    assert.equal(await shown.locator('.el-message__content').innerText(), error)
    assert.equal(hostText('kept.txt'), 'old kept.txt\n')
    assert.equal(existsSync(path.join(readonly, 'kept.txt')), false)
  }
  for (const [label, error] of refusals) await refuse(s.page, label, error)
  await screenshot(s.page, 'files-transfer-refused-1440')

  await onPhone(async (phone) => {
    await refuse(phone.page, ...refusals[1])
    await phone.screenshot('files-transfer-refused-390')
  })
})

test('a missing folder and a new folder over a taken name are told in Chinese, naming the path', needsPeer, async () => {
  const { page } = s
  const missing = path.join(dir, 'no-such-folder')
  const showMissing = async (p) => {
    const input = panel(p).locator('input[data-test=files-path]')
    await input.fill(missing)
    const [listed] = await Promise.all([
      p.waitForResponse((r) => r.url().includes('/list?') && new URL(r.url()).searchParams.get('path') === missing),
      input.press('Enter'),
    ])
    assert.equal((await listed.json()).error, `列目录失败: 不存在: ${missing}`)
    await assertOnScreen(p, panel(p).locator('[data-test=files-error]', { hasText: `不存在: ${missing}` }), 'the refusal')
  }
  await showMissing(page)
  await screenshot(page, 'files-missing-folder-1440')

  put('taken.txt', 'taken\n')
  await goTo(page, dir, 'taken.txt')
  await panel(page).locator('[data-test=files-mkdir]').click()
  const box = page.locator('.el-message-box')
  await box.locator('input').fill('taken.txt')
  const [made] = await Promise.all([page.waitForResponse((r) => r.url().includes('/mkdir')), box.getByRole('button', { name: '确定' }).click()])
  const taken = `创建文件夹失败: 已存在: ${path.join(dir, 'taken.txt')}`
  assert.equal((await made.json()).error, taken)
  await assertOnScreen(page, page.locator('.el-message--error', { hasText: taken }), 'the refusal')
  await screenshot(page, 'files-taken-folder-1440')
  assert.equal(hostText('taken.txt'), 'taken\n')

  await onPhone(async (phone) => {
    await showMissing(phone.page)
    await phone.screenshot('files-missing-folder-390')
  })
})

test('the question about names that exist fits a phone screen', needsPeer, async () => {
  await onPhone(async (phone) => {
    const { page } = phone
    await goTo(page, dir, 'c.txt')
    await pick(page, [['a.txt', 'x'], ['b.txt', 'x'], ['c.txt', 'x'], ['phone-new.txt', 'x']])
    await question(page).waitFor()
    for (const b of ['取消', '跳过', '覆盖']) await assertOnScreen(page, question(page).getByRole('button', { name: b, exact: true }), b)
    await assertOnScreen(page, question(page).locator('[data-test=upload-clash-question]'), 'the question')
    await phone.screenshot('files-upload-clashes-390')
    await question(page).getByRole('button', { name: '取消' }).click()
    await question(page).waitFor({ state: 'hidden' })
    assert.equal(hostText('c.txt'), 'old c.txt\n')
    assert.equal(existsSync(path.join(dir, 'phone-new.txt')), false)
  })
})
