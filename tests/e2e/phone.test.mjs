// The console on a phone (390x844) and on a desktop (1440x900): the login and
// quick-connect pages, the workspace's top bar and every dialog the workspace
// opens fit the screen with their close buttons reachable; icon buttons carry
// names; the login pages' links are reached with Tab; Esc closes the server
// picker and a dialog whose select has focus; delete confirmations start on
// "取消"; light-theme texts reach a readable contrast.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, renderedLines, screenshot, settled, settledBox, SLOW, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const PHONE = { width: 390, height: 844 }
const DESKTOP = { width: 1440, height: 900 }

const s = useSuite({ viewport: PHONE })

/**
 * What sticks out: the boxes of `selector` (every visible match) past the
 * screen's left or right edge, and any element inside them that reaches past
 * its box (or the screen) without a scrolling parent to reach it by: a parent
 * that hides overflow cuts it off, which counts. Answers one line per
 * offender, empty when everything fits.
 */
async function offScreen(page, selector) {
  await settled(page)
  return page.evaluate((sel) => {
    const W = document.documentElement.clientWidth
    const out = []
    const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.innerText || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`
    for (const root of document.querySelectorAll(sel)) {
      if (!root.getClientRects().length) continue
      const r = root.getBoundingClientRect()
      const left = Math.max(0, r.left) - 0.5
      const right = Math.min(W, r.right) + 0.5
      const outside = (b) => b.left < left || b.right > right
      if (r.left < -0.5 || r.right > W + 0.5) out.push(`${name(root)}: ${Math.round(r.left)}..${Math.round(r.right)} of ${W}`)
      const reported = new Set()
      for (const el of root.querySelectorAll('*')) {
        const b = el.getBoundingClientRect()
        if (!b.width || !b.height || !outside(b)) continue
        // One line for the outermost offender, not for each of its children.
        if (reported.has(el.parentElement)) {
          reported.add(el)
          continue
        }
        let held = false
        for (let a = el.parentElement; a && a !== root.parentElement; a = a.parentElement) {
          const style = getComputedStyle(a)
          const ox = style.overflowX
          if (ox === 'visible') continue
          // A text cut with an ellipsis is shortened on purpose.
          held = (ox === 'auto' || ox === 'scroll' || style.textOverflow === 'ellipsis') && !outside(a.getBoundingClientRect())
          break
        }
        if (held) continue
        reported.add(el)
        out.push(`${name(el)}: ${Math.round(b.left)}..${Math.round(b.right)} of ${Math.round(left)}..${Math.round(right)}`)
      }
    }
    if (document.documentElement.scrollWidth > W) out.push(`page scrolls sideways: ${document.documentElement.scrollWidth} of ${W}`)
    return out
  }, selector)
}

async function assertFits(page, selector, what) {
  assert.deepEqual(await offScreen(page, selector), [], `${what} does not fit ${page.viewportSize().width} px`)
}

/** The open dialog, drawer or message box whose text includes `title`. */
const overlay = (page, title) => page.locator('.el-dialog:visible, .el-drawer:visible, .el-message-box:visible').filter({ hasText: title }).last()

/** Checks that an open overlay fits, with its close button on the screen, and saves a screenshot. */
async function checkOverlay(page, title, shot) {
  const box = overlay(page, title)
  await box.waitFor()
  // Measured once the opening animation is over.
  await page.waitForFunction(() => !document.querySelector('[class*="-enter-active"]'))
  await assertFits(page, '.el-overlay:not([style*="display: none"]) .el-dialog, .el-drawer, .el-message-box', `"${title}"`)
  const close = box.locator('.el-dialog__headerbtn, .el-drawer__close-btn, .el-message-box__headerbtn').first()
  if (await close.count()) {
    const b = await settledBox(close)
    const vp = page.viewportSize()
    assert.ok(b && b.x >= 0 && b.x + b.width <= vp.width && b.y >= 0, `the close button of "${title}" is off the screen: ${JSON.stringify(b)}`)
  }
  await screenshot(page, shot)
  return box
}

async function closeWithEscape(page, title) {
  await page.keyboard.press('Escape')
  await overlay(page, title).waitFor({ state: 'hidden' })
}

test('the login and quick-connect pages fit, and their links are reached with Tab', async () => {
  const { page } = s
  for (const size of [PHONE, DESKTOP]) {
    await page.setViewportSize(size)
    const tag = size === PHONE ? 'phone' : 'desktop'
    await page.goto(s.url('/'))
    await page.getByText('快速连接一台服务器').waitFor()
    await assertFits(page, 'body', 'the quick-connect page')
    await screenshot(page, `quick-connect-${tag}`)
    await page.goto(s.url('/admintvl'))
    await page.locator('[data-test=login-title]').waitFor()
    await assertFits(page, 'body', 'the login page')
    await screenshot(page, `login-${tag}`)
  }
  await page.setViewportSize(PHONE)

  // From the quick-connect form, Tab reaches "管理员登录" and Enter follows it.
  await page.goto(s.url('/'))
  await page.locator('input[name=admin-password]').focus()
  const reached = async (text) => {
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab')
      if ((await page.evaluate(() => document.activeElement?.textContent?.trim())) === text) return true
    }
    return false
  }
  assert.ok(await reached('管理员登录'), 'Tab never reaches the login link')
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'A')
  await page.keyboard.press('Enter')
  await page.waitForURL((u) => u.pathname === '/admintvl')
  await page.locator('input[name=password]').focus()
  assert.ok(await reached('快速连接'), 'Tab never reaches the quick-connect link')
  await page.keyboard.press('Enter')
  await page.waitForURL((u) => u.pathname === '/')
})

test('the top bar fits a phone, its buttons have names and none covers the logo', async () => {
  const { page } = s
  await s.setupAdmin()
  await page.goto(s.url('/workspace'))
  await page.getByText('尚未打开终端').waitFor()
  for (const size of [PHONE, DESKTOP]) {
    await page.setViewportSize(size)
    await settled(page)
    await assertFits(page, '.topbar', 'the top bar')
    const bar = await settledBox(page.locator('.topbar'))
    assert.ok(bar.width <= size.width, `the top bar is ${bar.width} px wide`)
    const logo = await settledBox(page.locator('.topbar .brand img'))
    for (const b of await page.locator('.topbar button:visible').all()) {
      const label = (await b.getAttribute('aria-label')) || (await b.innerText()).trim()
      assert.ok(label, `a top-bar button has no name: ${await b.evaluate((e) => e.outerHTML.slice(0, 120))}`)
      const box = await settledBox(b)
      assert.ok(box.x + box.width <= size.width, `"${label}" is off the screen`)
      assert.ok(box.x >= logo.x + logo.width || box.x + box.width <= logo.x, `"${label}" covers the logo`)
    }
    await page.getByRole('button', { name: '退出登录' }).waitFor()
    await screenshot(page, `workspace-${size === PHONE ? 'phone' : 'desktop'}`)
  }
  await page.setViewportSize(PHONE)
})

/** Records for the lists the dialogs show: a group, servers (one through a proxy), a quick command, an AI provider. */
async function seed() {
  const group = await s.api('POST', '/api/groups', { name: '生产环境' })
  const proxy = await s.api('POST', '/api/proxies', { name: '办公室跳板', type: 'socks', host: '127.0.0.1', port: 1080, username: 'jump', password: 'pw' })
  const server = { host: '127.0.0.1', port: 2222, username: 'root', auth_type: 'password', password: 'pw' }
  await s.api('POST', '/api/servers', { ...server, name: 'web-1', group_id: group.id })
  await s.api('POST', '/api/servers', { ...server, name: 'database-primary-with-a-long-name', proxy_id: proxy.id })
  await s.api('POST', '/api/quick-commands', { name: '查看日志', command: 'tail -n {{行数}} /var/log/syslog', variables: [{ name: '行数', default: '100' }], scope: 'all' })
  await s.api('POST', '/api/ai/providers', { name: '本地模型', base_url: 'http://127.0.0.1:1/v1', api_key: '', models: [{ name: 'qwen-long-model-name', temperature: 0.7, top_p: 0.9 }] })
}

/** Opens the sidebar on a phone (it is a drawer there); a no-op on a desktop. */
async function showSidebar(page) {
  // Right after a navigation the top bar may not be drawn yet, and the menu
  // button would read as absent: wait for the bar first.
  await page.locator('[data-test=open-settings]').waitFor()
  const menu = page.getByRole('button', { name: '服务器列表' })
  if (await menu.isVisible()) {
    await menu.click()
    const sidebar = page.locator('.sidebar')
    await eventually(async () => ((await sidebar.boundingBox())?.x ?? -1) >= 0, 'the server list slides in')
    await settled(page)
  }
}
async function hideSidebar(page) {
  const scrim = page.locator('.workspace .scrim')
  if (await scrim.isVisible()) await scrim.click({ position: { x: 380, y: 400 } })
}

/** Each overlay of the workspace: how to open it, its title, how to close it. */
const overlays = [
  { shot: 'settings', title: '设置', open: (p) => p.locator('[data-test=open-settings]').click(), tabs: ['常规', '终端', '外观', '安全'] },
  { shot: 'backup', title: '备份与恢复', open: (p) => p.locator('[data-test=open-backup]').click() },
  { shot: 'batch', title: '批量执行命令', open: (p) => p.locator('[data-test=open-batch]').click() },
  { shot: 'quick-picker', title: '快捷命令', open: async (p) => {
    await p.locator('[data-test=open-quick-commands]').click()
    await overlay(p, '快捷命令').locator('[data-test=qc-item]').first().click()
  } },
  { shot: 'quick-manager', title: '管理快捷命令', open: async (p) => {
    await p.locator('[data-test=open-quick-commands]').click()
    await overlay(p, '快捷命令').locator('[data-test=qc-manage]').click()
  }, after: (p) => closeWithEscape(p, '快捷命令') },
  { shot: 'quick-form', title: '编辑快捷命令', open: async (p) => {
    await p.locator('[data-test=open-quick-commands]').click()
    await overlay(p, '快捷命令').locator('[data-test=qc-manage]').click()
    await overlay(p, '管理快捷命令').getByRole('button', { name: '编辑' }).click()
  }, after: (p) => closeWithEscape(p, '快捷命令') },
  { shot: 'ai-settings', title: 'AI 设置', open: async (p) => {
    await p.locator('[data-test=open-assistant]').click()
    await p.locator('[data-test=assistant-settings]').click()
  }, tabs: ['默认设置'], after: (p) => p.locator('[data-test=assistant-panel]').getByRole('button', { name: '关闭' }).click() },
  { shot: 'ai-provider-form', title: 'AI 设置', open: async (p) => {
    await p.locator('[data-test=open-assistant]').click()
    await p.locator('[data-test=assistant-settings]').click()
    await overlay(p, 'AI 设置').getByRole('tab', { name: 'AI 供应商与模型' }).click()
    await overlay(p, 'AI 设置').getByRole('button', { name: '编辑' }).click()
  }, after: (p) => p.locator('[data-test=assistant-panel]').getByRole('button', { name: '关闭' }).click() },
  { shot: 'server-dialog', title: '添加服务器', open: async (p) => {
    await showSidebar(p)
    await p.locator('[data-test=add-server]').click()
  }, after: hideSidebar },
  { shot: 'proxy-manager', title: '代理管理', open: async (p) => {
    await showSidebar(p)
    await p.locator('[data-test=sidebar-more]').click()
    await p.locator('[data-test=open-proxies]').click()
  }, after: hideSidebar },
  { shot: 'proxy-dialog', title: '编辑代理', open: async (p) => {
    await showSidebar(p)
    await p.locator('[data-test=sidebar-more]').click()
    await p.locator('[data-test=open-proxies]').click()
    await overlay(p, '代理管理').locator('[data-test=proxy-edit]').click()
  }, after: async (p) => {
    await closeWithEscape(p, '代理管理')
    await hideSidebar(p)
  } },
  { shot: 'new-group', title: '新建分组', open: async (p) => {
    await showSidebar(p)
    await p.locator('[data-test=add-group]').click()
  }, after: hideSidebar },
]

test('every dialog of the workspace fits a phone and a desktop, with its close button on the screen', async () => {
  const { page } = s
  await seed()
  for (const size of [PHONE, DESKTOP]) {
    await page.setViewportSize(size)
    const tag = size === PHONE ? 'phone' : 'desktop'
    await page.goto(s.url('/workspace'))
    await page.getByText('尚未打开终端').waitFor()
    for (const o of overlays) {
      await o.open(page)
      const box = await checkOverlay(page, o.title, `dialog-${o.shot}-${tag}`)
      for (const t of o.tabs ?? []) {
        await box.getByRole('tab', { name: t, exact: true }).click()
        await checkOverlay(page, o.title, `dialog-${o.shot}-${t}-${tag}`)
      }
      await closeWithEscape(page, o.title)
      await o.after?.(page)
    }
  }
  await page.setViewportSize(PHONE)
})

test('delete confirmations start on "取消": Enter keeps the server, and they fit a phone', async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  await showSidebar(page)
  const row = page.locator('[data-test=server]').filter({ hasText: 'web-1' })
  await row.locator('[data-test=server-more]').click()
  await page.locator('[data-test=server-delete]:visible').click()
  const box = await checkOverlay(page, '删除服务器', 'confirm-delete-server-phone')
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === '取消')
  const deletes = []
  const seeDelete = (req) => req.method() === 'DELETE' && deletes.push(req.url())
  page.on('request', seeDelete)
  await page.keyboard.press('Enter')
  await box.waitFor({ state: 'hidden' })
  await settled(page)
  page.off('request', seeDelete)
  assert.deepEqual(deletes, [], 'Enter on the first focused button deleted the server')
  assert.equal(await row.count(), 1)

  // The same for a quick command, in the manager over the picker.
  await hideSidebar(page)
  await page.locator('[data-test=open-quick-commands]').click()
  await overlay(page, '快捷命令').locator('[data-test=qc-manage]').click()
  await overlay(page, '管理快捷命令').getByRole('button', { name: '删除' }).click()
  await checkOverlay(page, '删除快捷命令', 'confirm-delete-command-phone')
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === '取消')
  await page.keyboard.press('Escape')
  await overlay(page, '删除快捷命令').waitFor({ state: 'hidden' })
  assert.equal(await overlay(page, '管理快捷命令').locator('[data-test=qc-row]').count(), 1)
  await closeWithEscape(page, '管理快捷命令')
  await closeWithEscape(page, '快捷命令')
})

test("confirmations keep Element's width on a desktop and take the width on a phone; a typed name stands above its box", async () => {
  const { page } = s
  const plugin = await s.api('POST', '/api/plugins', { name: '巡检-名称确认', description: '' })
  const box = page.locator('.el-message-box:visible')
  const boxWidth = async () => (await settledBox(box)).width
  try {
    for (const size of [DESKTOP, PHONE]) {
      await page.setViewportSize(size)
      const tag = size === PHONE ? 'phone' : 'desktop'
      const fits = (w) => (size === PHONE ? w >= size.width - 40 && w <= size.width - 16 : w <= 420)

      await page.goto(s.url('/workspace'))
      await showSidebar(page)
      const row = page.locator('[data-test=server]').filter({ hasText: 'web-1' })
      await row.locator('[data-test=server-more]').click()
      await page.locator('[data-test=server-delete]:visible').click()
      await checkOverlay(page, '删除服务器', `confirm-delete-server-${tag}`)
      const w = await boxWidth()
      assert.ok(fits(w), `the confirmation is ${w} px wide at ${size.width} px`)
      await page.keyboard.press('Escape')
      await box.waitFor({ state: 'hidden' })
      await hideSidebar(page)

      await page.goto(s.url('/plugins'))
      await page.locator('[data-test=plugin-row]').filter({ hasText: plugin.name }).click()
      // Only the confirmation is under test here, not where the editor puts its buttons on a phone.
      await page.locator('[data-test=plugin-delete]').dispatchEvent('click')
      await checkOverlay(page, '删除插件', `confirm-typed-name-${tag}`)
      assert.equal(await box.locator('[data-test=typed-name]').innerText(), plugin.name)
      const input = box.locator('input')
      assert.equal(await input.inputValue(), '')
      assert.notEqual(await input.getAttribute('placeholder'), plugin.name, 'the name is the placeholder, so the empty box looks filled in')
      const typed = await settledBox(box.locator('[data-test=typed-name]'))
      assert.ok(typed.y + typed.height <= (await settledBox(input)).y, 'the name stands above the box')
      const tw = await boxWidth()
      assert.ok(fits(tw), `the typed-name confirmation is ${tw} px wide at ${size.width} px`)
      await page.keyboard.press('Escape')
      await box.waitFor({ state: 'hidden' })
    }
  } finally {
    await s.api('DELETE', `/api/plugins/${plugin.id}`)
    await page.setViewportSize(PHONE)
  }
})

test('batch results use the full width, keep long lines whole, and show "错误" only for a failure', async () => {
  const { page } = s
  const long = 'x'.repeat(60) + ' ' + 'y'.repeat(200)
  await page.route('**/api/servers/batch-run-command', (route) =>
    route.fulfill({
      json: {
        results: [
          { server_id: 1, name: 'web-1', host: '127.0.0.1', output: `${long}\nshort line`, error: '' },
          { server_id: 2, name: 'database-primary-with-a-long-name', host: '127.0.0.1', output: '', error: '执行失败: 连接被拒绝' },
        ],
      },
    }),
  )
  try {
    for (const size of [PHONE, DESKTOP]) {
      await page.setViewportSize(size)
      await page.goto(s.url('/workspace'))
      await page.locator('[data-test=open-batch]').click()
      const dialog = overlay(page, '批量执行命令')
      await dialog.getByRole('button', { name: '全选' }).click()
      await dialog.locator('textarea[data-test=run-command-input]').fill('cat long.txt')
      // The hint beside 执行 breaks between its phrases, never leaving a character alone.
      const hint = await renderedLines(dialog.locator('[data-test=run-hint]'))
      assert.ok(hint.every((l) => l.length > 1) && hint.some((l) => l.endsWith('Ctrl+Enter 执行')), JSON.stringify(hint))
      await dialog.locator('[data-test=run-command-go]').click()
      const rows = dialog.locator('[data-test=batch-result]')
      await rows.nth(1).waitFor()

      const ok = rows.nth(0)
      assert.equal(await ok.locator('[data-test=run-error]').count(), 0, 'a run without an error shows an error pane')
      await ok.locator('[data-test=run-ok]').filter({ hasText: '执行成功' }).waitFor()
      const out = ok.locator('pre[data-test=run-output]')
      await settled(page)
      const m = await out.evaluate((el) => ({
        lines: Math.round((el.clientHeight - 16) / parseFloat(getComputedStyle(el).lineHeight)),
        sideways: el.scrollWidth > el.clientWidth,
        width: el.getBoundingClientRect().width,
        rowWidth: el.closest('[data-test=batch-result]').getBoundingClientRect().width,
      }))
      assert.equal(m.lines, 2, 'the long line is broken inside')
      assert.equal(m.sideways, true, 'the long line does not scroll sideways')
      assert.ok(m.width >= m.rowWidth - 4, `the output pane is ${m.width} of ${m.rowWidth} px`)

      const failed = rows.nth(1)
      assert.equal(await failed.locator('[data-test=run-error]').innerText(), '执行失败: 连接被拒绝')
      assert.equal(await failed.locator('[data-test=run-ok]').count(), 0)
      await assertFits(page, '.el-dialog', 'the batch results')
      await screenshot(page, `batch-results-${size === PHONE ? 'phone' : 'desktop'}`)
      await closeWithEscape(page, '批量执行命令')
    }
  } finally {
    await page.unroute('**/api/servers/batch-run-command')
    await page.setViewportSize(PHONE)
  }
  // The hint on a phone's own pixel ratio too.
  const phone = await launchPhone({ session: s.browser.context })
  try {
    await phone.page.goto(s.url('/workspace'))
    await phone.page.locator('[data-test=open-batch]').click()
    const hint = overlay(phone.page, '批量执行命令').locator('[data-test=run-hint]')
    const lines = await renderedLines(hint)
    assert.ok(lines.every((l) => l.length > 1) && lines.some((l) => l.endsWith('Ctrl+Enter 执行')), JSON.stringify(lines))
    await phone.screenshot('batch-hint-phone')
  } finally {
    await phone.close()
  }
})

/**
 * The contrast of each visible element of `selector` against what is painted
 * under it (WCAG's ratio), from the computed colours; answers [{text, ratio}].
 */
async function contrasts(page, selector) {
  await settled(page)
  return page.evaluate((sel) => {
    const parse = (c) => {
      let m = c.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/)
      if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]]
      m = c.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/)
      if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]]
      throw new Error(`unknown colour ${c}`)
    }
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1)
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
    }
    const background = (el) => {
      const layers = []
      for (let a = el; a; a = a.parentElement) {
        const c = parse(getComputedStyle(a).backgroundColor)
        if (c[3] > 0) layers.push(c)
        if (c[3] === 1) break
      }
      return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1])
    }
    return [...document.querySelectorAll(sel)]
      .filter((el) => el.getClientRects().length && el.innerText.trim())
      .map((el) => {
        const style = getComputedStyle(el)
        const bg = background(el)
        const fg = over(parse(style.color), bg)
        const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a)
        return { text: `${sel} "${el.innerText.trim().slice(0, 30)}"`, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 }
      })
  }, selector)
}

const TYPES = ['primary', 'success', 'warning', 'danger', 'info']

/**
 * Puts on a panel of the page one of each kind Element draws in each colour
 * type, as Element draws it: tags (light, plain, dark), alerts with a
 * description, links, and buttons (solid, plain, text, link). The pages show
 * only some of them at a time; the colours are the same.
 */
function addSamples(page) {
  return page.evaluate((types) => {
    document.getElementById('contrast-samples')?.remove()
    const box = document.createElement('div')
    box.id = 'contrast-samples'
    box.className = 'app-panel'
    box.style.cssText = 'position:fixed;left:8px;bottom:8px;z-index:3000;padding:8px;display:flex;flex-wrap:wrap;gap:6px;max-width:900px'
    const add = (html) => box.insertAdjacentHTML('beforeend', html)
    for (const t of types) {
      for (const effect of ['light', 'plain', 'dark']) add(`<span class="el-tag el-tag--${t} el-tag--${effect} el-tag--small"><span class="el-tag__content">${t} ${effect}</span></span>`)
      add(`<div class="el-alert el-alert--${t === 'danger' ? 'error' : t} is-light" style="width:auto"><div class="el-alert__content"><span class="el-alert__title">权限不足</span><p class="el-alert__description">说明 ${t}</p></div></div>`)
      add(`<a class="el-link el-link--${t}"><span class="el-link__inner">链接 ${t}</span></a>`)
      for (const kind of ['', 'is-plain', 'is-text', 'is-link']) add(`<button type="button" class="el-button el-button--${t} el-button--small ${kind}"><span>按钮 ${t} ${kind}</span></button>`)
    }
    document.body.appendChild(box)
  }, TYPES)
}

/** Measures every selector; each must match something. Answers the texts below 4.5:1. */
async function belowAA(page, selectors) {
  const found = []
  for (const sel of selectors) {
    const got = await contrasts(page, sel)
    assert.ok(got.length > 0, `nothing matches ${sel}`)
    found.push(...got)
  }
  return found.filter((c) => c.ratio < 4.5)
}

test('in both themes tags, alerts, links, active tabs, button labels and secondary texts reach 4.5:1', async () => {
  const { page } = s
  await page.setViewportSize(DESKTOP)
  try {
    for (const theme of ['light', 'dark']) {
      await page.goto(s.url('/workspace'))
      await page.evaluate((t) => localStorage.setItem('theme', t), theme)
      await s.api('PUT', '/api/ui/settings', { theme, custom_theme: {}, background_settings: {} })
      await page.reload()
      await page.waitForFunction((t) => document.documentElement.classList.contains(t), theme)
      // Two tabs whose hosts do not answer, one of them inactive; the active one says so with its buttons.
      if (theme === 'light') {
        for (const name of ['web-1', 'database-primary-with-a-long-name']) {
          await page.locator('[data-test=new-terminal]').click()
          await page.locator('[data-test=server-menu]').getByRole('menuitem').filter({ hasText: name }).click()
        }
      }
      await page.locator('[data-test=terminal-tab]').nth(1).waitFor()
      await page.locator('[data-test=terminal-banner]:visible').waitFor({ timeout: SLOW })
      const low = await belowAA(page, [
        '.sidebar .addr',
        '.sidebar .count',
        '.sidebar .section-title',
        '.sidebar .via',
        '[data-test=terminal-tab]:not(.active)',
        '[data-test=terminal-tab].active',
        '[data-test=terminal-banner] .text',
        '[data-test=terminal-banner] .el-button',
      ])
      await screenshot(page, `workspace-${theme}-desktop`)

      const dialog = page.locator('.el-dialog').filter({ hasText: '设置' })
      await page.locator('[data-test=open-settings]').click()
      await dialog.getByRole('tab', { name: '外观' }).click()
      await dialog.locator('[data-test=save-settings]:not(.is-disabled)').waitFor()
      low.push(...(await belowAA(page, ['.el-dialog .el-tabs__item.is-active', '.el-dialog .el-tabs__item:not(.is-active)', '[data-test=theme] .el-radio-button__inner', '.el-dialog__footer .el-button'])))
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'hidden' })

      await addSamples(page)
      low.push(...(await belowAA(page, ['#contrast-samples .el-tag', '#contrast-samples .el-alert__title', '#contrast-samples .el-alert__description', '#contrast-samples .el-link', '#contrast-samples .el-button'])))
      // Pointed at, a solid or a plain button (then filled) keeps its label readable.
      for (const button of await page.locator('#contrast-samples .el-button:not(.is-text, .is-link)').all()) {
        await button.hover()
        low.push(...(await belowAA(page, ['#contrast-samples .el-button:hover'])))
      }
      await screenshot(page, `contrast-samples-${theme}`)
      assert.deepEqual(low, [], `texts below 4.5:1 in the ${theme} theme`)
    }
    for (const name of ['web-1', 'database-primary-with-a-long-name']) {
      await page.locator('[data-test=terminal-tab]').filter({ hasText: name }).locator('[data-test=close-tab]').click()
    }
  } finally {
    await s.api('PUT', '/api/ui/settings', { theme: 'dark', custom_theme: null, background_settings: null })
    await page.evaluate(() => localStorage.setItem('theme', 'dark'))
    await page.setViewportSize(PHONE)
  }
})
