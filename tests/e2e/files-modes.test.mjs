// Modes and sizes in the file panel, on the loopback sshd: a mode typed into
// the dialog's octal box with the keyboard replaces the one shown (644 and
// "600" typed is 600, not 6446); a change that turns on set-user-id,
// set-group-id, sticky or others' write asks first, naming them, and a
// cancelled question leaves the mode as it was; the listing writes the
// special bits as ls -l does; sizes are in binary units under their binary
// names. At 1440x900 and on a phone.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { needsPeer, openTerminal, peer, peerServer, screenshot, settled, settledBox, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

let dir = ''

// name -> [mode, folder?]
const ENTRIES = {
  'plain.conf': [0o644],
  'settled.conf': [0o644],
  'risky.sh': [0o644],
  'keeps-setuid.bin': [0o4755],
  'phone.conf': [0o644],
  'big.iso': [0o644],
  shared: [0o1777, true],
  team: [0o2770, true],
}

before(() => {
  if (!peer) return
  const uid = Number(execFileSync('id', ['-u', peer.user]).toString())
  const gid = Number(execFileSync('id', ['-g', peer.user]).toString())
  dir = mkdtempSync(path.join(peer.home, 'files-modes-e2e-'))
  chownSync(dir, uid, gid)
  for (const [name, [mode, folder]] of Object.entries(ENTRIES)) {
    const p = path.join(dir, name)
    if (folder) mkdirSync(p)
    else writeFileSync(p, 'x\n')
    // The owner changes first: a change of owner drops set-user-id.
    chownSync(p, uid, gid)
    chmodSync(p, mode)
  }
  // 200,000,000 bytes, holding no blocks.
  truncateSync(path.join(dir, 'big.iso'), 200_000_000)
})

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true })
})

const hostMode = (name) => statSync(path.join(dir, name)).mode & 0o7777

const panelOf = (page) => page.locator('[data-test=file-panel]:visible')
const rowOf = (page, name) =>
  panelOf(page)
    .locator('.el-table__row')
    .filter({ has: page.locator('[data-test=file-name]', { hasText: new RegExp(`^${name}$`) }) })

async function openPanel(page) {
  await page.goto(s.url('/workspace'))
  await openTerminal(page, 'modes-host')
  await page.locator('[data-test=toggle-files]:visible').click()
  const input = page.locator('input[data-test=files-path]:visible')
  await input.fill(dir)
  await input.press('Enter')
  await rowOf(page, 'plain.conf').waitFor()
}

/** Opens 修改权限 of a row from its menu, and answers the dialog once its octal box has the focus. */
async function openChmod(page, name) {
  await rowOf(page, name).locator('[data-test=file-actions]').click()
  await page.locator('.el-dropdown-menu__item:visible', { hasText: '修改权限' }).click()
  const dialog = page.locator('[data-test=chmod-dialog]')
  await dialog.locator('input[data-test=chmod-octal]:focus').waitFor()
  return dialog
}

const modeCell = (page, name) => rowOf(page, name).locator('[data-test=file-mode]')

/**
 * Fails unless the question writes the symbolic mode on one line, at its own
 * width and at every narrower one down to 200 px (wherever the line ends):
 * its hyphens once ended a line ("-r-" / "Sr-Srw-").
 */
async function symbolicModeWhole(question, mode) {
  await settled(question.page())
  const shown = question.locator('[data-test=chmod-question-mode]')
  assert.equal((await shown.innerText()).trim(), mode)
  const broken = await shown.evaluate((e) => {
    const box = e.closest('.el-message-box')
    const was = box.style.width
    const lines = () => new Set([...e.getClientRects()].map((r) => Math.round(r.top))).size
    const out = []
    try {
      if (lines() !== 1) out.push('as shown')
      for (let w = Math.round(box.getBoundingClientRect().width); w >= 200; w -= 4) {
        box.style.width = `${w}px`
        if (lines() !== 1) out.push(`${w}px`)
      }
    } finally {
      box.style.width = was
    }
    return out
  })
  assert.deepEqual(broken, [], `${mode} breaks over lines at these widths`)
}

test('a mode typed over the one shown is the mode applied, and one that opens rights up asks first', needsPeer, async () => {
  const { page } = s
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('modes-host', { port: peer.defaultSessionsPort }))
  await openPanel(page)

  // The listing writes the special bits as ls -l does, and sizes in binary units.
  for (const [name, shown] of [
    ['keeps-setuid.bin', '-rwsr-xr-x'],
    ['shared', 'drwxrwxrwt'],
    ['team', 'drwxrws---'],
    ['plain.conf', '-rw-r--r--'],
  ]) {
    assert.equal((await modeCell(page, name).innerText()).trim(), shown, name)
  }
  assert.equal((await rowOf(page, 'big.iso').locator('[data-test=file-size]').innerText()).trim(), '191 MiB')
  assert.equal((await rowOf(page, 'plain.conf').locator('[data-test=file-size]').innerText()).trim(), '2 B')
  await screenshot(page, 'files-modes-1440')

  // Typed as soon as the box has the focus, the dialog still opening.
  let dialog = await openChmod(page, 'plain.conf')
  assert.equal(await dialog.locator('input[data-test=chmod-octal]').inputValue(), '644')
  await page.keyboard.type('600')
  assert.equal(await dialog.locator('input[data-test=chmod-octal]').inputValue(), '600')
  await page.keyboard.press('Enter')
  await dialog.waitFor({ state: 'hidden' })
  assert.equal(hostMode('plain.conf').toString(8), '600')
  await modeCell(page, 'plain.conf').filter({ hasText: '-rw-------' }).waitFor()

  // Typed once the dialog has settled.
  dialog = await openChmod(page, 'settled.conf')
  await settled(page)
  await page.keyboard.type('640')
  await page.keyboard.press('Enter')
  await dialog.waitFor({ state: 'hidden' })
  assert.equal(hostMode('settled.conf').toString(8), '640')

  // A set-user-id bit the file has is shown, and a change that keeps it asks nothing.
  dialog = await openChmod(page, 'keeps-setuid.bin')
  assert.equal(await dialog.locator('input[data-test=chmod-octal]').inputValue(), '4755')
  assert.equal((await dialog.locator('[data-test=chmod-preview]').innerText()).trim(), '-rwsr-xr-x')
  await page.keyboard.type('4750')
  await page.keyboard.press('Enter')
  await dialog.waitFor({ state: 'hidden' })
  assert.equal(hostMode('keeps-setuid.bin').toString(8), '4750')
  await modeCell(page, 'keeps-setuid.bin').filter({ hasText: '-rwsr-x---' }).waitFor()

  // Set-user-id, set-group-id and others' write turned on: asked first, by name.
  dialog = await openChmod(page, 'risky.sh')
  await page.keyboard.type('6446')
  assert.equal((await dialog.locator('[data-test=chmod-preview]').innerText()).trim(), '-r-Sr-Srw-')
  await page.keyboard.press('Enter')
  const question = page.locator('.el-message-box')
  await question.waitFor()
  const words = await question.innerText()
  for (const bit of ['设置用户ID（setuid）', '设置组ID（setgid）', '其他用户可写']) assert.ok(words.includes(bit), `${bit} in ${words}`)
  assert.ok(!words.includes('粘滞位'), words)
  assert.ok(words.includes('risky.sh') && words.includes('6446'), words)
  await symbolicModeWhole(question, '-r-Sr-Srw-')
  await screenshot(page, 'files-chmod-question-1440')
  await question.getByRole('button', { name: '取消' }).click()
  await question.waitFor({ state: 'hidden' })
  assert.ok(await dialog.isVisible(), 'the dialog stays open after the question is cancelled')
  assert.equal(hostMode('risky.sh').toString(8), '644')

  await dialog.locator('[data-test=chmod-save]').click()
  await question.getByRole('button', { name: '仍然修改' }).click()
  await dialog.waitFor({ state: 'hidden' })
  assert.equal(hostMode('risky.sh').toString(8), '6446')
  await modeCell(page, 'risky.sh').filter({ hasText: '-r-Sr-Srw-' }).waitFor()
})

test('on a phone: the typed mode, the question and the sizes', needsPeer, async () => {
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const { page } = phone
    await openPanel(page)
    assert.equal((await rowOf(page, 'big.iso').locator('[data-test=file-size]').innerText()).trim(), '191 MiB')

    let dialog = await openChmod(page, 'phone.conf')
    await page.keyboard.type('600')
    await page.keyboard.press('Enter')
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(hostMode('phone.conf').toString(8), '600')

    // A folder's set-group-id bit, in the dialog (the phone's listing has no mode column).
    dialog = await openChmod(page, 'team')
    assert.equal((await dialog.locator('[data-test=chmod-preview]').innerText()).trim(), 'drwxrws---')
    await page.keyboard.type('3777')
    const box = await settledBox(dialog)
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `the dialog spans ${JSON.stringify(box)}`)
    await phone.screenshot('files-chmod-typed-390')
    await page.keyboard.press('Enter')
    const question = page.locator('.el-message-box')
    await question.waitFor()
    const words = await question.innerText()
    for (const bit of ['粘滞位（sticky）', '其他用户可写']) assert.ok(words.includes(bit), `${bit} in ${words}`)
    assert.ok(!words.includes('setgid'), `set-group-id was on already: ${words}`)
    await symbolicModeWhole(question, 'drwxrwsrwt')
    const qbox = await settledBox(question)
    assert.ok(qbox && qbox.x >= 0 && qbox.x + qbox.width <= 390, `the question spans ${JSON.stringify(qbox)}`)
    await phone.screenshot('files-chmod-question-390')
    await question.getByRole('button', { name: '仍然修改' }).click()
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(hostMode('team').toString(8), '3777')
  } finally {
    await phone.close()
  }
})
