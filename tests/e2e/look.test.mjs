// The look (theme, custom colours) is applied by index.html before the
// application's script runs, so the first paint already has it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { ROOT, eventually, launchBrowser, screenshot, useSuite } from './lib/harness.mjs'

const s = useSuite({ checkPageErrors: false })

test('the stored theme and accent colour are on the page before the bundle runs', async () => {
  const { page } = s
  await page.goto(s.url('/'))
  await page.evaluate(() => {
    localStorage.setItem('theme', 'light')
    localStorage.setItem('custom_theme', JSON.stringify({ accent: '#e11d48', accent_alpha: 1 }))
    localStorage.setItem('background_settings', JSON.stringify({ global_image: 'https://elsewhere.example/x.png' }))
  })
  // Without the application's script only the inline script can have acted.
  await page.route('**/assets/*.js', (route) => route.abort())
  await page.goto(s.url('/admintvl'))
  const look = await page.evaluate(() => ({
    cls: document.documentElement.className,
    accent: document.documentElement.style.getPropertyValue('--el-color-primary'),
    image: document.documentElement.style.getPropertyValue('--app-bg-image'),
  }))
  await page.unroute('**/assets/*.js')
  assert.match(look.cls, /\blight\b/)
  assert.doesNotMatch(look.cls, /\bdark\b/)
  assert.equal(look.accent, 'rgba(225, 29, 72, 1)')
  assert.equal(look.image, '', 'an image URL that is not one of our uploads is ignored')

  await page.goto(s.url('/'))
  await page.getByText('快速连接一台服务器').waitFor()
  assert.match(await page.evaluate(() => document.documentElement.className), /\blight\b/)
  await screenshot(page, 'quick-connect-light')
})

test('without stored choices the page is dark', async () => {
  const { page } = s
  await page.evaluate(() => localStorage.clear())
  await page.goto(s.url('/'))
  await page.getByText('快速连接一台服务器').waitFor()
  assert.match(await page.evaluate(() => document.documentElement.className), /\bdark\b/)
})

async function openLookTab(page) {
  await page.locator('[data-test=open-settings]').click()
  const dialog = page.locator('.el-dialog').filter({ hasText: '设置' })
  await dialog.waitFor()
  await dialog.getByRole('tab', { name: '外观' }).click()
  return dialog
}

const rootLook = (page) =>
  page.evaluate(() => ({
    cls: document.documentElement.className,
    image: document.documentElement.style.getPropertyValue('--app-bg-image'),
  }))

test("the administrator's look is mirrored to the server and another browser adopts it", async () => {
  const { page } = s
  await page.evaluate(() => localStorage.clear())
  assert.equal((await page.request.post(s.url('/api/setup'), { data: { password: 'look-pw-1' } })).status(), 200)
  await page.goto(s.url('/workspace'))
  const dialog = await openLookTab(page)
  await dialog.locator('[data-test=theme]').getByText('浅色').click()
  assert.match((await rootLook(page)).cls, /\blight\b/, 'applied at once')
  // The look reaches the server a moment later (the changes are gathered first).
  const storedSettings = async () => (await page.request.get(s.url('/api/ui/settings'))).json()
  await eventually(async () => (await storedSettings()).theme === 'light', 'the light theme stored on the server')
  await screenshot(page, 'settings-look-light')

  const other = await launchBrowser()
  try {
    await other.page.goto(s.url('/'))
    await other.page.getByText('快速连接一台服务器').waitFor()
    await other.page.waitForFunction(() => document.documentElement.classList.contains('light'))
    assert.equal(await other.page.evaluate(() => localStorage.getItem('theme')), 'light')

    // Back to the default dark look: a choice too, which the light browser adopts on its next load.
    const stored = page.waitForResponse((r) => r.url().endsWith('/api/ui/settings') && r.request().method() === 'PUT')
    await dialog.locator('[data-test=theme]').getByText('深色').click()
    assert.equal((await stored).status(), 200)
    assert.equal((await (await page.request.get(s.url('/api/ui/settings'))).json()).theme, 'dark')
    await other.page.reload()
    await other.page.getByText('快速连接一台服务器').waitFor()
    await other.page.waitForFunction(() => localStorage.getItem('theme') === 'dark' && document.documentElement.classList.contains('dark'))
  } finally {
    await other.close()
  }
  await page.keyboard.press('Escape')
})

test('a background image is uploaded, shown, and removed again', async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  const dialog = await openLookTab(page)
  const box = dialog.locator('.image-box').filter({ hasText: '界面背景' })
  await box.locator('input[type=file]').setInputFiles(path.join(ROOT, 'web', 'public', 'ai-icon.png'))
  await page.waitForFunction(() => document.documentElement.classList.contains('has-bg-image'))
  const { image } = await rootLook(page)
  const m = image.match(/^url\("(\/api\/ui\/files\/bg-[0-9a-f]{16}\.png)"\)$/)
  assert.ok(m, `background variable: ${image}`)
  const served = await page.request.get(s.url(m[1]))
  assert.equal(served.status(), 200)
  assert.match(served.headers()['content-type'], /^image\/png/)
  await eventually(
    async () => (await (await page.request.get(s.url('/api/ui/settings'))).json()).background_settings?.global_image === m[1],
    'the background stored on the server',
  )
  await screenshot(page, 'settings-look-background')

  await box.getByRole('button', { name: '移除' }).click()
  await page.waitForFunction(() => !document.documentElement.classList.contains('has-bg-image'))
  assert.equal((await page.request.get(s.url(m[1]))).status(), 404)
  await page.keyboard.press('Escape')
})
