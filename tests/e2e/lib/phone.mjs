// A phone for the browser tests: 390x844 CSS pixels at pixel ratio 2, as
// phones have.
import { launchBrowser, screenshot } from './harness.mjs'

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
