// What the host-administration tabs show when the host side refuses a
// change, on the managed test host, at 1440x900 and on a phone: a ban on a
// host whose ufw is off (said beside the address before anything is asked;
// nothing is written to ufw's files), a registry
// mirror the Docker daemon would refuse to start with (daemon.json and the
// running daemon stay as they were), and a crontab line the host's crontab
// refuses (crontab's own words under the Chinese line). None of them
// changes the host; the ban takes turns with the firewall tests, which do.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { assertOnScreen, assertWordsUnder, eventually, hostLock, hostServer, screenshot, SLOW, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const env = process.env
const host = env.VARNOK_TEST_HOST_FW_UFW_USER
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      ufwUser: env.VARNOK_TEST_HOST_FW_UFW_USER,
      fwPassword: env.VARNOK_TEST_HOST_FW_PASSWORD,
      dockerUser: env.VARNOK_TEST_HOST_DOCKER_USER,
      dockerPassword: env.VARNOK_TEST_HOST_DOCKER_PASSWORD,
      run: env.VARNOK_TEST_HOST_RUN,
    }
  : null
const needsHost = { skip: host ? false : 'no test host with firewall logins (scripts/test-host)' }
const needsDocker = { skip: host?.dockerUser ? false : 'no Docker on the test host (scripts/test-host)' }

const s = useSuite({ viewport: { width: 1440, height: 900 } })
// The administrator is set up once, by the first test that needs it.
let admin
const setupAdmin = () => (admin ??= s.setupAdmin())

/** Runs a shell line as root inside the test host; answers its output. */
const onHost = (line) => execFileSync(host.ctl, ['exec', '--', 'sh', '-c', line]).toString()

/** Adds a server for that login of the test host; answers its id. */
const addServer = async (name, user, password) => (await s.api('POST', '/api/servers', hostServer(name, user, password))).id

/** Opens the monitor page's tab of that label on the page. */
async function openTab(page, id, label) {
  await page.goto(s.url(`/monitor/${id}`))
  await page.locator('.el-tabs__item', { hasText: label }).first().click()
}

/** The error toast that holds the text, once shown; answers its text. */
async function errorMessage(page, text) {
  const m = page.locator('.el-message--error', { hasText: text }).first()
  await m.waitFor({ timeout: SLOW })
  return (await m.innerText()).trim()
}

// In Chinese only; on the firewall tab the advice points at its own button.
const banOff = (ip) => `防火墙（ufw）未启用，封禁 ${ip} 不会生效；请先点击本页上方的“启动防火墙”，再封禁`

/**
 * Bans ip from the firewall tab of page, typed key by key; answers the
 * refusal shown beside the address, which comes before any question.
 */
async function banFromTab(page, ip) {
  const fw = page.locator('.el-tabs__content .fw:visible')
  await fw.locator('[data-test=fw-backend]', { hasText: 'ufw' }).waitFor({ timeout: SLOW })
  await fw.locator('[data-test=fw-bans]').getByText('暂无封禁的 IP').waitFor({ timeout: SLOW })
  const input = fw.locator('input[data-test=fw-ban-ip]')
  await input.click()
  await input.pressSequentially(ip)
  await fw.getByRole('button', { name: '封禁', exact: true }).click()
  const refused = fw.locator('[data-test=fw-ban-refused]', { hasText: '未启用' })
  await refused.waitFor({ timeout: SLOW })
  assert.equal(await page.locator('.el-message-box:visible').count(), 0, 'a question came before the refusal')
  assert.equal(await page.locator('.el-message--error').count(), 0)
  return (await refused.innerText()).trim()
}

test('a ban on a host whose ufw is off says so before asking, and writes nothing', needsHost, async (t) => {
  const { page } = s
  await setupAdmin()
  // The host's ufw is off unless a test switched it on; every firewall test
  // leaves it off again, and holds the firewall's lock while it runs.
  t.after(await hostLock('firewall'))
  const id = await addServer('refusal-ufw-off', host.ufwUser, host.fwPassword)
  const ufwFiles = () => onHost('cat /etc/ufw/user.rules /etc/ufw/user6.rules')
  await openTab(page, id, '防火墙')

  assert.equal(await banFromTab(page, '203.0.113.61'), banOff('203.0.113.61'))
  const fw = page.locator('.el-tabs__content .fw:visible')
  await fw.locator('[data-test=fw-bans]').getByText('暂无封禁的 IP').waitFor()
  assert.ok(!ufwFiles().includes('203.0.113.61'))
  await assertOnScreen(page, fw.locator('[data-test=fw-ban-refused]'), 'the refusal')
  await screenshot(page, 'refusal-ban-ufw-off')

  const phone = await launchPhone({ session: s.browser.context })
  try {
    await openTab(phone.page, id, '防火墙')
    assert.equal(await banFromTab(phone.page, '203.0.113.62'), banOff('203.0.113.62'))
    await assertOnScreen(phone.page, phone.page.locator('.el-tabs__content .fw:visible [data-test=fw-ban-refused]'), 'the refusal')
    await phone.screenshot('refusal-ban-ufw-off-phone')
  } finally {
    await phone.close()
  }
  assert.ok(!ufwFiles().includes('203.0.113.62'))
})

const mirrorRule =
  '（加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 ' +
  'http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码）'

test('a registry mirror the daemon would refuse is refused before Docker restarts', needsDocker, async () => {
  const { page } = s
  await setupAdmin()
  const id = await addServer('refusal-mirror', host.dockerUser, host.dockerPassword)
  const daemonJson = () => onHost('cat /etc/docker/daemon.json 2>&1 || true')
  const pid = () => onHost(`cat ${host.run}/docker/dockerd.pid`).trim()
  const before = { file: daemonJson(), pid: pid() }

  for (const [p, shot] of [
    [page, 'refusal-mirror'],
    [null, 'refusal-mirror-phone'],
  ]) {
    const phone = p ? null : await launchPhone({ session: s.browser.context })
    const view = p ?? phone.page
    try {
      await openTab(view, id, 'Docker')
      // The saved list fills the field once read: typed only after that.
      const read = view.waitForResponse((r) => r.url().includes('/docker/mirrors') && r.request().method() === 'GET', {
        timeout: SLOW,
      })
      await view.locator('.el-tabs__item', { hasText: '镜像加速' }).click()
      await read
      const text = view.locator('textarea[data-test=docker-mirrors]:visible')
      const save = view.locator('[data-test=docker-mirrors-save]:visible')
      await eventually(async () => {
        await text.fill('https://m.example/x')
        return save.isEnabled()
      }, 'the save button takes the typed mirror')
      // The page knows the daemon's rule: it refuses before asking to restart, and sends nothing.
      const puts = []
      const seePut = (req) => req.method() === 'PUT' && req.url().includes('/docker/mirrors') && puts.push(req.url())
      view.on('request', seePut)
      await save.click()
      assert.equal(await errorMessage(view, '无效的加速地址'), `无效的加速地址: "https://m.example/x"${mirrorRule}`)
      await assertOnScreen(view, view.locator('.el-message--error', { hasText: '无效的加速地址' }), 'the refusal')
      view.off('request', seePut)
      assert.deepEqual(puts, [], 'the refused list was sent')
      assert.equal(await view.locator('.el-message-box').count(), 0, 'a restart was offered for a refused list')
      await (phone ? phone.screenshot(shot) : screenshot(view, shot))
    } finally {
      await phone?.close()
    }
  }
  assert.equal(daemonJson(), before.file)
  assert.equal(pid(), before.pid)
  await eventually(
    async () => (await s.api('GET', `/api/servers/${id}/docker/daemon`)).status === 'running',
    'the daemon runs',
  )
})

test('a crontab line the host refuses shows crontab\'s own words under the Chinese line; at 1440x900 and on a phone', needsDocker, async () => {
  const { page } = s
  await setupAdmin()
  // The Docker login's crontab, which no other test changes; the refused
  // line changes nothing either.
  const id = await addServer('refusal-cron', host.dockerUser, host.dockerPassword)
  for (const [p, shot] of [
    [page, 'refusal-cron'],
    [null, 'refusal-cron-phone'],
  ]) {
    const phone = p ? null : await launchPhone({ session: s.browser.context })
    const view = p ?? phone.page
    try {
      await openTab(view, id, '定时任务')
      const line = view.locator('input[data-test=cron-new]:visible')
      await line.waitFor({ timeout: SLOW })
      await line.fill('61 * * * * date')
      await view.locator('[data-test=cron-add]:visible').click()
      await errorMessage(view, 'crontab 拒绝了该任务')
      // The Chinese line, with crontab's own words on the lines under it.
      const refusal = view.locator('.el-message--error', { hasText: 'crontab 拒绝了该任务' }).first()
      const words = await assertWordsUnder(
        view,
        refusal.locator('[data-test=message-lead]'),
        refusal.locator('[data-test=message-words]'),
        '添加定时任务失败: crontab 拒绝了该任务',
        /^"-":\d+: bad minute/,
        'the refusal',
      )
      assert.ok(!/[\p{Script=Han}]/u.test(words), `Chinese among crontab's words: ${words}`)
      await (phone ? phone.screenshot(shot) : screenshot(view, shot))
    } finally {
      await phone?.close()
    }
  }
})
