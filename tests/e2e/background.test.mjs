// The workspace with background images: the "+" menu of the tab strip opens
// over the terminal area (also from the empty state's "打开终端") and opens a
// terminal; the terminal's own image and its two sliders change what the
// terminal shows; after a dialog closes (Esc or save) and after Esc in the
// server menu, the next keystrokes reach the terminal again.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { needsPeer, peerServer, ROOT, screenshot, settled, useSuite, waitForScreen, withoutWebGL } from './lib/harness.mjs'

const s = useSuite({ viewport: { width: 1440, height: 900 } })

async function upload(file) {
  const res = await s.browser.context.request.post(s.url('/api/ui/background'), {
    multipart: { image: { name: path.basename(file), mimeType: 'image/png', buffer: await readFile(file) } },
  })
  assert.equal(res.status(), 200, await res.text())
  return (await res.json()).url
}

/**
 * Whether a click at the centre of `locator` lands on it (and not on something painted over it), once the
 * page has settled: a menu still moving into place after a resize has arrived by then.
 */
async function clickable(locator) {
  await settled(locator.page())
  return locator.evaluate((el) => {
    const b = el.getBoundingClientRect()
    const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)
    return !!top && el.contains(top)
  })
}

/** The terminal's background layers as the browser computed them. */
const terminalBackground = (page) => page.locator('[data-test=terminal]:visible').evaluate((el) => getComputedStyle(el).backgroundImage)

async function typeAndSee(page, word) {
  await page.keyboard.type(`echo ${word}-$((6*7))`)
  await page.keyboard.press('Enter')
  await waitForScreen(page, `${word}-42`)
}

let images

test('with a background image the "+" menu opens over the terminal area and opens a terminal', needsPeer, async () => {
  const { page } = s
  await withoutWebGL(page)
  await s.setupAdmin()
  await s.api('POST', '/api/servers', peerServer('bg-host'))
  images = { global: await upload(path.join(ROOT, 'web', 'public', 'logo.png')), terminal: await upload(path.join(ROOT, 'web', 'public', 'ai-icon.png')) }
  await s.api('PUT', '/api/ui/settings', {
    theme: 'dark',
    custom_theme: null,
    background_settings: { global_image: images.global, panel_opacity: 0.6, overlay_opacity: 0.3, terminal_image: images.terminal, terminal_opacity: 0.5, terminal_overlay_opacity: 0.2 },
  })
  await page.goto(s.url('/workspace'))
  await page.waitForFunction(() => document.documentElement.classList.contains('has-bg-image'))

  // From the empty state: the menu shows over the stage and takes the click.
  await page.locator('[data-test=tabs-empty]').getByRole('button', { name: '打开终端' }).click()
  const item = page.locator('[data-test=server-menu]').getByRole('menuitem').filter({ hasText: 'bg-host' })
  await item.waitFor()
  assert.equal(await clickable(item), true, 'the server menu is painted under the terminal area')
  await screenshot(page, 'background-menu-empty')
  await item.click()
  await page.locator('[data-test=terminal][data-state=open]').waitFor()
  await typeAndSee(page, 'first')

  // From "+" with a terminal open, and Esc closes the menu with the terminal keeping the keys.
  await page.locator('[data-test=new-terminal]').click()
  await item.waitFor()
  assert.equal(await clickable(item), true, 'the "+" menu is painted under the terminal')
  await screenshot(page, 'background-menu-terminal')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=server-menu]').waitFor({ state: 'hidden' })
  await typeAndSee(page, 'after-menu')

  await page.locator('[data-test=new-terminal]').click()
  await item.click()
  await page.locator('[data-test=terminal-tab]').nth(1).waitFor()
  await page.locator('[data-test=terminal][data-state=open]:visible').waitFor()
  await typeAndSee(page, 'second')
  await screenshot(page, 'background-terminals')
  await page.setViewportSize({ width: 390, height: 844 })
  await page.locator('[data-test=new-terminal]').click()
  await item.waitFor()
  assert.equal(await clickable(item), true, 'on a phone the "+" menu is painted under the terminal')
  await screenshot(page, 'background-menu-phone')
  await page.keyboard.press('Escape')
  await page.setViewportSize({ width: 1440, height: 900 })
})

test("the terminal's image and its two sliders change the terminal's background", needsPeer, async () => {
  const { page } = s
  const before = await terminalBackground(page)
  assert.ok(before.includes(images.terminal), `the terminal shows no image: ${before}`)

  await page.locator('[data-test=open-settings]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '设置' })
  await dialog.getByRole('tab', { name: '外观' }).click()
  const box = dialog.locator('.image-box').filter({ hasText: '终端背景' })
  const sliders = box.locator('.el-slider__button-wrapper')
  for (const [i, what] of [[0, '终端不透明度'], [1, '遮罩浓度']]) {
    const was = await terminalBackground(page)
    await sliders.nth(i).focus()
    for (let k = 0; k < 4; k++) await page.keyboard.press('ArrowRight')
    await page.waitForFunction((w) => getComputedStyle(document.querySelector('[data-test=terminal]')).backgroundImage !== w, was)
    assert.notEqual(await terminalBackground(page), was, `"${what}" changes nothing`)
  }
  await screenshot(page, 'background-terminal-sliders')

  // Without the image the terminal is its theme's plain colour again.
  await box.getByRole('button', { name: '移除' }).click()
  await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-test=terminal]')).backgroundImage === 'none')
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'hidden' })
})

test('after a dialog closes with Esc or with its save, keystrokes reach the terminal that had them', needsPeer, async () => {
  const { page } = s
  await page.locator('[data-test=terminal]:visible .xterm-screen').click()
  await typeAndSee(page, 'before-dialog')

  await page.locator('[data-test=open-settings]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '设置' })
  await dialog.waitFor()
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'hidden' })
  await typeAndSee(page, 'after-escape')

  await page.locator('[data-test=open-settings]').click()
  await dialog.locator('[data-test=save-settings]').click()
  await dialog.waitFor({ state: 'hidden' })
  await typeAndSee(page, 'after-save')

  // Esc in a select of a dialog closes the dialog too.
  await page.locator('[data-test=open-settings]').click()
  await dialog.getByRole('tab', { name: '终端' }).click()
  await dialog.locator('.el-form-item').filter({ hasText: '配色' }).locator('.el-select').click()
  await page.keyboard.press('Escape')
  await settled(page)
  assert.equal(await dialog.isVisible(), true, 'the first Esc closes only the open list')
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'hidden' })
  await typeAndSee(page, 'after-select')

  // The quick-command drawer, opened and closed from the keyboard.
  await page.locator('[data-test=open-quick-commands]').click()
  const drawer = page.locator('.el-drawer').filter({ hasText: '快捷命令' })
  await drawer.waitFor()
  await page.keyboard.press('Escape')
  await drawer.waitFor({ state: 'hidden' })
  await typeAndSee(page, 'after-drawer')
})
