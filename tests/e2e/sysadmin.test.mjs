// The services, cron, SSH login-log and connections tabs of the monitor page
// on the managed test host (scripts/test-host and its systemd extension):
// a service restarted and its status seen, then stopped after a
// confirmation, states in Chinese; the journal's line count saying its
// range and showing the nearest number it takes; a cron line added, a bad schedule refused
// in the host's words, the line edited and deleted; login records paged and
// filtered to the failures, each with its ban button, and the host's real ban
// list shown beside them; per-connection traffic of the host's loopback, and
// a login without root told that it may not capture (iftop is there, in
// sbin); every tab on a phone (pixel
// ratio 2), each row's key fields and its action on the screen.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import {
  assertBrokenOnlyBetweenParts,
  assertOnScreen,
  eventually,
  expectCount,
  hostLock,
  launchBrowser,
  linesAskedAsShown,
  loaded,
  pageWidth,
  screenshot,
  SCREENSHOTS,
  settled,
  SLOW,
  typeOver,
  useSuite,
} from './lib/harness.mjs'
import path from 'node:path'
import { launchPhone } from './lib/phone.mjs'

const env = process.env
const host = env.VARNOK_TEST_HOST_SYSTEMD_DIR
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      rootPassword: env.VARNOK_TEST_HOST_ROOT_PASSWORD,
      plainUser: env.VARNOK_TEST_HOST_PLAIN_USER,
      plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD,
      // A root login whose firewall is iptables, always enforcing (root's ufw is off).
      fwUser: env.VARNOK_TEST_HOST_FW_IPTABLES_USER,
      fwPassword: env.VARNOK_TEST_HOST_FW_PASSWORD,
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
// Stored servers for the host's root, its plain user and its iptables root, made once.
async function hostServers() {
  if (servers) return servers
  await s.setupAdmin()
  const add = (name, username, password) =>
    s.api('POST', '/api/servers', { name, host: '127.0.0.1', port: host.port, username, auth_type: 'password', password })
  servers = {
    root: (await add('host-root', 'root', host.rootPassword)).id,
    plain: (await add('host-plain', host.plainUser, host.plainPassword)).id,
    fw: (await add('host-fw', host.fwUser, host.fwPassword)).id,
  }
  return servers
}

async function openTab(page, id, label) {
  await page.goto(s.url(`/monitor/${id}`))
  await page.locator('.el-tabs__item', { hasText: label }).click()
}

const visible = (page, cls) => page.locator(`.el-tabs__content .${cls}:visible`)

/** Waits for a message toast with this text (older toasts may still show). */
const seeMessage = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: SLOW })

/** The text of the newest message toast of a kind ("success", "error"). */
async function toast(page, type) {
  const m = page.locator(`.el-message--${type}`).last()
  await m.waitFor({ timeout: SLOW })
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
  await row.waitFor({ timeout: 60000 })
  // States in Chinese, systemd's own words in the tooltip.
  assert.equal((await row.locator('[data-test=svc-active]').innerText()).trim(), '未运行')
  assert.equal(await row.locator('[title="inactive (dead)"]').count(), 1)
  assert.equal((await row.locator('[data-test=svc-enabled]').innerText()).trim(), '已禁用')
  const missing = tab.locator('.el-table__body tr', { hasText: 'nftables.service' }).first()
  assert.equal((await missing.locator('[data-test=svc-load]').innerText()).trim(), '未找到')
  const oneshot = tab.locator('.el-table__body tr', { hasText: 'systemd-fsck@' }).first()
  assert.equal((await oneshot.locator('[data-test=svc-sub]').innerText()).trim(), '已退出')
  // The whole row fits: the fixed action column covers nothing.
  await loaded(tab)
  for (const field of ['svc-name', 'svc-active', 'svc-enabled', 'svc-restart', 'svc-more', 'svc-detail']) {
    await assertOnScreen(page, row.locator(`[data-test=${field}]`), `the service row's ${field}`)
  }
  await screenshot(page, 'sysadmin-services')

  // The fixed action column is drawn twice by the table; the visible copy acts.
  await row.locator('[data-test=svc-restart]:visible').click()
  await confirmBox(page, '重启', '重启服务 nginx.service')
  await seeMessage(page, 'nginx.service: 重启成功')
  await row.locator('[data-test=svc-active]', { hasText: '运行中' }).waitFor({ timeout: 60000 })

  await row.locator('[data-test=svc-detail]:visible').click()
  const dialog = page.locator('.el-dialog:visible')
  const text = dialog.locator('[data-test=svc-detail-text]')
  await text.getByText('Active: active (running)').waitFor({ timeout: SLOW })
  assert.match(await dialog.locator('.el-dialog__title').innerText(), /nginx\.service/)
  await screenshot(page, 'sysadmin-service-status')
  await dialog.getByText('日志', { exact: true }).click()
  await text.getByText('Started nginx.service').first().waitFor({ timeout: SLOW })
  await dialog.locator('.el-dialog__headerbtn').click()

  // Stopping asks first; cancelling changes nothing.
  await row.locator('[data-test=svc-more]:visible').click()
  await page.locator('.el-dropdown-menu:visible [data-test=svc-stop]').click()
  await confirmBox(page, '取消', '停止服务 nginx.service')
  assert.equal((await row.locator('[data-test=svc-active]').innerText()).trim(), '运行中')
  await row.locator('[data-test=svc-more]:visible').click()
  await page.locator('.el-dropdown-menu:visible [data-test=svc-stop]').click()
  await confirmBox(page, '停止')
  await row.locator('[data-test=svc-active]', { hasText: '未运行' }).waitFor({ timeout: 60000 })

  // Filters.
  await tab.locator('[data-test=svc-state]').getByText('失败').click()
  const rows = tab.locator('.el-table__body-wrapper .el-table__body tr')
  await expectCount(rows, 1, 'the failed services')
  assert.match(await rows.first().innerText(), /varnok-demo\.service/)
  await tab.locator('[data-test=svc-state]').getByText('全部').click()
  await tab.locator('input[data-test=svc-search]').fill('GETTY')
  await expectCount(rows, 1, 'the services matching GETTY')
})

// systemd writes an instance's bytes that a unit name may not hold as
// "\xHH": such a unit opens its status and journal like any other, and the
// host is asked about it with its backslashes.
const FSCK = 'systemd-fsck@dev-disk-by\\x2duuid-0C2A\\x2d77E1.service'

/**
 * Runs `check(page, tab, narrow)` on the services tab of the host's root
 * login at 1440x900, then on a phone; the host is reset before and after.
 */
async function onServicesTab(t, check) {
  t.after(resetHost)
  resetHost()
  const { root } = await hostServers()
  const phone = await launchPhone({ session: s.browser.context })
  try {
    for (const page of [s.page, phone.page]) {
      await page.goto(s.url(`/monitor/${root}?tab=services`))
      await check(page, visible(page, 'svc'), page === phone.page)
    }
  } finally {
    await phone.close()
  }
}

test("a unit whose name carries systemd's escapes opens its status and journal; at 1440x900 and on a phone", needsHost, async (t) => {
  await onServicesTab(t, async (page, tab, narrow) => {
    const row = tab.locator('.el-table__body tr', { has: page.locator('[data-test=svc-name]', { hasText: FSCK }) }).first()
    await row.waitFor({ timeout: 60000 })
    await loaded(tab)
    const detail = row.locator('[data-test=svc-detail]:visible')
    assert.ok(await detail.isEnabled(), 'the details of the escaped unit are refused')
    await assertOnScreen(page, detail, "the escaped unit's details button")
    await detail.click()
    const dialog = page.locator('.el-dialog:visible')
    const text = dialog.locator('[data-test=svc-detail-text]')
    await text.getByText('Active: active (exited)').waitFor({ timeout: SLOW })
    assert.equal((await dialog.locator('.el-dialog__title').innerText()).trim(), FSCK)
    assert.ok((await text.innerText()).includes(`${FSCK} - File System Check on /dev/disk/by-uuid/0C2A-77E1`), await text.innerText())
    await screenshot(page, narrow ? 'sysadmin-service-escaped-phone' : 'sysadmin-service-escaped')
    await dialog.getByText('日志', { exact: true }).click()
    await text.getByText(`Started ${FSCK}`).first().waitFor({ timeout: SLOW })
    await dialog.locator('.el-dialog__headerbtn').click()
    await dialog.waitFor({ state: 'hidden' })
  })
  assert.ok(systemctlCalls('status', FSCK) >= 2, 'systemctl status was not asked about the unit by its escaped name')
})

test('unit names break only between their parts, never inside a word; at 1440x900 and on a phone', needsHost, async (t) => {
  await onServicesTab(t, async (page, tab, narrow) => {
    const names = tab.locator('.el-table__body-wrapper [data-test=svc-name]')
    await names.filter({ hasText: 'varnok-demo.service' }).waitFor({ timeout: SLOW })
    await loaded(tab)
    let wrapped = 0
    for (let i = 0; i < (await names.count()); i++) {
      const name = names.nth(i)
      const text = await name.textContent()
      const lines = await assertBrokenOnlyBetweenParts(name, text, `the unit name ${text}`)
      if (lines.length > 1) wrapped++
    }
    // The phone's narrow column wraps the longer names; none of them inside a word.
    if (narrow) assert.ok(wrapped >= 2, `only ${wrapped} unit names wrapped on the phone`)
    await screenshot(page, narrow ? 'sysadmin-service-names-phone' : 'sysadmin-service-names')
  })
})

test('a unit without a unit file offers only what can work on it, and says why; at 1440x900 and on a phone', needsHost, async (t) => {
  const unitFile = `${env.VARNOK_TEST_HOST_SYSTEMD_DIR}/units/nftables.service`
  const setState = (active, sub) => onHost(`sed -i 's/^active=.*/active=${active}/; s/^sub=.*/sub=${sub}/' '${unitFile}'`)
  await onServicesTab(t, async (page, tab, narrow) => {
    const row = tab.locator('.el-table__body tr', { has: page.locator('[data-test=svc-name]', { hasText: 'nftables.service' }) }).first()
    const nginx = tab.locator('.el-table__body tr', { has: page.locator('[data-test=svc-name]', { hasText: 'nginx.service' }) }).first()
    const tip = (text) => page.locator('.el-popper:visible', { hasText: text })
    // Not found and not running: nothing to do but read its status.
    setState('inactive', 'dead')
    await page.reload()
    await row.locator('[data-test=svc-active]', { hasText: '未运行' }).waitFor({ timeout: SLOW })
    await loaded(tab)
    assert.equal((await row.locator('[data-test=svc-load]').innerText()).trim(), '未找到')
    assert.equal(await row.locator('[data-test=svc-restart]').count(), 0)
    assert.equal(await row.locator('[data-test=svc-more]').count(), 0)
    await assertOnScreen(page, row.locator('[data-test=svc-detail]'), "the missing unit's details button")
    // A unit with its file offers its actions as before.
    await assertOnScreen(page, nginx.locator(narrow ? '[data-test=svc-more]' : '[data-test=svc-restart]'), "nginx's actions")
    // Said where the buttons would be, and in full under the pointer.
    await assertOnScreen(page, row.locator('[data-test=svc-note]', { hasText: '无单元文件' }), 'the note in place of the actions')
    await row.locator('[data-test=svc-note]').hover()
    await assertOnScreen(page, tip('主机上没有这个单元的单元文件，无法启动、重启或设置开机启动'), 'the reason')
    await screenshot(page, narrow ? 'sysadmin-service-missing-phone' : 'sysadmin-service-missing')
    await page.mouse.move(0, 0)

    // Its file removed while it runs: it can be stopped, and nothing else.
    setState('active', 'running')
    await page.reload()
    await row.locator('[data-test=svc-active]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await loaded(tab)
    assert.equal(await row.locator('[data-test=svc-restart]').count(), 0)
    assert.equal(await row.locator('[data-test=svc-note]').count(), 0)
    await row.locator('[data-test=svc-more]').click()
    const menu = page.locator('.el-dropdown-menu:visible')
    await menu.locator('[data-test=svc-stop]').waitFor()
    assert.deepEqual((await menu.locator('.el-dropdown-menu__item').allInnerTexts()).map((x) => x.trim()), ['停止'])
    await screenshot(page, narrow ? 'sysadmin-service-missing-running-phone' : 'sysadmin-service-missing-running')
  })
})

test("更多 offers what changes the unit: no 停止 or 重载 while it is stopped, no 启动 while it runs, no 启用 of an enabled one or 禁用 of a disabled one; at 1440x900 and on a phone", needsHost, async (t) => {
  await onServicesTab(t, async (page, tab, narrow) => {
    const row = (unit) => tab.locator('.el-table__body tr', { has: page.locator('[data-test=svc-name]', { hasText: unit }) }).first()
    await row('nginx.service').locator('[data-test=svc-active]', { hasText: '未运行' }).waitFor({ timeout: SLOW })
    await row('cron.service').locator('[data-test=svc-active]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await loaded(tab)
    /** The items of the unit's menu, as shown. */
    const menuOf = async (unit) => {
      await row(unit).locator('[data-test=svc-more]:visible').click()
      const menu = page.locator('.el-dropdown-menu:visible')
      await menu.locator('.el-dropdown-menu__item').first().waitFor()
      await settled(page)
      return { menu, items: (await menu.locator('.el-dropdown-menu__item').allInnerTexts()).map((x) => x.trim()) }
    }
    // On a phone 重启 is in the menu too; on the desktop it has a button of its own.
    const restart = narrow ? ['重启'] : []
    // nginx is stopped and disabled, cron runs and is enabled, journald runs and is static.
    const stopped = await menuOf('nginx.service')
    assert.deepEqual(stopped.items, [...restart, '启动', '启用开机启动'])
    await assertOnScreen(page, stopped.menu, "the stopped unit's menu")
    await screenshot(page, narrow ? 'sysadmin-service-menu-stopped-phone' : 'sysadmin-service-menu-stopped')
    await page.keyboard.press('Escape')
    await stopped.menu.waitFor({ state: 'hidden' })
    const running = await menuOf('cron.service')
    assert.deepEqual(running.items, [...restart, '停止', '重载', '禁用开机启动'])
    await screenshot(page, narrow ? 'sysadmin-service-menu-enabled-phone' : 'sysadmin-service-menu-enabled')
    await page.keyboard.press('Escape')
    await running.menu.waitFor({ state: 'hidden' })
    const fixed = await menuOf('systemd-journald.service')
    assert.deepEqual(fixed.items, [...restart, '停止', '重载'])
    await page.keyboard.press('Escape')
    await fixed.menu.waitFor({ state: 'hidden' })

    // Disabled on the host, cron offers to be enabled again once the list is read anew.
    onHost(`sed -i 's/^enabled=.*/enabled=disabled/' '${env.VARNOK_TEST_HOST_SYSTEMD_DIR}/units/cron.service'`)
    await tab.getByRole('button', { name: '刷新' }).click()
    await row('cron.service').locator('[data-test=svc-enabled]', { hasText: '已禁用' }).waitFor({ timeout: SLOW })
    await loaded(tab)
    const disabled = await menuOf('cron.service')
    assert.deepEqual(disabled.items, [...restart, '停止', '重载', '启用开机启动'])
    await page.keyboard.press('Escape')
    await disabled.menu.waitFor({ state: 'hidden' })
    onHost(`sed -i 's/^enabled=.*/enabled=enabled/' '${env.VARNOK_TEST_HOST_SYSTEMD_DIR}/units/cron.service'`)
  })
})

// The journal's line count only says how much to show: a number outside its
// range is taken as the nearest one, which the box then shows, and the range
// stands beside it.
test('the journal box says its range and shows the nearest number it takes, which is the one asked for; at 1440x900 and on a phone', needsHost, async (t) => {
  await onServicesTab(t, async (page, tab, narrow) => {
    const row = tab.locator('.el-table__body tr', { has: page.locator('[data-test=svc-name]', { hasText: 'cron.service' }) }).first()
    await row.waitFor({ timeout: 60000 })
    await loaded(tab)
    await row.locator('[data-test=svc-detail]:visible').click()
    const dialog = page.locator('.el-dialog:visible')
    await dialog.getByText('日志', { exact: true }).click()
    const text = dialog.locator('[data-test=svc-detail-text]')
    await text.getByText('Started cron.service').first().waitFor({ timeout: SLOW })
    await assertOnScreen(page, dialog.getByText('行（1-1000）', { exact: true }), 'the range beside the box')
    const input = dialog.locator('[data-test=svc-tail] input')
    assert.equal(await input.inputValue(), '200')
    await linesAskedAsShown(page, dialog, input, [
      ['5000', '1000'],
      ['0', '1'],
      ['12.5', '13'],
      ['', '200'],
      ['30', '30'],
    ])
    await typeOver(input, '5000')
    await input.press('Tab')
    await eventually(async () => (await input.inputValue()) === '1000', '5000 shown as 1000')
    await settled(page)
    await screenshot(page, narrow ? 'sysadmin-service-logs-range-phone' : 'sysadmin-service-logs-range')
    await dialog.locator('.el-dialog__headerbtn').click()
    await dialog.waitFor({ state: 'hidden' })
  })
})

test('add a cron line, see a bad schedule refused, edit and delete a line', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  const { plain } = await hostServers()
  const { page } = s
  await openTab(page, plain, '定时任务')
  const tab = visible(page, 'cron')
  await tab.getByText('该用户还没有 crontab').waitFor({ timeout: SLOW })

  const input = tab.locator('input[data-test=cron-new]')
  // An empty line is refused beside its field, nothing sent, until the next try.
  await input.fill('   ')
  await tab.locator('[data-test=cron-add]').click()
  assert.equal((await tab.locator('[data-test=cron-refused]').innerText()).trim(), '任务内容不能为空')
  assert.equal(await page.locator('.el-message--error').count(), 0)
  await screenshot(page, 'sysadmin-cron-refused')
  await input.fill('*/5 * * * * /usr/bin/backup --quiet')
  await tab.locator('[data-test=cron-add]').click()
  await seeMessage(page, '已添加定时任务')
  assert.equal(await tab.locator('[data-test=cron-refused]').count(), 0)
  const rows = tab.locator('.el-table__body tr')
  await rows.first().locator('[data-test=cron-schedule]', { hasText: '*/5 * * * *' }).waitFor({ timeout: SLOW })
  assert.equal((await rows.first().locator('[data-test=cron-line]').innerText()).trim(), '/usr/bin/backup --quiet')

  await input.fill('61 * * * * date')
  await tab.locator('[data-test=cron-add]').click()
  const refusal = await toast(page, 'error')
  assert.ok(refusal.startsWith('添加定时任务失败: ') && refusal.includes('bad minute'), refusal)
  assert.equal(await rows.count(), 1)
  assert.equal(onHost(`crontab -u ${host.plainUser} -l`).toString(), '*/5 * * * * /usr/bin/backup --quiet\n')

  await input.fill('# <b>not html</b>')
  await tab.locator('[data-test=cron-add]').click()
  await rows.nth(1).waitFor({ timeout: SLOW })
  assert.equal((await rows.nth(1).locator('[data-test=cron-line]').innerText()).trim(), '# <b>not html</b>')
  await screenshot(page, 'sysadmin-cron')

  await rows.first().locator('[data-test=cron-edit]').click()
  const dialog = page.locator('.el-dialog:visible')
  // In the edit dialog too: beside the line, the dialog left open.
  await dialog.locator('input[data-test=cron-edit-input]').fill("0 3 * * * echo 'x'")
  await dialog.locator('[data-test=cron-save]').click()
  assert.equal((await dialog.locator('[data-test=cron-edit-refused]').innerText()).trim(), '修改的任务内容不能包含单引号')
  await dialog.locator('input[data-test=cron-edit-input]').fill('0 3 * * * /usr/bin/backup --full')
  await dialog.locator('[data-test=cron-save]').click()
  await seeMessage(page, '已修改第 1 行')
  await rows.first().locator('[data-test=cron-line]', { hasText: '--full' }).waitFor({ timeout: SLOW })

  await rows.first().locator('[data-test=cron-delete]').click()
  await confirmBox(page, '删除', '删除第 1 行定时任务')
  await seeMessage(page, '已删除第 1 行')
  await rows.nth(1).waitFor({ state: 'detached', timeout: SLOW })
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
  await stats.getByText('成功 9').waitFor({ timeout: SLOW })
  await stats.getByText('失败 36').waitFor()
  const rows = tab.locator('.el-table__body tr')
  await expectCount(rows, 45, 'the login records')
  // Newest first; user names and addresses as text.
  assert.equal((await rows.first().locator('[data-test=sshlog-user]').innerText()).trim(), 'u44')
  assert.equal((await rows.first().locator('[data-test=sshlog-ip]').innerText()).trim(), '203.0.113.44')
  // Failures carry a ban button, successes none.
  assert.equal(await rows.filter({ hasText: 'deploy' }).locator('button', { hasText: '封禁' }).count(), 0)
  assert.equal(await rows.first().locator('button', { hasText: '封禁' }).count(), 1)

  // 20 a page: the third page holds the oldest five.
  await tab.locator('[data-test=sshlog-pages] .el-select').click()
  await page.locator('.el-select-dropdown:visible li', { hasText: '20条/页' }).click()
  await rows.nth(20).waitFor({ state: 'detached', timeout: SLOW })
  await tab.locator('[data-test=sshlog-pages] .el-pager li', { hasText: '3' }).click()
  // (Exactly "u4": the first page's "u44" holds it too.)
  await rows.first().locator('[data-test=sshlog-user]', { hasText: /^\s*u4\s*$/ }).waitFor({ timeout: SLOW })
  await rows.nth(5).waitFor({ state: 'detached', timeout: SLOW })
  assert.equal(await rows.count(), 5)
  assert.equal((await rows.last().locator('[data-test=sshlog-user]').innerText()).trim(), 'deploy')

  await tab.locator('[data-test=sshlog-status]').getByText('失败').click()
  await tab.locator('[data-test=sshlog-pages]').getByText('共 36 条').waitFor({ timeout: SLOW })
  await expectCount(rows, 20, 'the first page of failures')
  for (const tag of await rows.locator('[data-test=sshlog-result]').allInnerTexts()) assert.equal(tag.trim(), '失败')
  // The counts stay those of the whole range.
  await stats.getByText('成功 9').waitFor()
  await screenshot(page, 'sysadmin-sshlogs')

  // A non-root login is told why nothing comes, and only that: no counts
  // and no "no records" beneath it.
  const { plain } = await hostServers()
  await openTab(page, plain, 'SSH 登录日志')
  const denied = visible(page, 'sshlog')
  await denied.locator('[data-test=sshlog-error]', { hasText: '权限不足' }).waitFor({ timeout: SLOW })
  assert.equal(await denied.locator('[data-test=sshlog-stats]').count(), 0)
  assert.equal(await denied.getByText('这段时间内没有登录记录').count(), 0)
  await screenshot(page, 'sysadmin-sshlogs-nonroot')
})

test('the login log shows the bans of the host\'s firewall', needsHost, async (t) => {
  // This test's own addresses: failures 41 to 44 of the log.
  const mine = ['203.0.113.41', '203.0.113.42', '203.0.113.43', '203.0.113.44']
  const { fw: root } = await hostServers()
  const release = async () => {
    for (const ip of mine) await s.api('POST', `/api/servers/${root}/monitor/ssh-login-logs/unban`, { ip })
  }
  // The bans go into the host's filter table, which the firewall tests reset.
  const unlock = await hostLock('firewall')
  t.after(async () => {
    try {
      await release()
      resetHost()
    } finally {
      await unlock()
    }
  })
  resetHost()
  await release()
  onHost('cat >/var/log/auth.log', authLog())
  // Banned before the page opens, as from the firewall tab in another visit.
  await s.api('POST', `/api/servers/${root}/monitor/ssh-login-logs/ban`, { ip: '203.0.113.43' })
  const { page } = s
  await openTab(page, root, 'SSH 登录日志')
  const tab = visible(page, 'sshlog')
  const row = (ip) => tab.locator('.el-table__body tr').filter({ has: page.locator('[data-test=sshlog-ip]', { hasText: new RegExp(`^${ip.replaceAll('.', '\\.')}$`) }) })
  const bannedTag = (ip) => row(ip).locator('[data-test=sshlog-banned]')
  await bannedTag('203.0.113.43').waitFor({ timeout: SLOW })
  assert.equal(await row('203.0.113.43').locator('button', { hasText: '解封' }).count(), 1)
  assert.equal(await row('203.0.113.44').locator('button', { hasText: '封禁' }).count(), 1)
  assert.equal(await bannedTag('203.0.113.44').count(), 0)

  // Banned from this page: still banned after a reload, from the host's list.
  await row('203.0.113.44').locator('button', { hasText: '封禁' }).click()
  await confirmBox(page, '封禁', '203.0.113.44')
  await bannedTag('203.0.113.44').waitFor({ timeout: SLOW })
  await page.reload()
  await page.locator('.el-tabs__item', { hasText: 'SSH 登录日志' }).click()
  await bannedTag('203.0.113.44').waitFor({ timeout: SLOW })
  await bannedTag('203.0.113.43').waitFor()
  await screenshot(page, 'sysadmin-sshlogs-bans')

  // Banned in the firewall tab while the log tab stays open behind it.
  await page.locator('.el-tabs__item', { hasText: '防火墙' }).click()
  await page.locator('input[data-test=fw-ban-ip]:visible').fill('203.0.113.42')
  await page.locator('.el-tabs__content form:visible', { has: page.locator('input[data-test=fw-ban-ip]') }).getByRole('button', { name: '封禁' }).click()
  await confirmBox(page, '封禁', '203.0.113.42')
  await page.locator('[data-test=fw-bans]:visible').getByText('203.0.113.42').waitFor({ timeout: SLOW })
  await page.locator('.el-tabs__item', { hasText: 'SSH 登录日志' }).click()
  await bannedTag('203.0.113.42').waitFor({ timeout: SLOW })

  // Released here: the ban button is back, and the host lists it no more.
  await row('203.0.113.43').locator('button', { hasText: '解封' }).click()
  await confirmBox(page, '解封', '203.0.113.43')
  await row('203.0.113.43').locator('button', { hasText: '封禁' }).waitFor({ timeout: SLOW })
  assert.equal(await bannedTag('203.0.113.43').count(), 0)
  const listed = await s.api('GET', `/api/servers/${root}/monitor/ssh-login-logs/banned`)
  assert.ok(!listed.ips.includes('203.0.113.43') && listed.ips.includes('203.0.113.44'), JSON.stringify(listed.ips))

  // A failure from the address the host sees this console come from: its ban
  // asks in words that the console goes with it. Read through a server of its
  // own, whose collection no other test is served from the log cache.
  onHost('cat >/var/log/auth.log', `${authLog()}2024-03-05T09:50:00+00:00 web1 sshd[200]: Failed password for admin from 127.0.0.1 port 41000 ssh2\n`)
  const own = (await s.api('POST', '/api/servers', { name: 'host-fw-own', host: '127.0.0.1', port: host.port, username: host.fwUser, auth_type: 'password', password: host.fwPassword })).id
  await openTab(page, own, 'SSH 登录日志')
  await row('127.0.0.1').locator('button', { hasText: '封禁' }).click()
  const box = page.locator('.el-message-box')
  await box.waitFor()
  assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), '封禁本控制台的地址')
  const words = await box.locator('.el-message-box__message').innerText()
  assert.ok(words.includes('主机看到本控制台正从 127.0.0.1 连接它') && words.includes('SSH 会话都将被切断'), words)
  await screenshot(page, 'sysadmin-sshlogs-ban-own-address')
  await confirmBox(page, '取消')
  assert.equal(await bannedTag('127.0.0.1').count(), 0)
  // A stranger's ban there asks as before.
  await row('203.0.113.41').locator('button', { hasText: '封禁' }).click()
  await box.waitFor()
  assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), '封禁 IP')
  await confirmBox(page, '取消')
})

// Types an interface name into the tab's picker and takes it.
async function chooseNic(page, tab, name) {
  await tab.locator('[data-test=conn-nic] input').fill(name)
  await page.locator('.el-select-dropdown:visible li', { hasText: new RegExp(`^${name}$`) }).click()
}

test('per-connection traffic of the host, and a login without root told it may not capture', needsHost, async () => {
  const { root, plain } = await hostServers()
  const { page } = s
  // Traffic of the console's own session on the host's loopback, from before
  // iftop listens until the table shows it (a minute at most); the host
  // shares this machine's /tmp, where the file that ends it is made.
  const stop = `/tmp/varnok-e2e-noise-${process.pid}`
  rmSync(stop, { force: true })
  const noise = s.api('POST', `/api/servers/${root}/run-command`, {
    command: `i=0; while [ ! -e ${stop} ] && [ $i -lt 600 ]; do echo tick; sleep 0.1; i=$((i+1)); done; rm -f ${stop}`,
  })
  await openTab(page, root, '连接')
  const tab = visible(page, 'conn')
  // The host has only its loopback; it is typed in.
  await chooseNic(page, tab, 'lo')
  try {
    await tab.locator('[data-test=conn-source]').first().waitFor({ timeout: SLOW })
  } finally {
    writeFileSync(stop, '')
    await noise
    rmSync(stop, { force: true })
  }
  assert.match(await tab.locator('[data-test=conn-table]').innerText(), /127\.0\.0\.1:22\b/)
  await screenshot(page, 'sysadmin-connections')

  await openTab(page, plain, '连接')
  const other = visible(page, 'conn')
  await chooseNic(page, other, 'lo')
  const refusal = other.locator('[data-test=conn-error]', { hasText: 'iftop 需要 root 权限' })
  await refusal.waitFor({ timeout: SLOW })
  assert.match(await refusal.innerText(), /请以 root 登录/)
  assert.equal(await other.locator('[data-test=conn-install]').count(), 0)
  await screenshot(page, 'sysadmin-connections-no-root')
})

test('every tab on a phone', needsHost, async (t) => {
  const { root, plain, fw } = await hostServers()
  // This test's own banned address: a failure of the log.
  const ban = (verb) => s.api('POST', `/api/servers/${fw}/monitor/ssh-login-logs/${verb}`, { ip: '203.0.113.39' })
  const unlock = await hostLock('firewall')
  t.after(async () => {
    try {
      await ban('unban')
      resetHost()
    } finally {
      await unlock()
    }
  })
  resetHost()
  await ban('ban')
  onHost('cat >/var/log/auth.log', authLog())
  onHost(`printf '*/5 * * * * /usr/bin/backup --quiet\\n@reboot /opt/start.sh\\n' | crontab -u ${host.plainUser} -`)
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    const fits = async (what) => {
      const width = await pageWidth(page)
      assert.ok(width <= 390, `${what}: page is ${width}px wide`)
    }

    await openTab(page, root, '服务')
    const unit = visible(page, 'svc').locator('.el-table__body tr', { hasText: 'nginx.service' }).first()
    await unit.waitFor({ timeout: 60000 })
    await loaded(visible(page, 'svc'))
    await fits('services')
    for (const field of ['svc-name', 'svc-active', 'svc-enabled', 'svc-more', 'svc-detail']) {
      await assertOnScreen(page, unit.locator(`[data-test=${field}]`), `the service row's ${field}`)
    }
    await screenshot(page, 'sysadmin-services-phone')
    // Every action is in the row's menu.
    await unit.locator('[data-test=svc-more]').click()
    const restart = page.locator('.el-dropdown-menu:visible [data-test=svc-restart]')
    await restart.waitFor()
    await assertOnScreen(page, restart, 'restart in the menu')
    await page.keyboard.press('Escape')
    await visible(page, 'svc').locator('.el-table__body tr', { hasText: 'cron.service' }).first().locator('[data-test=svc-detail]:visible').click()
    const dialog = page.locator('.el-dialog:visible')
    await dialog.locator('[data-test=svc-detail-text]').getByText('cron.service').first().waitFor({ timeout: SLOW })
    await settled(page)
    const dialogWidth = await dialog.evaluate((el) => el.getBoundingClientRect().width)
    assert.ok(dialogWidth <= 390, `the status dialog is ${dialogWidth}px wide`)
    await screenshot(page, 'sysadmin-service-status-phone')

    await openTab(page, plain, '定时任务')
    await visible(page, 'cron').locator('[data-test=cron-line]', { hasText: '/opt/start.sh' }).waitFor({ timeout: SLOW })
    await fits('cron')
    // The example in the new line's field is whole in the room the field gives it.
    const hint = await visible(page, 'cron').locator('input[data-test=cron-new]').evaluate((input) => {
      const style = getComputedStyle(input)
      const ctx = document.createElement('canvas').getContext('2d')
      ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
      return { text: input.placeholder, width: ctx.measureText(input.placeholder).width, room: input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) }
    })
    assert.ok(hint.text.includes('*/5 * * * *') && hint.width <= hint.room, `the example needs ${hint.width}px, the field gives ${hint.room}px: ${hint.text}`)
    // The row's buttons are on the screen, not scrolled away.
    await settled(page)
    const right = await visible(page, 'cron').locator('[data-test=cron-delete]').first().evaluate((el) => el.getBoundingClientRect().right)
    assert.ok(right <= 390, `the delete button ends at ${right}px`)
    await screenshot(page, 'sysadmin-cron-phone')
    await visible(page, 'cron').locator('[data-test=cron-add]').click()
    await assertOnScreen(page, visible(page, 'cron').locator('[data-test=cron-refused]', { hasText: '任务内容不能为空' }), 'the refusal of an empty line')
    await screenshot(page, 'sysadmin-cron-phone-refused')

    await openTab(page, fw, 'SSH 登录日志')
    const logs = visible(page, 'sshlog')
    await logs.locator('[data-test=sshlog-stats]').getByText('失败 36').waitFor({ timeout: SLOW })
    await loaded(logs)
    await fits('ssh logs')
    const failure = logs.locator('.el-table__body tr').first()
    for (const field of ['sshlog-result', 'sshlog-user', 'sshlog-ip']) {
      await assertOnScreen(page, failure.locator(`[data-test=${field}]`), `the login record's ${field}`)
    }
    await assertOnScreen(page, failure.locator('button', { hasText: '封禁' }), "the login record's ban button")
    const banned = logs.locator('.el-table__body tr', { has: page.locator('[data-test=sshlog-banned]') })
    await banned.first().waitFor({ timeout: SLOW })
    assert.equal((await banned.locator('[data-test=sshlog-ip]').innerText()).trim(), '203.0.113.39')
    // The table is drawn again once the host's ban list has come: measured when it shows.
    await loaded(logs)
    await banned.locator('[data-test=sshlog-banned]').waitFor()
    await assertOnScreen(page, banned.locator('[data-test=sshlog-banned]'), 'the banned tag')
    await assertOnScreen(page, banned.locator('button', { hasText: '解封' }), 'the release button')
    await screenshot(page, 'sysadmin-sshlogs-phone')

    await openTab(page, plain, '连接')
    await chooseNic(page, visible(page, 'conn'), 'lo')
    await visible(page, 'conn').locator('[data-test=conn-error]').waitFor({ timeout: SLOW })
    await fits('connections')
    await screenshot(page, 'sysadmin-connections-phone')
  } finally {
    await phone.close()
  }
})

// ---- a restart asked first; what the host answers to a change ----

/** How often systemctl was asked to `action` the unit on the host. */
function systemctlCalls(action, unit) {
  const calls = execFileSync(host.ctl, ['exec', '--', 'cat', `${env.VARNOK_TEST_HOST_SYSTEMD_DIR}/calls`]).toString()
  return calls.split('\n').filter((l) => l.startsWith('systemctl ') && l.includes(`[${action}]`) && l.includes(`[${unit}]`)).length
}

test('a restart asks first, naming the service, and in stronger words for the SSH daemon; at 1440x900 and on a phone', needsHost, async (t) => {
  await onServicesTab(t, async (page, tab, narrow) => {
    const row = (unit) => tab.locator('.el-table__body tr', { hasText: unit }).first()
    await row('ssh.service').waitFor({ timeout: 60000 })
    await loaded(tab)
    const restart = async (unit) => {
      if (narrow) {
        await row(unit).locator('[data-test=svc-more]').click()
        await page.locator('.el-dropdown-menu:visible [data-test=svc-restart]').click()
      } else {
        await row(unit).locator('[data-test=svc-restart]:visible').click()
      }
      const box = page.locator('.el-message-box')
      await box.waitFor()
      return box
    }

    // The SSH daemon: the logins go with it, and the button says so.
    const before = systemctlCalls('restart', 'ssh.service')
    let box = await restart('ssh.service')
    const asked = await box.innerText()
    assert.ok(asked.includes('ssh.service') && /无法再通过 SSH 登录/.test(asked), asked)
    await box.getByRole('button', { name: '仍然重启' }).waitFor()
    await assertOnScreen(page, box.getByRole('button', { name: '仍然重启' }), 'the restart button')
    await assertOnScreen(page, box.getByRole('button', { name: '取消' }), 'the cancel button')
    await screenshot(page, narrow ? 'sysadmin-restart-ssh-phone' : 'sysadmin-restart-ssh')
    await box.getByRole('button', { name: '取消' }).click()
    await box.waitFor({ state: 'hidden' })
    assert.equal(systemctlCalls('restart', 'ssh.service'), before, 'cancelled: nothing restarted')

    // Another service: named, plainly worded; confirmed, it restarts.
    box = await restart('nginx.service')
    assert.ok((await box.innerText()).includes('重启服务 nginx.service'), await box.innerText())
    assert.doesNotMatch(await box.innerText(), /SSH/)
    await box.getByRole('button', { name: '重启', exact: true }).click()
    await seeMessage(page, 'nginx.service: 重启成功')
    await row('nginx.service').locator('[data-test=svc-active]', { hasText: '运行中' }).waitFor({ timeout: 60000 })
    resetHost()
  })
})

// The browser's zone for the next test: one that is not the console's (the
// console runs in this process's zone), so that the two differ.
function otherZone() {
  const consoleEast = -new Date().getTimezoneOffset()
  return consoleEast === 8 * 60 ? { id: 'America/Sao_Paulo', label: 'UTC-03:00' } : { id: 'Asia/Shanghai', label: 'UTC+08:00' }
}

/** A time in this process's zone (the console's), as the login log writes it. */
function consoleTime(d) {
  const two = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

/** The console's zone at d, as the page names it. */
function consoleZone(d) {
  const east = -d.getTimezoneOffset()
  if (east === 0) return 'UTC'
  const abs = Math.abs(east)
  return `UTC${east < 0 ? '-' : '+'}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`
}

test("the login log names its times' zone, says when a release found no ban, and where to switch an inactive firewall on; at 1440x900 and on a phone", needsHost, async (t) => {
  // A release behind the page's back changes the host's filter table, and
  // the refused ban reads root's ufw state, which the firewall tests switch.
  const unlock = await hostLock('firewall')
  const { root, fw } = await hostServers()
  const stale = '203.0.113.38'
  const refused = '203.0.113.37'
  const lift = () => s.api('POST', `/api/servers/${fw}/monitor/ssh-login-logs/unban`, { ip: stale })
  t.after(async () => {
    try {
      await lift()
      resetHost()
    } finally {
      await unlock()
    }
  })
  resetHost()
  onHost('cat >/var/log/auth.log', authLog())
  const zone = otherZone()
  // The newest record: u44's failure at 09:44 UTC, written in the console's zone.
  const newest = new Date(Date.UTC(2024, 2, 5, 9, 44, 0))
  const ufwFiles = () => onHost('cat /etc/ufw/user.rules /etc/ufw/user6.rules').toString()

  const desktop = await launchBrowser({ viewport: { width: 1440, height: 900 }, timezoneId: zone.id })
  await desktop.context.addCookies(await s.browser.context.cookies())
  const phone = await launchPhone({ session: s.browser.context, timezoneId: zone.id })
  try {
    for (const [page, narrow] of [
      [desktop.page, false],
      [phone.page, true],
    ]) {
      const row = (tab, ip) => tab.locator('.el-table__body tr').filter({ has: page.locator('[data-test=sshlog-ip]', { hasText: new RegExp(`^${ip.replaceAll('.', '\\.')}$`) }) })

      // Banned, and the page shows it; then lifted on the host behind the page.
      await s.api('POST', `/api/servers/${fw}/monitor/ssh-login-logs/ban`, { ip: stale })
      await page.goto(s.url(`/monitor/${fw}?tab=ssh-logs`))
      const tab = visible(page, 'sshlog')
      await tab.locator('[data-test=sshlog-stats]').getByText('失败 36').waitFor({ timeout: SLOW })
      await row(tab, stale).locator('[data-test=sshlog-banned]').waitFor({ timeout: SLOW })

      // The zone the times are in, beside them, and the browser's own.
      const note = tab.locator('[data-test=sshlog-zone]')
      assert.equal((await note.innerText()).trim(), `时间按控制台时区 ${consoleZone(newest)}（本机为 ${zone.label}）`)
      const first = tab.locator('.el-table__body tr').first()
      assert.equal((await first.locator('.mono', { hasText: /^\d{4}-/ }).first().innerText()).trim(), consoleTime(newest))
      await assertOnScreen(page, note, 'the zone note')
      // The screen as the note shows on it (the whole page is a long list).
      mkdirSync(SCREENSHOTS, { recursive: true })
      await page.screenshot({ path: path.join(SCREENSHOTS, `${narrow ? 'sysadmin-sshlogs-zone-phone' : 'sysadmin-sshlogs-zone'}.png`) })

      onHost(`iptables -D INPUT -s ${stale} -j DROP`)
      await row(tab, stale).locator('button', { hasText: '解封' }).click()
      await confirmBox(page, '解封', stale)
      const none = page.locator('.el-message--warning', { hasText: `未找到对 ${stale} 的封禁` })
      await none.waitFor({ timeout: SLOW })
      assert.equal(await page.locator('.el-message--success', { hasText: `已解封 ${stale}` }).count(), 0)
      // Not banned either way: the ban button is back.
      await row(tab, stale).locator('button', { hasText: '封禁' }).waitFor({ timeout: SLOW })
      assert.equal(await row(tab, stale).locator('[data-test=sshlog-banned]').count(), 0)
      await assertOnScreen(page, none, 'the release that found no ban')
      // The message sits at the top of the screen: the screen is what shows it.
      await settled(page)
      await page.screenshot({ path: path.join(SCREENSHOTS, `${narrow ? 'sysadmin-unban-none-phone' : 'sysadmin-unban-none'}.png`) })

      // Root's ufw is off: the ban is refused in Chinese, pointing at the 防火墙
      // tab, before anything is asked.
      await page.goto(s.url(`/monitor/${root}?tab=ssh-logs`))
      const rootTab = visible(page, 'sshlog')
      await rootTab.locator('[data-test=sshlog-stats]').getByText('失败 36').waitFor({ timeout: SLOW })
      await row(rootTab, refused).locator('button', { hasText: '封禁' }).click()
      const refusal = page.locator('.el-message--error', { hasText: '未启用' })
      await refusal.waitFor({ timeout: SLOW })
      assert.equal(await page.locator('.el-message-box:visible').count(), 0, 'a question came before the refusal')
      assert.equal(
        (await refusal.innerText()).trim(),
        `防火墙（ufw）未启用，封禁 ${refused} 不会生效；请先在“防火墙”标签页启动防火墙，再封禁`,
      )
      assert.doesNotMatch(await refusal.innerText(), /inactive/)
      assert.ok(!ufwFiles().includes(refused), 'the refused ban reached ufw')
      await assertOnScreen(page, refusal, 'the refusal')
      await settled(page)
      await page.screenshot({ path: path.join(SCREENSHOTS, `${narrow ? 'sysadmin-ban-off-phone' : 'sysadmin-ban-off'}.png`) })
      await refusal.locator('.el-message__closeBtn').click()
      await refusal.waitFor({ state: 'hidden' })
    }
  } finally {
    await desktop.close()
    await phone.close()
  }
})
