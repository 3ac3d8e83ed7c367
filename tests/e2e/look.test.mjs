// The look (theme, custom colours) is applied by index.html before the
// application's script runs, so the first paint already has it.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { screenshot, setupSuite } from './lib/harness.mjs'

let s
before(async () => {
  s = await setupSuite()
})
after(async () => {
  await s?.done()
})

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
