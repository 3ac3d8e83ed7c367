// A phone for the browser tests: 390x844 CSS pixels at pixel ratio 2, as
// phones have.
import assert from 'node:assert/strict'
import { launchBrowser, pageWidth, screenshot } from './harness.mjs'

/**
 * Launches the phone, logged in with the cookies of `session` (a browser
 * context) when given, in the light theme when `light`, in the zone
 * `timezoneId` when given. Answers the browser
 * of launchBrowser with `screenshot(name)`, which saves the whole page at
 * ratio 2 as tests/e2e/screenshots/<name>.png.
 */
export async function launchPhone({ session, light = false, timezoneId } = {}) {
  const phone = await launchBrowser({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, timezoneId })
  try {
    if (session) await phone.context.addCookies(await session.cookies())
    if (light) await phone.page.addInitScript(() => localStorage.setItem('theme', 'light'))
    return { ...phone, screenshot: (name) => screenshot(phone.page, name) }
  } catch (e) {
    await phone.close()
    throw e
  }
}

/**
 * Runs `body({ page, onPhone, shot })` on the suite's page, then on a phone
 * logged in as the suite (the phone first with `phoneFirst`, where the
 * desktop's turn changes what the phone would see), and checks that the
 * phone's page is no wider than the phone. `shot(name)` saves a screenshot,
 * named with "-phone" on the phone.
 */
export async function atBothSizes(suite, { phoneFirst = false }, body) {
  for (const onPhone of phoneFirst ? [true, false] : [false, true]) {
    const phone = onPhone ? await launchPhone({ session: suite.browser.context }) : null
    const page = phone ? phone.page : suite.page
    const shot = (name) => (phone ? phone.screenshot(`${name}-phone`) : screenshot(page, name))
    try {
      await body({ page, onPhone, shot })
      if (phone) assert.ok((await pageWidth(page)) <= 390, 'the page is wider than the phone')
    } finally {
      await phone?.close()
    }
  }
}
