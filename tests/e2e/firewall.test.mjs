// The firewall tab of the monitor page on the managed test host, through its
// iptables login (the real iptables inside the host's namespaces): the tool
// and its state, a port range opened and seen in the table and in the host's
// chain, closed after a confirmation; ports and addresses the server would
// refuse, refused beside their fields; the warning before start when no rule
// covers the console's SSH port, which opens that port first; the start on a
// host reached through a port forward, which opens the port its sshd sees
// (not the dialled one) and leaves the host reachable there from outside;
// the start, close and ban of a console relayed to the host's own loopback,
// which offer no port the host does not listen on and claim no lock-out the
// firewall cannot make, checked on the host with fresh logins after each
// step; the questions that read the host's view past a banner of its start
// files, and say so where the host gives none; the stronger question before
// closing the rule of a port that carries the console through the firewall
// or banning the address the host sees it come from; an address banned and released, a
// mapped one banned as IPv4, a release that finds no ban said so; a login without root, which finds ufw in sbin, is told
// that it lacks the rights (and offered no installer); a host without a
// firewall tool offers the installer.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import net from 'node:net'
import { assertOnScreen, hostLock, hostServer, loaded, pageWidth, screenshot, settled, settledBox, SLOW, useSuite } from './lib/harness.mjs'
import { atBothSizes, launchPhone } from './lib/phone.mjs'

/** Waits for a message toast with the text and answers its text. */
async function waitMessage(page, text) {
  const m = page.locator('.el-message', { hasText: text })
  await m.first().waitFor({ timeout: SLOW })
  return (await m.first().innerText()).trim()
}

const env = process.env
const host = env.VARNOK_TEST_HOST_FW_IPTABLES_USER
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      user: env.VARNOK_TEST_HOST_FW_IPTABLES_USER,
      password: env.VARNOK_TEST_HOST_FW_PASSWORD,
      plainUser: env.VARNOK_TEST_HOST_PLAIN_USER,
      plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD,
    }
  : null
const needsHost = { skip: host ? false : 'no test host with firewall logins (scripts/test-host)' }
// The way into the host as from another machine: a loopback port forwarded
// to the host's sshd on 22, filtered by the host's firewall. A host with
// firewall logins always has it (its start fails without it), so a missing
// port fails the tests that need it rather than skipping them.
const outside = host ? { port: Number(env.VARNOK_TEST_HOST_FW_OUTSIDE_PORT ?? 0) } : null
function needOutsidePort() {
  assert.ok(outside.port > 0, 'the test host has firewall logins but no way in from outside (VARNOK_TEST_HOST_FW_OUTSIDE_PORT)')
}

const s = useSuite({ viewport: { width: 1440, height: 900 } })

// Every test here resets or changes the host's firewall: the whole file holds
// its lock, so that the other files' tests on that firewall take turns with it.
let unlock
before(async () => {
  if (host) unlock = await hostLock('firewall')
})
after(async () => unlock?.())

/** The host's own view of a chain, as root inside its namespaces. */
const hostChain = (tool = 'iptables') => execFileSync(host.ctl, ['exec', '--', tool, '-S', 'INPUT']).toString()
const resetHost = () => execFileSync(host.ctl, ['firewall-reset'])
const onHost = (script, input) => execFileSync(host.ctl, ['exec', '--', 'sh', '-c', script], { input }).toString()
/** The host's port from outside: "open", "refused", or "filtered" when nothing answers (a firewall drops it). */
const probeFromOutside = (port) => execFileSync(host.ctl, ['firewall-probe', String(port)]).toString().trim()

/** The first bytes a new TCP connection to the loopback port gets back: an SSH server's banner starts "SSH-2.0". */
function greeting(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1')
    let got = ''
    sock.setTimeout(SLOW, () => sock.destroy(new Error(`nothing came back on port ${port}`)))
    sock.on('data', (d) => {
      got += d
      if (got.length < 7) return
      sock.destroy()
      resolve(got.slice(0, 7))
    })
    sock.on('error', reject)
  })
}

/**
 * Whether a new SSH login of the user through the loopback port (the relay
 * or the outside forward) gets in: a connection of its own, with the test
 * host's key, past whatever the host's firewall now holds.
 */
function freshLogin(port, user) {
  const args = ['-q', '-i', env.VARNOK_TEST_HOST_KEY, '-p', String(port), '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no']
  args.push('-o', 'UserKnownHostsFile=/dev/null', '-o', 'ConnectTimeout=10', `${user}@127.0.0.1`, 'echo varnok-fresh-login')
  try {
    return execFileSync('ssh', args, { timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'] }).toString().includes('varnok-fresh-login')
  } catch {
    return false
  }
}

const tab = () => s.page.locator('.el-tabs__content .fw:visible')
const rulesTable = () => tab().locator('[data-test=fw-rules]')
const bansTable = () => tab().locator('[data-test=fw-bans]')
const messageBox = () => s.page.locator('.el-message-box')

/**
 * Opens the firewall tab of server id on page and answers it once ufw is
 * named, the rule for port listed (if any) is shown and the bans are in.
 */
const openUfwTab = async (page, id, listed) => {
  await page.goto(s.url(`/monitor/${id}?tab=firewall`))
  const fw = page.locator('.el-tabs__content .fw:visible')
  await fw.locator('[data-test=fw-backend]', { hasText: 'ufw' }).waitFor({ timeout: SLOW })
  if (listed) await fw.locator('[data-test=fw-rules] .mono', { hasText: new RegExp(`^${listed}$`) }).waitFor({ timeout: SLOW })
  await loaded(fw.locator('[data-test=fw-bans]'))
  return fw
}
/** Adds a server for that login of the test host; answers its id. */
const addServer = async (name, user, password) => (await s.api('POST', '/api/servers', hostServer(name, user, password))).id

async function openFirewallTab(id) {
  await s.page.goto(s.url(`/monitor/${id}`))
  await s.page.locator('.el-tabs__item', { hasText: '防火墙' }).click()
}

async function answerBox(buttonText, expectText) {
  const box = messageBox()
  await box.waitFor()
  if (expectText) {
    const text = await box.locator('.el-message-box__message').innerText()
    assert.ok(text.includes(expectText), `"${text}" lacks "${expectText}"`)
  }
  await box.getByRole('button', { name: buttonText, exact: true }).click()
  await box.waitFor({ state: 'hidden' })
}

test('open a port range, see it listed, close it; the start warning opens the SSH port first', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  const { page } = s
  await s.setupAdmin()
  const id = await addServer('fw-iptables', host.user, host.password)
  await openFirewallTab(id)
  await tab().locator('[data-test=fw-backend]', { hasText: 'iptables' }).waitFor({ timeout: SLOW })
  assert.equal((await tab().locator('[data-test=fw-status]').innerText()).trim(), '未启用')
  await rulesTable().getByText('暂无放行的端口').waitFor()

  // Ports the server would refuse are refused beside the field, nothing sent, until the next try.
  const portsRefused = tab().locator('[data-test=fw-ports-refused]')
  for (const [typed, why] of [
    ['', '请输入端口或端口范围'],
    ['7100-7000', '端口范围起点不能大于终点: "7100-7000"'],
    ['99999', '端口必须在 1-65535 之间'],
  ]) {
    await tab().getByPlaceholder('端口或范围').fill(typed)
    await tab().getByRole('button', { name: '放行', exact: true }).click()
    assert.equal((await portsRefused.innerText()).trim(), why, typed)
    assert.equal(await page.locator('.el-message--error').count(), 0, typed)
  }
  await screenshot(page, 'firewall-ports-refused')
  assert.ok(!hostChain().includes('7000'))
  await tab().getByPlaceholder('端口或范围').fill('7100-7110， 7200')
  await tab().getByPlaceholder('备注（可选）').fill('e2e web')
  await tab().getByRole('button', { name: '放行', exact: true }).click()
  await rulesTable().getByText('7100-7110').waitFor({ timeout: SLOW })
  const rows = rulesTable().locator('.el-table__body tr')
  assert.equal(await rows.count(), 2)
  assert.match(await rows.nth(0).innerText(), /7100-7110\s+TCP\s+e2e web/)
  assert.match(await rows.nth(1).innerText(), /7200\s+TCP\s+e2e web/)
  assert.ok(hostChain().includes('--dport 7100:7110 -m comment --comment "e2e web" -j ACCEPT'))
  assert.equal(await portsRefused.count(), 0)
  await screenshot(page, 'firewall-rules')

  // Start: no rule covers the console's SSH port. The relay the console
  // dials ends on the host's own loopback, where its sshd sees it on 22; the
  // host listens on no dialled port, so only its daemon's 22 is offered.
  await tab().getByRole('button', { name: '启动防火墙' }).click()
  await answerBox('放行 22/tcp 并启动', `主机没有在本控制台拨号的端口 ${host.port}/tcp 上监听，它不是这台主机的端口`)
  // The port was opened; starting then fails, as Debian has no iptables unit.
  assert.match(await waitMessage(page, '防火墙服务操作失败'), /防火墙服务操作失败: Failed to start iptables\.service/)
  assert.ok(hostChain().includes('--dport 22 -m comment --comment SSH -j ACCEPT'))
  assert.ok(!hostChain().includes(`--dport ${host.port} `), hostChain())

  // Close the range after its confirmation.
  await tab().getByRole('button', { name: '刷新' }).click()
  await rulesTable().locator('.mono', { hasText: /^22$/ }).waitFor()
  const row = rulesTable().locator('.el-table__body tr', { hasText: '7100-7110' })
  await row.getByRole('button', { name: '关闭' }).click()
  await answerBox('关闭', '7100-7110/tcp')
  await rulesTable().getByText('7100-7110').waitFor({ state: 'detached', timeout: SLOW })
  assert.ok(!hostChain().includes('7100:7110'))
  assert.ok(hostChain().includes('--dport 7200 '))
})

test('starting the firewall on a host behind a port forward opens the port its sshd sees, and the host stays reachable there; at 1440x900 and on a phone', needsHost, async (t) => {
  needOutsidePort()
  t.after(resetHost)
  resetHost()
  await s.setupAdmin()
  const forwarded = (name, user) => ({ ...hostServer(name, user, host.password), port: outside.port })
  const id = (await s.api('POST', '/api/servers', forwarded('fw-forwarded', env.VARNOK_TEST_HOST_FW_UFW_USER))).id
  // Nothing filters yet: from outside, port 22 is the host's sshd.
  assert.equal(probeFromOutside(22), 'open')

  await atBothSizes(s, { phoneFirst: true }, async ({ page, onPhone, shot }) => {
    await page.goto(s.url(`/monitor/${id}?tab=firewall`))
    const fw = page.locator('.el-tabs__content .fw:visible')
    await fw.locator('[data-test=fw-backend]', { hasText: 'ufw' }).waitFor({ timeout: SLOW })
    await loaded(fw.locator('[data-test=fw-bans]'))
    await fw.getByRole('button', { name: '启动防火墙' }).click()
    // The console dials the forward; the host's sshd sees it arrive on 22 from outside.
    const box = page.locator('.el-message-box')
    await box.waitFor()
    const text = await box.locator('.el-message-box__message').innerText()
    assert.ok(
      text.startsWith(
        `主机看到本控制台的 SSH 连接从端口 22/tcp 进入；本控制台拨号的端口 ${outside.port}/tcp 属于把连接转给这台主机的端口转发或 NAT 设备（主机没有在该端口上监听），不在这台主机上，无需在此放行。`,
      ),
      text,
    )
    assert.ok(text.includes('当前规则中没有放行 22/tcp，'), text)
    const accept = box.getByRole('button', { name: '放行 22/tcp 并启动', exact: true })
    await accept.waitFor()
    const b = await settledBox(box)
    assert.ok(b.x >= 0 && b.x + b.width <= page.viewportSize().width, `the question spans ${JSON.stringify(b)}`)
    await shot('firewall-start-forwarded')
    if (onPhone) {
      // Closing the question starts nothing and opens nothing.
      await box.locator('.el-message-box__headerbtn').click()
      await box.waitFor({ state: 'hidden' })
      assert.match(onHost('ufw status'), /Status: inactive/)
      assert.doesNotMatch(onHost('cat /etc/ufw/user.rules'), /dport 22\b/)
      return
    }
    await accept.click()
    await box.waitFor({ state: 'hidden' })
    await waitMessage(page, '防火墙已启动')
    await fw.locator('[data-test=fw-status]', { hasText: '已启用' }).waitFor({ timeout: SLOW })
    await fw.locator('[data-test=fw-rules] .mono', { hasText: /^22$/ }).waitFor({ timeout: SLOW })
    await loaded(fw.locator('[data-test=fw-bans]'))
    await settled(page)
    await shot('firewall-started-forwarded')
  })

  // On the host: ufw on, 22 opened, the forward's port not.
  const status = onHost('ufw status')
  assert.match(status, /^Status: active$/m)
  assert.match(status, /^22\/tcp +ALLOW +Anywhere/m)
  assert.ok(!status.includes(String(outside.port)), status)
  // Still reachable on the port its sshd sees, from outside and through the
  // forward the console dials; a port nobody opened is dropped, so that is
  // the opened rule's doing.
  assert.equal(probeFromOutside(22), 'open')
  assert.equal(await greeting(outside.port), 'SSH-2.0')
  assert.equal(probeFromOutside(7999), 'filtered')
  // A new login through the forward (another credential, so a connection of its own).
  const again = (await s.api('POST', '/api/servers', forwarded('fw-forwarded-again', env.VARNOK_TEST_HOST_FW_UFW036_USER))).id
  const seen = await s.api('GET', `/api/servers/${again}/firewall`)
  assert.equal(seen.status, 'active')
  assert.deepEqual(
    seen.rules.map((r) => `${r.port}/${r.proto}`),
    ['22/tcp'],
  )
})

test("a console relayed to the host's own loopback is offered only the port the host's sshd listens on, and closing that port or banning the loopback address cuts it off from nothing; checked on the host after each step, at 1440x900 and on a phone", needsHost, async (t) => {
  needOutsidePort()
  t.after(resetHost)
  resetHost()
  await s.setupAdmin()
  const user = env.VARNOK_TEST_HOST_FW_UFW_USER
  // The console dials the relay on this machine's loopback; the host's sshd
  // sees it arrive on its own loopback's 22, and the host listens on no
  // port of that number.
  const id = await addServer('fw-relayed', user, host.password)
  const ufwStatus = () => onHost('ufw status')
  const openTab = (page, listed) => openUfwTab(page, id, listed)
  /** Waits for the question; answers its box, title and text once settled. */
  const question = async (page) => {
    const box = page.locator('.el-message-box')
    await box.waitFor()
    await settled(page)
    const b = await settledBox(box)
    assert.ok(b.x >= 0 && b.x + b.width <= page.viewportSize().width, `the question spans ${JSON.stringify(b)}`)
    return { box, title: (await box.locator('.el-message-box__title').innerText()).trim(), text: await box.locator('.el-message-box__message').innerText() }
  }
  const backOut = async (box) => {
    await box.locator('.el-message-box__headerbtn').click()
    await box.waitFor({ state: 'hidden' })
  }

  // The start: only the daemon's port is offered, in words that the console does not depend on it.
  await atBothSizes(s, { phoneFirst: true }, async ({ page, onPhone, shot }) => {
    const fw = await openTab(page, null)
    await fw.getByRole('button', { name: '启动防火墙' }).click()
    const q = await question(page)
    assert.equal(q.title, '启动防火墙')
    assert.ok(q.text.startsWith('主机看到本控制台的 SSH 连接经它自己的回环地址 127.0.0.1 从端口 22/tcp 进入：'), q.text)
    assert.ok(q.text.includes('防火墙不过滤回环地址上的连接'), q.text)
    assert.ok(q.text.includes(`主机没有在本控制台拨号的端口 ${host.port}/tcp 上监听，它不是这台主机的端口，无需在此放行。`), q.text)
    assert.ok(q.text.includes('当前规则中没有放行 22/tcp：启动防火墙后，从外部连接该端口的 SSH 会话将被拒绝'), q.text)
    assert.ok(!q.text.includes('本控制台和所有经'), q.text)
    assert.equal(await q.box.getByRole('button', { name: new RegExp(String(host.port)) }).count(), 0)
    const accept = q.box.getByRole('button', { name: '放行 22/tcp 并启动', exact: true })
    await accept.waitFor()
    await shot('firewall-start-relayed')
    if (onPhone) {
      await backOut(q.box)
      assert.match(ufwStatus(), /Status: inactive/)
      return
    }
    await accept.click()
    await q.box.waitFor({ state: 'hidden' })
    await waitMessage(page, '防火墙已启动')
    await fw.locator('[data-test=fw-status]', { hasText: '已启用' }).waitFor({ timeout: SLOW })
    await fw.locator('[data-test=fw-rules] .mono', { hasText: /^22$/ }).waitFor({ timeout: SLOW })
  })
  let status = ufwStatus()
  assert.match(status, /^Status: active$/m)
  assert.match(status, /^22\/tcp +ALLOW +Anywhere/m)
  assert.ok(!status.includes(String(host.port)), status)
  assert.ok(freshLogin(host.port, user), 'a new login through the relay after the start')
  assert.ok(freshLogin(outside.port, user), 'a new login through the outside forward after the start')

  // Closing 22: the console's leg on the host's loopback passes the firewall
  // whatever its rules, so no lock-out is claimed; from outside it is closed.
  await atBothSizes(s, { phoneFirst: true }, async ({ page, onPhone, shot }) => {
    const fw = await openTab(page, 22)
    await fw.locator('[data-test=fw-rules] .el-table__body tr').filter({ has: page.locator('.mono', { hasText: /^22$/ }) }).getByRole('button', { name: '关闭' }).click()
    const q = await question(page)
    assert.equal(q.title, '关闭端口', q.text)
    assert.ok(q.text.startsWith('关闭端口 22/tcp？关闭后外部将无法再访问该端口。主机看到本控制台的 SSH 连接经它自己的回环地址 127.0.0.1 从端口 22/tcp 进入：'), q.text)
    assert.ok(q.text.includes('关闭这条规则不会切断这一段'), q.text)
    assert.ok(!q.text.includes('都将被切断'), q.text)
    const close = q.box.getByRole('button', { name: '关闭', exact: true })
    await close.waitFor()
    await shot('firewall-close-relayed')
    if (onPhone) {
      await backOut(q.box)
      assert.match(ufwStatus(), /^22\/tcp +ALLOW/m)
      return
    }
    await close.click()
    await q.box.waitFor({ state: 'hidden' })
    await waitMessage(page, '已关闭 22/tcp')
    await fw.locator('[data-test=fw-rules]').getByText('暂无放行的端口').waitFor({ timeout: SLOW })
  })
  status = ufwStatus()
  assert.match(status, /^Status: active$/m)
  assert.doesNotMatch(status, /^22\/tcp/m)
  assert.ok(freshLogin(host.port, user), 'a new login through the relay after closing 22')
  // As the question said: from outside, 22 is dropped now.
  assert.equal(probeFromOutside(22), 'filtered')

  // A ban of the loopback address the host sees the console come from,
  // typed key by key: ufw lets the loopback through ahead of its bans.
  await atBothSizes(s, { phoneFirst: true }, async ({ page, onPhone, shot }) => {
    const fw = await openTab(page, null)
    const input = fw.locator('input[data-test=fw-ban-ip]')
    await input.click()
    await input.pressSequentially('127.0.0.1')
    await input.press('Enter')
    const q = await question(page)
    assert.equal(q.title, '封禁 IP', q.text)
    assert.ok(q.text.startsWith('在主机防火墙中封禁 127.0.0.1？主机看到本控制台正经它自己的回环地址从 127.0.0.1 连接它（SSH 端口 22）：'), q.text)
    assert.ok(q.text.includes('ufw 不过滤回环地址上的连接，这条封禁不会切断本控制台'), q.text)
    const confirm = q.box.getByRole('button', { name: '封禁', exact: true })
    await confirm.waitFor()
    await shot('firewall-ban-relayed')
    if (onPhone) {
      await backOut(q.box)
      assert.doesNotMatch(ufwStatus(), /127\.0\.0\.1/)
      return
    }
    await confirm.click()
    await q.box.waitFor({ state: 'hidden' })
    await waitMessage(page, '已封禁 127.0.0.1')
    await fw.locator('[data-test=fw-bans]').getByText('127.0.0.1').waitFor({ timeout: SLOW })
  })
  assert.match(ufwStatus(), /^Anywhere +DENY +127\.0\.0\.1\b/m)
  assert.ok(freshLogin(host.port, user), 'a new login through the relay after the ban of 127.0.0.1')
})

test("the questions read the host's view past what its start files print, and say so where the host gives none; at 1440x900 and on a phone", needsHost, async (t) => {
  const user = env.VARNOK_TEST_HOST_FW_UFW_USER
  const rc = `/home/${user}/.bashrc`
  const kept = onHost(`cat ${rc}`)
  /** Puts lines ahead of the login's own .bashrc, which every command the console runs there sources. */
  const startFiles = (...lines) => onHost(`cat >${rc}`, [...lines, kept].join('\n'))
  t.after(() => {
    onHost(`cat >${rc}`, kept)
    resetHost()
  })
  resetHost()
  await s.setupAdmin()
  startFiles("echo '欢迎使用本主机（登录时打印）'")
  const id = await addServer('fw-banner', user, host.password)
  // ufw lists its rules only while it is on; the console comes in on the
  // host's loopback, which ufw lets through.
  await s.api('POST', `/api/servers/${id}/firewall`, { ports: `22,7600,${host.port}`, proto: 'tcp', comment: 'e2e banner' })
  await s.api('POST', `/api/servers/${id}/firewall/start`, {})

  const openTab = (page, listed = '7600') => openUfwTab(page, id, listed)
  /** Clicks a button and answers the question's title and text, the box left open. */
  const ask = async (page, click) => {
    await click()
    const box = page.locator('.el-message-box')
    await box.waitFor()
    await settled(page)
    return { box, title: (await box.locator('.el-message-box__title').innerText()).trim(), text: await box.locator('.el-message-box__message').innerText() }
  }
  const close = (fw, port) => () =>
    fw
      .locator('[data-test=fw-rules] .el-table__body tr')
      .filter({ has: fw.page().locator('.mono', { hasText: new RegExp(`^${port}$`) }) })
      .getByRole('button', { name: '关闭' })
      .click()
  const ban = (fw, ip) => async () => {
    await fw.locator('input[data-test=fw-ban-ip]').fill(ip)
    await fw.getByRole('button', { name: '封禁', exact: true }).click()
  }
  const cancel = async (box) => {
    await box.getByRole('button', { name: '取消', exact: true }).click()
    await box.waitFor({ state: 'hidden' })
  }

  // A banner before the answer: the host's view is read all the same, both
  // where it sees the console arrive (its loopback's 22, through the relay)
  // and the ports it listens on (not the dialled one).
  await atBothSizes(s, {}, async ({ page }) => {
    const fw = await openTab(page)
    const daemon = await ask(page, close(fw, 22))
    assert.equal(daemon.title, '关闭端口', daemon.text)
    assert.ok(daemon.text.includes('主机看到本控制台的 SSH 连接经它自己的回环地址 127.0.0.1 从端口 22/tcp 进入'), daemon.text)
    await cancel(daemon.box)
    const dialled = await ask(page, close(fw, host.port))
    assert.ok(dialled.text.includes(`主机没有在本控制台拨号的端口 ${host.port}/tcp 上监听`), dialled.text)
    await cancel(dialled.box)
    const mine = await ask(page, ban(fw, '127.0.0.1'))
    assert.equal(mine.title, '封禁 IP', mine.text)
    assert.ok(mine.text.includes('主机看到本控制台正经它自己的回环地址从 127.0.0.1 连接它'), mine.text)
    await cancel(mine.box)
  })

  // The start files also drop the variable: every question says that the host's view is missing.
  startFiles("echo '欢迎使用本主机（登录时打印）'", 'unset SSH_CONNECTION')
  const unread = '无法读取主机看到的本控制台 SSH 连接（主机没有给出 $SSH_CONNECTION）'
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const fw = await openTab(page)
    const rule = await ask(page, close(fw, 7600))
    assert.equal(rule.title, '关闭端口')
    assert.ok(rule.text.startsWith(`关闭端口 7600/tcp？关闭后外部将无法再访问该端口。${unread}，无法确定这条规则是否放行主机 SSH 服务所用的端口`), rule.text)
    await shot('firewall-close-unread')
    await cancel(rule.box)
    const other = await ask(page, ban(fw, '198.51.100.31'))
    assert.equal(other.title, '封禁 IP')
    assert.ok(other.text.includes(`${unread}，无法确定 198.51.100.31 是否就是本控制台连接主机所用的地址`), other.text)
    await cancel(other.box)
  })
  assert.ok(onHost('ufw status').includes('7600/tcp'), 'a cancelled close closed the rule')
  assert.ok(!onHost('ufw status').includes('198.51.100.31'), 'a cancelled ban reached the host')

  // Off again, the start knows only the dialled port, which the host does
  // not listen on: it offers nothing, and says that the daemon's port is to be checked.
  await s.api('POST', `/api/servers/${id}/firewall/stop`, {})
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const fw = await openTab(page, null)
    const start = await ask(page, () => fw.getByRole('button', { name: '启动防火墙' }).click())
    assert.equal(start.title, '启动防火墙')
    assert.ok(start.text.startsWith(`${unread}，无法确定主机的 SSH 服务在哪个端口接收本控制台的连接`), start.text)
    assert.ok(start.text.includes(`主机没有在本控制台拨号的端口 ${host.port}/tcp 上监听`), start.text)
    assert.ok(start.text.includes('请确认主机 SSH 服务的端口已放行'), start.text)
    await start.box.getByRole('button', { name: '启动', exact: true }).waitFor()
    assert.equal(await start.box.getByRole('button', { name: /放行/ }).count(), 0)
    await shot('firewall-start-unread')
    await start.box.locator('.el-message-box__headerbtn').click()
    await start.box.waitFor({ state: 'hidden' })
  })
  assert.match(onHost('ufw status'), /Status: inactive/)
})

test("closing a rule or banning an address asks in words that the console goes with it only where its connection passes the firewall there; at 1440x900 and on a phone", needsHost, async (t) => {
  needOutsidePort()
  t.after(resetHost)
  resetHost()
  // Through the outside forward the host's sshd sees the console arrive on
  // 22 from the far end of its outside link; through the relay, on its
  // loopback's 22 from 127.0.0.1, which no firewall filters for its rules
  // (iptables bans go first in INPUT, ahead of the loopback too).
  const viaOutside = (await s.api('POST', '/api/servers', { ...hostServer('fw-lockout-outside', host.user, host.password), port: outside.port })).id
  const viaRelay = await addServer('fw-lockout-relay', host.user, host.password)
  const from = (await s.api('POST', `/api/servers/${viaOutside}/run-command`, { command: 'echo $SSH_CONNECTION' })).output.trim().split(' ')[0]
  assert.match(from, /^169\.254\./)
  // One rule each: the two dialled ports, one apart, would be merged into one range.
  for (const port of [host.port, outside.port, 22, 7500])
    await s.api('POST', `/api/servers/${viaRelay}/firewall`, { ports: String(port), proto: 'tcp', comment: 'e2e lockout' })
  const lockout = (how, port) => ({ title: '关闭 SSH 端口', starts: how, has: `本控制台和所有经端口 ${port} 的 SSH 会话都将被切断`, confirm: '仍然关闭' })
  const plain = (port, why) => ({ title: '关闭端口', starts: `关闭端口 ${port}/tcp？关闭后外部将无法再访问该端口。${why}`, confirm: '关闭' })
  const notListened = (port) => `主机没有在本控制台拨号的端口 ${port}/tcp 上监听，它不是这台主机的端口，关闭这条规则不会切断本控制台。`
  const views = [
    {
      id: viaOutside,
      closes: [
        [22, lockout('主机看到本控制台的 SSH 连接从端口 22/tcp 进入。', 22), 'firewall-close-own-port'],
        [outside.port, plain(outside.port, notListened(outside.port))],
        [7500, { ...plain(7500, ''), exact: true }],
      ],
      own: [from, `::ffff:${from}`],
      shot: 'firewall-ban-own-address',
    },
    {
      id: viaRelay,
      closes: [
        [22, { ...plain(22, '主机看到本控制台的 SSH 连接经它自己的回环地址 127.0.0.1 从端口 22/tcp 进入：'), has: '关闭这条规则不会切断这一段' }, 'firewall-close-relayed-daemon'],
        [host.port, plain(host.port, notListened(host.port))],
      ],
      own: ['127.0.0.1', '::ffff:127.0.0.1'],
    },
  ]
  const phone = await launchPhone({ session: s.browser.context })
  try {
    for (const [page, shot] of [
      [s.page, (name) => screenshot(s.page, name)],
      [phone.page, (name) => phone.screenshot(`${name}-phone`)],
    ]) {
      const box = page.locator('.el-message-box')
      const cancel = async () => {
        await box.getByRole('button', { name: '取消', exact: true }).click()
        await box.waitFor({ state: 'hidden' })
      }
      for (const view of views) {
        await page.goto(s.url(`/monitor/${view.id}?tab=firewall`))
        const fw = page.locator('.el-tabs__content .fw:visible')
        const rules = fw.locator('[data-test=fw-rules]')
        await rules.getByText('7500').waitFor({ timeout: SLOW })
        await loaded(fw.locator('[data-test=fw-bans]'))
        for (const [port, want, name] of view.closes) {
          const what = `server ${view.id}, rule ${port}`
          const row = rules.locator('.el-table__body tr').filter({ has: page.locator('.mono', { hasText: new RegExp(`^${port}$`) }) })
          await row.getByRole('button', { name: '关闭' }).click()
          await box.waitFor()
          const text = (await box.locator('.el-message-box__message').innerText()).trim()
          assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), want.title, `${what}: ${text}`)
          if (want.exact) assert.equal(text, want.starts, what)
          assert.ok(text.startsWith(want.starts), `${what}: ${text}`)
          if (want.has) assert.ok(text.includes(want.has), `${what}: ${text}`)
          await box.getByRole('button', { name: want.confirm, exact: true }).waitFor()
          if (name) {
            const b = await settledBox(box)
            assert.ok(b.x >= 0 && b.x + b.width <= page.viewportSize().width, `the question spans ${JSON.stringify(b)}`)
            await shot(name)
          }
          await cancel()
        }
        // The address the host sees the console come from, as typed either way.
        for (const ip of view.own) {
          await fw.locator('input[data-test=fw-ban-ip]').fill(ip)
          await fw.getByRole('button', { name: '封禁', exact: true }).click()
          await box.waitFor()
          assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), '封禁本控制台的地址', ip)
          const text = await box.locator('.el-message-box__message').innerText()
          assert.ok(text.includes(`主机看到本控制台正从 ${ip} 连接它（SSH 端口 22）`), text)
          assert.ok(text.includes('本控制台和所有从该地址连接的 SSH 会话都将被切断'), text)
          if (ip === view.own[0] && view.shot) await shot(view.shot)
          await cancel()
        }
      }
      assert.ok(hostChain().includes(`--dport ${host.port} `) && hostChain().includes('--dport 22 '), 'a cancelled close closed a rule')
      assert.ok(!hostChain().includes('127.0.0.1') && !hostChain().includes(from), 'a cancelled ban reached the host')
      const fw = page.locator('.el-tabs__content .fw:visible')
      await fw.locator('input[data-test=fw-ban-ip]').fill('198.51.100.31')
      await fw.getByRole('button', { name: '封禁', exact: true }).click()
      await box.waitFor()
      assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), '封禁 IP')
      await cancel()
    }
  } finally {
    await phone.close()
  }
})

test('ban and unban an address', needsHost, async (t) => {
  t.after(resetHost)
  const { page } = s
  const id = await addServer('fw-bans', host.user, host.password)
  await openFirewallTab(id)
  await bansTable().getByText('暂无封禁的 IP').waitFor({ timeout: SLOW })

  await tab().getByPlaceholder('IPv4 或 IPv6 地址').fill('198.51.100.23')
  await tab().getByRole('button', { name: '封禁', exact: true }).click()
  await answerBox('封禁', '198.51.100.23')
  await bansTable().getByText('198.51.100.23').waitFor({ timeout: SLOW })
  assert.ok(hostChain().includes('-A INPUT -s 198.51.100.23/32 -j DROP'))
  await tab().getByPlaceholder('IPv4 或 IPv6 地址').fill('2001:db8::23')
  await tab().getByRole('button', { name: '封禁', exact: true }).click()
  await answerBox('封禁')
  await bansTable().getByText('2001:db8::23').waitFor({ timeout: SLOW })
  assert.ok(hostChain('ip6tables').includes('-A INPUT -s 2001:db8::23/128 -j DROP'))
  await screenshot(page, 'firewall-bans')

  const row = bansTable().locator('.el-table__body tr', { hasText: '198.51.100.23' })
  await row.getByRole('button', { name: '解封' }).click()
  await answerBox('解封', '198.51.100.23')
  await waitMessage(page, '已解封 198.51.100.23')
  await bansTable().getByText('198.51.100.23').waitFor({ state: 'detached', timeout: SLOW })
  assert.ok(!hostChain().includes('198.51.100.23'))

  // An IPv4-mapped address is banned as the IPv4 address its packets carry,
  // and the page names that one.
  await tab().getByPlaceholder('IPv4 或 IPv6 地址').fill('::ffff:198.51.100.24')
  await tab().getByRole('button', { name: '封禁', exact: true }).click()
  await answerBox('封禁', '::ffff:198.51.100.24')
  assert.equal(await waitMessage(page, '已封禁 198.51.100.24'), '已封禁 198.51.100.24')
  await bansTable().getByText(/^198\.51\.100\.24$/).waitFor({ timeout: SLOW })
  assert.ok(hostChain().includes('-A INPUT -s 198.51.100.24/32 -j DROP'))
  assert.ok(!hostChain('ip6tables').includes('198.51.100.24'))

  // Lifted on the host behind the page: the release finds no ban and says
  // so, and the list drops the address.
  execFileSync(host.ctl, ['exec', '--', 'iptables', '-D', 'INPUT', '-s', '198.51.100.24', '-j', 'DROP'])
  await bansTable().locator('.el-table__body tr', { hasText: '198.51.100.24' }).getByRole('button', { name: '解封' }).click()
  await answerBox('解封', '198.51.100.24')
  const none = page.locator('.el-message--warning', { hasText: '未找到对 198.51.100.24 的封禁' })
  await none.waitFor({ timeout: SLOW })
  assert.equal(await page.locator('.el-message--success', { hasText: '已解封 198.51.100.24' }).count(), 0)
  await bansTable().getByText('198.51.100.24').waitFor({ state: 'detached', timeout: SLOW })
  await assertOnScreen(page, none, 'the release that found no ban')
  await screenshot(page, 'firewall-unban-none')

  // A typo is refused beside its field before anything is sent, until the next try.
  const refused = tab().locator('[data-test=fw-ban-refused]')
  for (const typo of ['10.0.0.0/8', '999.1.1.1']) {
    await tab().getByPlaceholder('IPv4 或 IPv6 地址').fill(typo)
    await tab().getByRole('button', { name: '封禁', exact: true }).click()
    assert.equal((await refused.innerText()).trim(), '请输入一个 IPv4 或 IPv6 地址（不带网段）', typo)
    assert.equal(await messageBox().isVisible(), false)
    assert.equal(await page.locator('.el-message--error').count(), 0)
  }
  await screenshot(page, 'firewall-ban-refused')
  await tab().getByPlaceholder('IPv4 或 IPv6 地址').fill('198.51.100.25')
  await tab().getByRole('button', { name: '封禁', exact: true }).click()
  await answerBox('取消', '198.51.100.25')
  assert.equal(await refused.count(), 0)
})

test('a login without root is told it lacks the rights; a host without a firewall tool offers the installer', needsHost, async () => {
  // The plain login's PATH has no sbin folder; ufw is found there all the same.
  const id = await addServer('fw-plain', host.plainUser, host.plainPassword)
  await openFirewallTab(id)
  const warning = tab().locator('[data-test=fw-no-rights]')
  await warning.waitFor({ timeout: SLOW })
  const text = await warning.innerText()
  assert.ok(text.includes(`登录用户 ${host.plainUser} 不是 root，无权查看或修改防火墙（ufw 需要 root 权限）`), text)
  assert.ok(text.includes('请以 root 登录该服务器'), text)
  assert.equal(await tab().getByRole('button', { name: '安装防火墙' }).count(), 0)
  await screenshot(s.page, 'firewall-no-rights')

  for (const light of [false, true]) {
    const phone = await launchPhone({ session: s.browser.context, light })
    try {
      await phone.page.goto(s.url(`/monitor/${id}`))
      await phone.page.locator('.el-tabs__item', { hasText: '防火墙' }).click()
      await phone.page.locator('.el-tabs__content [data-test=fw-no-rights]:visible').waitFor({ timeout: SLOW })
      const width = await pageWidth(phone.page)
      assert.ok(width <= 390, `page is ${width}px wide`)
      await phone.screenshot(`firewall-no-rights-phone-${light ? 'light' : 'dark'}`)
    } finally {
      await phone.close()
    }
  }

  // Every login of the test host finds a tool in sbin, so the answer of a
  // host without one is given to the page here.
  const route = `**/api/servers/${id}/firewall`
  await s.page.route(route, (r) =>
    r.fulfill({ status: 502, json: { error: '未检测到可用的防火墙（ufw / firewalld / iptables）' } }),
  )
  try {
    await tab().getByRole('button', { name: '刷新' }).click()
    await tab().getByText('这台主机上没有找到 ufw、firewalld 或 iptables').waitFor({ timeout: SLOW })
    await tab().getByRole('button', { name: '安装防火墙' }).waitFor()
    await screenshot(s.page, 'firewall-none')
  } finally {
    await s.page.unroute(route)
  }
})

test('the tab on a phone', needsHost, async (t) => {
  t.after(resetHost)
  const id = await addServer('fw-phone', host.user, host.password)
  await s.api('POST', `/api/servers/${id}/firewall`, { ports: '7300,7400-7410', proto: 'udp', comment: 'phone' })
  await s.api('POST', `/api/servers/${id}/monitor/ssh-login-logs/ban`, { ip: '203.0.113.99' })
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    await page.goto(s.url(`/monitor/${id}`))
    await page.locator('.el-tabs__item', { hasText: '防火墙' }).click()
    const fw = page.locator('.el-tabs__content .fw:visible')
    await fw.locator('[data-test=fw-rules]').getByText('7400-7410').waitFor({ timeout: SLOW })
    await fw.locator('[data-test=fw-bans]').getByText('203.0.113.99').waitFor()
    // Nothing wider than the screen.
    const width = await pageWidth(page)
    assert.ok(width <= 390, `page is ${width}px wide`)
    await phone.screenshot('firewall-phone')
    // A refusal beside its field, on the screen.
    await fw.getByPlaceholder('端口或范围').fill('99999')
    await fw.getByRole('button', { name: '放行', exact: true }).click()
    await assertOnScreen(page, fw.locator('[data-test=fw-ports-refused]', { hasText: '端口必须在 1-65535 之间' }), 'the port refusal')
    await fw.getByPlaceholder('IPv4 或 IPv6 地址').fill('999.1.1.1')
    await fw.getByRole('button', { name: '封禁', exact: true }).click()
    await assertOnScreen(page, fw.locator('[data-test=fw-ban-refused]'), 'the address refusal')
    await phone.screenshot('firewall-phone-refused')
    await fw.getByPlaceholder('端口或范围').fill('')
    await fw.getByRole('button', { name: '启动防火墙' }).click()
    const box = page.locator('.el-message-box')
    await box.waitFor()
    await settled(page)
    const boxWidth = await box.evaluate((el) => el.getBoundingClientRect().width)
    assert.ok(boxWidth <= 390, `the warning is ${boxWidth}px wide`)
    await phone.screenshot('firewall-phone-warning')
    // Closing the warning starts nothing.
    await box.locator('.el-message-box__headerbtn').click()
    await box.waitFor({ state: 'hidden' })
    assert.ok(!(await fw.locator('[data-test=fw-status]').innerText()).includes('已启用'))

    // A listed ban lifted on the host meanwhile: the release says it found none.
    execFileSync(host.ctl, ['exec', '--', 'iptables', '-D', 'INPUT', '-s', '203.0.113.99', '-j', 'DROP'])
    await fw.locator('[data-test=fw-bans] .el-table__body tr', { hasText: '203.0.113.99' }).getByRole('button', { name: '解封' }).click()
    await box.waitFor()
    await box.getByRole('button', { name: '解封', exact: true }).click()
    await box.waitFor({ state: 'hidden' })
    const none = page.locator('.el-message--warning', { hasText: '未找到对 203.0.113.99 的封禁' })
    await none.waitFor({ timeout: SLOW })
    await fw.locator('[data-test=fw-bans]').getByText('暂无封禁的 IP').waitFor({ timeout: SLOW })
    await assertOnScreen(page, none, 'the release that found no ban')
    await phone.screenshot('firewall-phone-unban-none')
  } finally {
    await phone.close()
  }
})

test("the firewall's state reads in Chinese, the tool's own word in its tooltip, at 1440x900 and on a phone", needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  const id = await addServer('fw-words', env.VARNOK_TEST_HOST_FW_UFW_USER, host.password)
  const header = (page) => page.locator('.el-tabs__content .fw:visible .fw-head')
  /** The state tag's text and tooltip, once the tool is known; the header shows no English state word. */
  async function readState(page) {
    const tag = header(page).locator('[data-test=fw-status]')
    await header(page).locator('[data-test=fw-backend]', { hasText: 'ufw' }).waitFor({ timeout: SLOW })
    const text = (await header(page).innerText()).replace('ufw', '')
    assert.doesNotMatch(text, /active|running/i, `the header reads: ${text}`)
    return { label: (await tag.innerText()).trim(), title: await tag.getAttribute('title') }
  }

  // Off after the reset: ufw says "inactive".
  await openFirewallTab(id)
  assert.deepEqual(await readState(s.page), { label: '未启用', title: 'ufw: inactive' })

  // Switched on (as the host would answer; switching the host's ufw on here
  // would touch the firewall other tests share).
  const route = `**/api/servers/${id}/firewall`
  const active = { backend: 'ufw', status: 'active', rules: [{ port: 22, proto: 'tcp', comment: 'SSH' }] }
  await s.page.route(route, (r) => r.fulfill({ json: active }))
  try {
    await tab().getByRole('button', { name: '刷新' }).click()
    await header(s.page).locator('[data-test=fw-status]', { hasText: '已启用' }).waitFor()
    assert.deepEqual(await readState(s.page), { label: '已启用', title: 'ufw: active' })
    await loaded(bansTable())
    await screenshot(s.page, 'firewall-state-words')
  } finally {
    await s.page.unroute(route)
  }

  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    await page.route(route, (r) => r.fulfill({ json: active }))
    await page.goto(s.url(`/monitor/${id}?tab=firewall`))
    assert.deepEqual(await readState(page), { label: '已启用', title: 'ufw: active' })
    await assertOnScreen(page, header(page).locator('[data-test=fw-status]'), 'the state tag')
    await phone.screenshot('firewall-state-words-phone')
  } finally {
    await phone.close()
  }
})

/**
 * How the texts of the open-ports area lie on the page: the empty table's
 * text (its line boxes, its box and the table's), and the port field's hint
 * (its width in the field's own font and the room the field gives it).
 */
function rulesTexts(fw) {
  return fw.evaluate((root) => {
    const empty = root.querySelector('[data-test=fw-rules] .el-table__empty-text')
    const range = document.createRange()
    range.selectNodeContents(empty)
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
    const input = root.querySelector('input[data-test=fw-ports], [data-test=fw-ports] input')
    const style = getComputedStyle(input)
    const ctx = document.createElement('canvas').getContext('2d')
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
    return {
      text: empty.innerText.trim(),
      lines,
      textHeight: empty.getBoundingClientRect().height,
      blockHeight: root.querySelector('[data-test=fw-rules] .el-table__empty-block').getBoundingClientRect().height,
      hint: input.placeholder,
      hintWidth: ctx.measureText(input.placeholder).width,
      room,
    }
  })
}

test('the empty rules text reads on one line and the port hint is whole, at 1440x900 and on a phone', needsHost, async (t) => {
  t.after(resetHost)
  resetHost()
  // After the reset: iptables lists no rule; ufw is off, so it lists none.
  const logins = [
    { name: 'fw-empty-ipt', user: host.user, text: '暂无放行的端口，可在上方添加' },
    { name: 'fw-empty-ufw', user: env.VARNOK_TEST_HOST_FW_UFW_USER, text: 'ufw 未启用时不列出规则，启动后可见' },
  ]
  for (const l of logins) l.id = await addServer(l.name, l.user, host.password)
  const phone = await launchPhone({ session: s.browser.context })
  try {
    for (const [where, page, shot] of [
      ['1440x900', s.page, (name) => screenshot(s.page, name)],
      ['phone', phone.page, (name) => phone.screenshot(name)],
    ]) {
      for (const l of logins) {
        await page.goto(s.url(`/monitor/${l.id}?tab=firewall`))
        const fw = page.locator('.el-tabs__content .fw:visible')
        await fw.locator('[data-test=fw-rules]').getByText(l.text).waitFor({ timeout: SLOW })
        await loaded(fw.locator('[data-test=fw-bans]'))
        await settled(page)
        const got = await rulesTexts(fw)
        const what = `${where}, ${l.name}`
        assert.equal(got.text, l.text, what)
        assert.equal(got.lines, 1, `${what}: the empty text takes ${got.lines} lines`)
        assert.ok(got.blockHeight <= 80, `${what}: the empty table is ${got.blockHeight}px high`)
        assert.equal(got.hint, '端口或范围，如 80, 443, 8000-8080', what)
        assert.ok(got.hintWidth <= got.room, `${what}: the hint needs ${got.hintWidth}px, the field gives ${got.room}px`)
        if (where === 'phone') {
          const width = await pageWidth(page)
          assert.ok(width <= 390, `${what}: page is ${width}px wide`)
          await assertOnScreen(page, fw.getByRole('button', { name: '放行', exact: true }), 'the open button')
        }
        await shot(`firewall-empty-rules-${l.name.slice(9)}${where === 'phone' ? '-phone' : ''}`)
      }
    }
  } finally {
    await phone.close()
  }
})
