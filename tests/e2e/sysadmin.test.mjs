// The services, cron, SSH login-log and connections tabs of the monitor page
// on the managed test host (scripts/test-host and its systemd extension):
// a service restarted and its status seen, then stopped after a
// confirmation; a cron line added, a bad schedule refused in the host's
// words, the line edited and deleted; login records paged and filtered to the
// failures, each with its ban button; per-connection traffic of the host's
// loopback, and a login without root told that it may not capture (iftop is
// there, in sbin); every tab on a phone.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { launchBrowser, screenshot, useSuite } from './lib/harness.mjs'

const env = process.env
const host = env.VARNOK_TEST_HOST_SYSTEMD_DIR
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      rootPassword: env.VARNOK_TEST_HOST_ROOT_PASSWORD,
      plainUser: env.VARNOK_TEST_HOST_PLAIN_USER,
      plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD,
    }
  : null
const needsHost = { skip: host ? false : 'no test host with its systemd extension (scripts/test-host)' }

const s = useSuite({ viewport: { width: 1440, height: 900 } })

const onHost = (script, input) => execFileSync(host.ctl, ['exec', '--', 'sh', '-c', script], { input })
function resetHost() {
  execFileSync(host.ctl, ['systemd-reset'])
  onHost(`rm -f /var/log/auth.log; crontab -u ${host.plainUser} -r 2>/dev/null; true`)
}

let servers = null
// Stored servers for the host's root and its plain user, made once.
async function hostServers() {
  if (servers) return servers
  await s.setupAdmin()
  const add = (name, username, password) =>
    s.api('POST', '/api/servers', { name, host: '127.0.0.1', port: host.port, username, auth_type: 'password', password })
  servers = {
    root: (await add('host-root', 'root', host.rootPassword)).id,
    plain: (await add('host-plain', host.plainUser, host.plainPassword)).id,
  }
  return servers
}

async function openTab(page, id, label) {
  await page.goto(s.url(`/monitor/${id}`))
  await page.locator('.el-tabs__item', { hasText: label }).click()
}

const visible = (page, cls) => page.locator(`.el-tabs__content .${cls}:visible`)

/** Waits for a message toast with this text (older toasts may still show). */
const seeMessage = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 20000 })

/** The text of the newest message toast of a kind ("success", "error"). */
async function toast(page, type) {
  const m = page.locator(`.el-message--${type}`).last()
  await m.waitFor({ timeout: 20000 })
  return (await m.innerText()).trim()
}

async function confirmBox(page, button, expectText) {
  const box = page.locator('.el-message-box')
  await box.waitFor()
  if (expectText) assert.ok((await box.innerText()).includes(expectText), await box.innerText())
  await box.getByRole('button', { name: button }).click()
  await box.waitFor({ state: 'hidden' })
}

test('restart a service and see its status, then stop it after a confirmation', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  const { root } = await hostServers()
  const { page } = s
  await openTab(page, root, '服务')
  const tab = visible(page, 'svc')
  const row = tab.locator('.el-table__body tr', { hasText: 'nginx.service' }).first()
  await row.waitFor({ timeout: 20000 })
  assert.equal((await row.locator('[data-test=svc-active]').innerText()).trim(), 'inactive')
  assert.equal((await row.locator('[data-test=svc-enabled]').innerText()).trim(), '已禁用')
  // Instance names with systemd's escapes are listed but cannot be acted on.
  const fsck = tab.locator('.el-table__body tr', { hasText: 'systemd-fsck@' }).first()
  assert.ok(await fsck.locator('[data-test=svc-restart]').isDisabled())
  await screenshot(page, 'sysadmin-services')

  // The fixed action column is drawn twice by the table; the visible copy acts.
  await row.locator('[data-test=svc-restart]:visible').click()
  await seeMessage(page, 'nginx.service: 重启成功')
  await row.locator('[data-test=svc-active]', { hasText: /^active$/ }).waitFor({ timeout: 20000 })

  await row.locator('[data-test=svc-detail]:visible').click()
  const dialog = page.locator('.el-dialog:visible')
  const text = dialog.locator('[data-test=svc-detail-text]')
  await text.getByText('Active: active (running)').waitFor({ timeout: 20000 })
  assert.match(await dialog.locator('.el-dialog__title').innerText(), /nginx\.service/)
  await screenshot(page, 'sysadmin-service-status')
  await dialog.getByText('日志', { exact: true }).click()
  await text.getByText('Started nginx.service').first().waitFor({ timeout: 20000 })
  await dialog.locator('.el-dialog__headerbtn').click()

  // Stopping asks first; cancelling changes nothing.
  await row.locator('[data-test=svc-more]:visible').click()
  await page.locator('.el-dropdown-menu:visible [data-test=svc-stop]').click()
  await confirmBox(page, '取消', '停止服务 nginx.service')
  assert.equal((await row.locator('[data-test=svc-active]').innerText()).trim(), 'active')
  await row.locator('[data-test=svc-more]:visible').click()
  await page.locator('.el-dropdown-menu:visible [data-test=svc-stop]').click()
  await confirmBox(page, '停止')
  await row.locator('[data-test=svc-active]', { hasText: 'inactive' }).waitFor({ timeout: 20000 })

  // Filters.
  await tab.locator('[data-test=svc-state]').getByText('失败').click()
  const rows = tab.locator('.el-table__body-wrapper .el-table__body tr')
  assert.equal(await rows.count(), 1)
  assert.match(await rows.first().innerText(), /varnok-demo\.service/)
  await tab.locator('[data-test=svc-state]').getByText('全部').click()
  await tab.locator('input[data-test=svc-search]').fill('GETTY')
  assert.equal(await rows.count(), 1)
})

test('add a cron line, see a bad schedule refused, edit and delete a line', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  const { plain } = await hostServers()
  const { page } = s
  await openTab(page, plain, '定时任务')
  const tab = visible(page, 'cron')
  await tab.getByText('该用户还没有 crontab').waitFor({ timeout: 20000 })

  const input = tab.locator('input[data-test=cron-new]')
  await input.fill('*/5 * * * * /usr/bin/backup --quiet')
  await tab.locator('[data-test=cron-add]').click()
  await seeMessage(page, '已添加定时任务')
  const rows = tab.locator('.el-table__body tr')
  await rows.first().locator('[data-test=cron-schedule]', { hasText: '*/5 * * * *' }).waitFor({ timeout: 20000 })
  assert.equal((await rows.first().locator('[data-test=cron-line]').innerText()).trim(), '/usr/bin/backup --quiet')

  await input.fill('61 * * * * date')
  await tab.locator('[data-test=cron-add]').click()
  const refusal = await toast(page, 'error')
  assert.ok(refusal.startsWith('添加定时任务失败: ') && refusal.includes('bad minute'), refusal)
  assert.equal(await rows.count(), 1)
  assert.equal(onHost(`crontab -u ${host.plainUser} -l`).toString(), '*/5 * * * * /usr/bin/backup --quiet\n')

  await input.fill('# <b>not html</b>')
  await tab.locator('[data-test=cron-add]').click()
  await rows.nth(1).waitFor({ timeout: 20000 })
  assert.equal((await rows.nth(1).locator('[data-test=cron-line]').innerText()).trim(), '# <b>not html</b>')
  await screenshot(page, 'sysadmin-cron')

  await rows.first().locator('[data-test=cron-edit]').click()
  const dialog = page.locator('.el-dialog:visible')
  await dialog.locator('input[data-test=cron-edit-input]').fill('0 3 * * * /usr/bin/backup --full')
  await dialog.locator('[data-test=cron-save]').click()
  await seeMessage(page, '已修改第 1 行')
  await rows.first().locator('[data-test=cron-line]', { hasText: '--full' }).waitFor({ timeout: 20000 })

  await rows.first().locator('[data-test=cron-delete]').click()
  await confirmBox(page, '删除', '删除第 1 行定时任务')
  await seeMessage(page, '已删除第 1 行')
  await rows.nth(1).waitFor({ state: 'detached', timeout: 20000 })
  assert.equal(onHost(`crontab -u ${host.plainUser} -l`).toString(), '# <b>not html</b>\n')
})

// 45 attempts a minute apart, oldest first as sshd writes them; every
// fifth one a success.
function authLog() {
  let text = ''
  for (let i = 0; i < 45; i++) {
    const t = new Date(Date.UTC(2024, 2, 5, 9, i, 0)).toISOString().replace('.000Z', '+00:00')
    const ok = i % 5 === 0
    text += `${t} web1 sshd[${100 + i}]: ${ok ? 'Accepted password' : 'Failed password'} for ${ok ? 'deploy' : `u${i}`} from 203.0.113.${i} port ${40000 + i} ssh2\n`
  }
  return text
}

test('page through login logs and filter the failures', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  onHost('cat >/var/log/auth.log', authLog())
  const { root } = await hostServers()
  const { page } = s
  await openTab(page, root, 'SSH 登录日志')
  const tab = visible(page, 'sshlog')
  const stats = tab.locator('[data-test=sshlog-stats]')
  await stats.getByText('成功 9').waitFor({ timeout: 30000 })
  await stats.getByText('失败 36').waitFor()
  const rows = tab.locator('.el-table__body tr')
  assert.equal(await rows.count(), 45)
  // Newest first; user names and addresses as text.
  assert.equal((await rows.first().locator('[data-test=sshlog-user]').innerText()).trim(), 'u44')
  assert.equal((await rows.first().locator('[data-test=sshlog-ip]').innerText()).trim(), '203.0.113.44')
  // Failures carry a ban button, successes none.
  assert.equal(await rows.filter({ hasText: 'deploy' }).locator('button', { hasText: '封禁' }).count(), 0)
  assert.equal(await rows.first().locator('button', { hasText: '封禁' }).count(), 1)

  // 20 a page: the third page holds the oldest five.
  await tab.locator('[data-test=sshlog-pages] .el-select').click()
  await page.locator('.el-select-dropdown:visible li', { hasText: '20条/页' }).click()
  await rows.nth(20).waitFor({ state: 'detached', timeout: 20000 })
  await tab.locator('[data-test=sshlog-pages] .el-pager li', { hasText: '3' }).click()
  // (Exactly "u4": the first page's "u44" holds it too.)
  await rows.first().locator('[data-test=sshlog-user]', { hasText: /^\s*u4\s*$/ }).waitFor({ timeout: 20000 })
  await rows.nth(5).waitFor({ state: 'detached', timeout: 20000 })
  assert.equal(await rows.count(), 5)
  assert.equal((await rows.last().locator('[data-test=sshlog-user]').innerText()).trim(), 'deploy')

  await tab.locator('[data-test=sshlog-status]').getByText('失败').click()
  await tab.locator('[data-test=sshlog-pages]').getByText('共 36 条').waitFor({ timeout: 20000 })
  assert.equal(await rows.count(), 20)
  for (const tag of await rows.locator('[data-test=sshlog-result]').allInnerTexts()) assert.equal(tag.trim(), '失败')
  // The counts stay those of the whole range.
  await stats.getByText('成功 9').waitFor()
  await screenshot(page, 'sysadmin-sshlogs')

  // A non-root login is told why nothing comes.
  const { plain } = await hostServers()
  await openTab(page, plain, 'SSH 登录日志')
  await visible(page, 'sshlog').locator('[data-test=sshlog-error]', { hasText: '权限不足' }).waitFor({ timeout: 30000 })
})

// Types an interface name into the tab's picker and takes it.
async function chooseNic(page, tab, name) {
  await tab.locator('[data-test=conn-nic] input').fill(name)
  await page.locator('.el-select-dropdown:visible li', { hasText: new RegExp(`^${name}$`) }).click()
}

test('per-connection traffic of the host, and a login without root told it may not capture', needsHost, async () => {
  const { root, plain } = await hostServers()
  const { page } = s
  await openTab(page, root, '连接')
  const tab = visible(page, 'conn')
  // The host has only its loopback; it is typed in.
  await chooseNic(page, tab, 'lo')
  // Traffic of the console's own session on the host's loopback while iftop listens.
  const noise = s.api('POST', `/api/servers/${root}/run-command`, {
    command: 'for i in $(seq 40); do echo tick; sleep 0.1; done',
  })
  await tab.locator('[data-test=conn-source]').first().waitFor({ timeout: 30000 })
  await noise
  assert.match(await tab.locator('[data-test=conn-table]').innerText(), /127\.0\.0\.1:22\b/)
  await screenshot(page, 'sysadmin-connections')

  await openTab(page, plain, '连接')
  const other = visible(page, 'conn')
  await chooseNic(page, other, 'lo')
  const refusal = other.locator('[data-test=conn-error]', { hasText: 'iftop 需要 root 权限' })
  await refusal.waitFor({ timeout: 30000 })
  assert.match(await refusal.innerText(), /请以 root 登录/)
  assert.equal(await other.locator('[data-test=conn-install]').count(), 0)
  await screenshot(page, 'sysadmin-connections-no-root')
})

test('every tab on a phone', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  onHost('cat >/var/log/auth.log', authLog())
  onHost(`printf '*/5 * * * * /usr/bin/backup --quiet\\n@reboot /opt/start.sh\\n' | crontab -u ${host.plainUser} -`)
  const { root, plain } = await hostServers()
  const phone = await launchBrowser({ viewport: { width: 390, height: 844 } })
  try {
    await phone.context.addCookies(await s.browser.context.cookies())
    const page = phone.page
    const fits = async (what) => {
      const width = await page.evaluate(() => document.documentElement.scrollWidth)
      assert.ok(width <= 390, `${what}: page is ${width}px wide`)
    }

    await openTab(page, root, '服务')
    await visible(page, 'svc').locator('.el-table__body tr', { hasText: 'nginx.service' }).first().waitFor({ timeout: 20000 })
    await fits('services')
    await screenshot(page, 'sysadmin-services-phone')
    await visible(page, 'svc').locator('.el-table__body tr', { hasText: 'cron.service' }).first().locator('[data-test=svc-detail]:visible').click()
    const dialog = page.locator('.el-dialog:visible')
    await dialog.locator('[data-test=svc-detail-text]').getByText('cron.service').first().waitFor({ timeout: 20000 })
    const dialogWidth = await dialog.evaluate((el) => el.getBoundingClientRect().width)
    assert.ok(dialogWidth <= 390, `the status dialog is ${dialogWidth}px wide`)
    await screenshot(page, 'sysadmin-service-status-phone')

    await openTab(page, plain, '定时任务')
    await visible(page, 'cron').locator('[data-test=cron-line]', { hasText: '/opt/start.sh' }).waitFor({ timeout: 20000 })
    await fits('cron')
    // The row's buttons are on the screen, not scrolled away.
    const right = await visible(page, 'cron').locator('[data-test=cron-delete]').first().evaluate((el) => el.getBoundingClientRect().right)
    assert.ok(right <= 390, `the delete button ends at ${right}px`)
    await screenshot(page, 'sysadmin-cron-phone')

    await openTab(page, root, 'SSH 登录日志')
    await visible(page, 'sshlog').locator('[data-test=sshlog-stats]').getByText('失败 36').waitFor({ timeout: 30000 })
    await fits('ssh logs')
    await screenshot(page, 'sysadmin-sshlogs-phone')

    await openTab(page, plain, '连接')
    await chooseNic(page, visible(page, 'conn'), 'lo')
    await visible(page, 'conn').locator('[data-test=conn-error]').waitFor({ timeout: 30000 })
    await fits('connections')
    await screenshot(page, 'sysadmin-connections-phone')
  } finally {
    await phone.close()
  }
})
