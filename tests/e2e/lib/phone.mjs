// A phone for the browser tests: 390x844 CSS pixels at pixel ratio 2, as
// phones have. The harness's browser draws at ratio 1, so the ratio is set
// through the DevTools protocol, and screenshots are taken the same way:
// Playwright's own screenshot would put the ratio back to 1.
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { SCREENSHOTS, launchBrowser } from './harness.mjs'

const METRICS = { width: 390, height: 844, deviceScaleFactor: 2, mobile: false }

/**
 * Launches the phone, logged in with the cookies of `session` (a browser
 * context) when given, in the light theme when `light`. Answers the browser
 * of launchBrowser with `screenshot(name)`, which saves the whole page at
 * ratio 2 as tests/e2e/screenshots/<name>.png.
 */
export async function launchPhone({ session, light = false } = {}) {
  const phone = await launchBrowser({ viewport: { width: METRICS.width, height: METRICS.height } })
  try {
    if (session) await phone.context.addCookies(await session.cookies())
    if (light) await phone.page.addInitScript(() => localStorage.setItem('theme', 'light'))
    const cdp = await phone.context.newCDPSession(phone.page)
    await cdp.send('Emulation.setDeviceMetricsOverride', METRICS)
    return {
      ...phone,
      async screenshot(name) {
        // Let transitions (dialogs, messages) settle so the picture shows the end state.
        await phone.page.waitForTimeout(350)
        const { cssContentSize } = await cdp.send('Page.getLayoutMetrics')
        const clip = { x: 0, y: 0, width: METRICS.width, height: Math.max(METRICS.height, cssContentSize.height), scale: 1 }
        const { data } = await cdp.send('Page.captureScreenshot', { format: 'png', clip, captureBeyondViewport: true })
        await mkdir(SCREENSHOTS, { recursive: true })
        await writeFile(path.join(SCREENSHOTS, `${name}.png`), Buffer.from(data, 'base64'))
      },
    }
  } catch (e) {
    await phone.close()
    throw e
  }
}
