// The Docker tab of the monitor page on the managed test host's real daemon:
// a container created from the form runs, its status in Chinese and its row
// whole on the screen; its sh shell opens in a tab of its own and runs a
// command, a bash shell says the image has none and gives way to a second sh,
// each tab labelled apart; then it is stopped and removed (its name typed
// back); the tab, a container's row and the create form on a phone; what
// the answer to a mirror change says the host was left with, at both sizes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { assertOnScreen, chosenTabShown, eventually, hostServer, loaded, pageWidth, screenshot, settled, SLOW, useSuite, waitForScreen, withoutWebGL } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

const env = process.env
const host = env.VARNOK_TEST_HOST_DOCKER_USER
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      user: env.VARNOK_TEST_HOST_DOCKER_USER,
      password: env.VARNOK_TEST_HOST_DOCKER_PASSWORD,
      image: env.VARNOK_TEST_HOST_DOCKER_IMAGE,
      sock: env.VARNOK_TEST_HOST_DOCKER_SOCK,
      pullImage: env.VARNOK_TEST_HOST_DOCKER_PULL_IMAGE,
    }
  : null
const needsHost = { skip: host ? false : 'no Docker on the test host (scripts/test-host)' }

const s = useSuite({ viewport: { width: 1440, height: 900 } })

/** What the host's own docker client says, as root inside the host. */
const hostDocker = (...args) =>
  execFileSync(host.ctl, ['exec', '--', 'docker', '-H', `unix://${host.sock}`, ...args], { stdio: ['ignore', 'pipe', 'pipe'] }).toString()

/** Adds a server for the host's Docker login; answers its id. */
const addServer = async (name) => (await s.api('POST', '/api/servers', hostServer(name, host.user, host.password))).id

async function openDockerTab(page, id) {
  await page.goto(s.url(`/monitor/${id}`))
  await page.locator('.el-tabs__item', { hasText: 'Docker' }).first().click()
  const tab = page.locator('[data-test=docker-tab]')
  await tab.locator('[data-test=docker-version]').waitFor({ timeout: SLOW })
  return tab
}

const containerRow = (tab, name) => tab.locator('[data-test=docker-containers] .el-table__body-wrapper tr', { hasText: name })

async function chooseMore(page, row, item) {
  await row.locator('[data-test=docker-more]').click()
  await page.locator('.el-dropdown-menu:visible').getByText(item, { exact: true }).click()
}

test('create a container from the form, run a command in its shell, stop and remove it', needsHost, async (t) => {
  const { page } = s
  const name = `e2e-web-${process.pid}`
  t.after(() => {
    try {
      hostDocker('rm', '-f', name)
    } catch {
      // already gone
    }
  })
  await withoutWebGL(page)
  await s.setupAdmin()
  const id = await addServer('docker-host')
  const tab = await openDockerTab(page, id)
  assert.equal((await tab.locator('[data-test=docker-daemon]').innerText()).trim(), '运行中')

  await tab.locator('[data-test=docker-create-open]').click()
  const dialog = page.locator('.el-dialog[data-test=docker-create]')
  await dialog.waitFor()
  // A mistake is named beside its field before anything is sent.
  await dialog.locator('[data-test=dc-image]').fill('not an image')
  await dialog.locator('[data-test=dc-submit]').click()
  await dialog.getByText('请输入有效的镜像名').waitFor()

  await dialog.locator('[data-test=dc-image]').fill(host.image)
  await dialog.locator('[data-test=dc-name]').fill(name)
  await dialog.getByRole('button', { name: '添加端口' }).click()
  const port = dialog.locator('[data-test=dc-port-0]')
  await port.locator('input').nth(0).fill('127.0.0.1')
  await port.locator('input').nth(1).fill('18081')
  await port.locator('input').nth(2).fill('80')
  await dialog.locator('[data-test=dc-envs]').fill('GREETING=hello from e2e')
  await dialog.getByRole('button', { name: '添加挂载' }).click()
  const volume = dialog.locator('[data-test=dc-volume-0]')
  await volume.locator('input').nth(0).fill('/tmp')
  await volume.locator('input').nth(1).fill('/hosttmp')
  await volume.getByText('只读').click()
  await screenshot(page, 'docker-create')
  await dialog.locator('[data-test=dc-submit]').click()
  await dialog.waitFor({ state: 'hidden', timeout: SLOW })

  const row = containerRow(tab, name)
  await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
  // Docker's status line in Chinese, its own words in the tooltip.
  const status = row.locator('[data-test=docker-status]')
  assert.match(await status.innerText(), /^已运行/)
  assert.match(await status.getAttribute('title'), /^Up /)
  await loaded(tab.locator('[data-test=docker-containers]'))
  for (const field of ['docker-state', 'docker-status', 'docker-created', 'docker-stop', 'docker-more']) {
    await assertOnScreen(page, row.locator(`[data-test=${field}]`), `the container row's ${field}`)
  }
  assert.match(hostDocker('inspect', '--format', '{{json .Config.Env}}', name), /GREETING=hello from e2e/)
  assert.equal(hostDocker('inspect', '--format', '{{range .Mounts}}{{.Destination}}={{.RW}}{{end}}', name).trim(), '/hosttmp=false')
  await screenshot(page, 'docker-containers')

  await chooseMore(page, row, '终端（sh）')
  // A shell tab by its whole label, "终端 · " and the label given.
  const shellTab = (label) =>
    page.locator('[data-test=docker-shell-tab]', { hasText: new RegExp(`^终端 · ${label.replace(/[()]/g, '\\$&')}$`) })
  await shellTab(`${name} · sh`).waitFor()
  await tab.locator('[data-test=container-shell]:visible[data-state=open]').waitFor({ timeout: SLOW })
  await page.keyboard.type('echo ok-$((6*7))\n')
  await waitForScreen(page, 'ok-42')
  await page.keyboard.type('stty size\n')
  await waitForScreen(page, /^\d+ \d+\s*$/m)
  await screenshot(page, 'docker-shell')

  // The image has no bash: the tab says so in Chinese and offers sh.
  await tab.locator('.el-tabs__item', { hasText: '容器' }).click()
  await chooseMore(page, row, '终端（bash）')
  await shellTab(`${name} · bash`).waitFor()
  const banner = tab.locator('[data-test=container-shell]:visible[data-state=no-shell] [data-test=shell-banner]')
  await banner.getByText('这个容器里没有 bash').waitFor({ timeout: SLOW })
  await screenshot(page, 'docker-shell-no-bash')
  await banner.locator('[data-test=shell-use-sh]').click()
  await shellTab(`${name} · sh (2)`).waitFor()
  await tab.locator('[data-test=container-shell]:visible[data-state=open]').waitFor({ timeout: SLOW })
  assert.deepEqual(
    (await tab.locator('[data-test=docker-shell-tab]').allInnerTexts()).map((l) => l.trim()),
    [`终端 · ${name} · sh`, `终端 · ${name} · sh (2)`],
  )
  await page.keyboard.type('echo second-$((6*7))\n')
  await waitForScreen(page, 'second-42')

  // Closing the tabs ends the shells on the host.
  for (const label of [`${name} · sh (2)`, `${name} · sh`]) {
    await tab.locator('.el-tabs__item', { has: shellTab(label) }).locator('.is-icon-close').click()
    await shellTab(label).waitFor({ state: 'detached' })
  }

  await tab.locator('.el-tabs__item', { hasText: '容器' }).click()
  await row.locator('[data-test=docker-stop]').click()
  await row.locator('[data-test=docker-state]', { hasText: '已停止' }).waitFor({ timeout: SLOW })

  await chooseMore(page, row, '删除')
  const box = page.locator('.el-message-box')
  await box.waitFor()
  assert.ok((await box.innerText()).includes(name))
  await box.locator('input').fill('wrong name')
  await box.getByRole('button', { name: '删除', exact: true }).click()
  await box.getByText('名称不一致').waitFor()
  await box.locator('input').fill(name)
  await box.getByRole('button', { name: '删除', exact: true }).click()
  await row.waitFor({ state: 'detached', timeout: SLOW })
  assert.doesNotMatch(hostDocker('ps', '-a', '--format', '{{.Names}}'), new RegExp(`^${name}$`, 'm'))
})

test('pull an image with its progress shown, then find it in the list', needsHost, async (t) => {
  const { page } = s
  t.after(() => {
    try {
      hostDocker('rmi', host.pullImage)
    } catch {
      // not pulled
    }
  })
  const id = await addServer('docker-pull')
  const tab = await openDockerTab(page, id)
  await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
  await tab.locator('[data-test=docker-pull-ref]').fill(host.pullImage)
  await tab.locator('[data-test=docker-pull]').click()
  const progress = tab.locator('[data-test=docker-pull-progress]')
  await progress.locator('[data-test=docker-pull-outcome]', { hasText: `已拉取 ${host.pullImage}` }).waitFor({ timeout: 60000 })
  assert.match(await progress.innerText(), /Pull complete/)
  const repository = host.pullImage.slice(0, host.pullImage.lastIndexOf(':'))
  await tab.locator('[data-test=docker-images]').getByText(repository).waitFor()
  await screenshot(page, 'docker-pull')
})

test('the tab, a container and the create form on a phone', needsHost, async (t) => {
  const name = `e2e-phone-${process.pid}`
  t.after(() => {
    try {
      hostDocker('rm', '-f', name)
    } catch {
      // already gone
    }
  })
  const id = await addServer('docker-phone')
  await s.api('POST', `/api/servers/${id}/docker/containers`, { name, image: host.image, ports: [], envs: [], volumes: [], restart: '' })
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    const tab = await openDockerTab(page, id)
    const row = containerRow(tab, name)
    await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await loaded(tab.locator('[data-test=docker-containers]'))
    const width = await pageWidth(page)
    assert.ok(width <= 390, `page is ${width}px wide`)
    for (const field of ['docker-state', 'docker-status', 'docker-stop', 'docker-more']) {
      await assertOnScreen(page, row.locator(`[data-test=${field}]`), `the container row's ${field}`)
    }
    await assertOnScreen(page, row.getByText(name, { exact: true }), "the container's name")
    await screenshot(page, 'docker-phone')

    await tab.locator('[data-test=docker-create-open]').click()
    const dialog = page.locator('.el-dialog[data-test=docker-create]')
    await dialog.waitFor()
    await dialog.getByRole('button', { name: '添加端口' }).click()
    await dialog.getByRole('button', { name: '添加挂载' }).click()
    await settled(page)
    const box = await dialog.evaluate((el) => el.getBoundingClientRect())
    assert.ok(box.left >= 0 && box.right <= 390, `the dialog spans ${box.left}..${box.right}`)
    await screenshot(page, 'docker-phone-create')
    await dialog.getByRole('button', { name: '取消' }).click()

    await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
    await tab.locator('[data-test=docker-images]').getByText(host.image.split(':')[0]).waitFor({ timeout: SLOW })
    await screenshot(page, 'docker-phone-images')
  } finally {
    await phone.close()
  }
})

// ---- the list keeps itself fresh, times read locally, a shell ends with its container ----

/** Puts the page in a zone away from UTC, so that a time left in UTC shows. */
async function inZone(page, timezoneId) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId })
}

/** A UTC time as the console sends it ("2024-03-05 09:00:00 +0000 UTC" or "2024-03-05T09:00:00Z") as it reads at +08:00. */
function atPlus8(listed) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)(?:\.\d+)?(?: \+0000| UTC|Z|\+00:00)+$/.exec(listed)
  assert.ok(m, `a Docker time: ${listed}`)
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) + 8 * 3600 * 1000)
  return d.toISOString().slice(0, 19).replace('T', ' ')
}

/** Counts the page's readings of the container list. */
function countListings(page) {
  const seen = { n: 0 }
  page.on('request', (r) => {
    if (r.method() === 'GET' && /\/docker\/containers$/.test(new URL(r.url()).pathname)) seen.n++
  })
  return seen
}

/**
 * Notes in the page whether the container list ever showed a loading mask or
 * a spinning refresh button from now on.
 */
async function watchSpinners(page) {
  await page.evaluate(() => {
    window.__dockerSpun = false
    const check = () => {
      const panel = document.querySelector('[data-test=docker-tab] .dk-panel')
      if (!panel) return
      const mask = panel.querySelector('.el-loading-mask')
      if ((mask && mask.getClientRects().length > 0 && getComputedStyle(mask).display !== 'none') || panel.querySelector('.dk-bar-end .is-loading'))
        window.__dockerSpun = true
    }
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true })
  })
}

/**
 * Opens the shell of the container in row, sees it answer, stops the
 * container from the host and waits, typing nothing, for the tab to say its
 * shell ended; answers the banner.
 */
async function shellSeesItsContainerStop(page, tab, row, name) {
  await chooseMore(page, row, '终端（sh）')
  await tab.locator('[data-test=container-shell]:visible[data-state=open]').waitFor({ timeout: SLOW })
  await page.keyboard.type('echo up-$((6*7))\n')
  await waitForScreen(page, 'up-42')
  hostDocker('stop', '-t', '5', name)
  const banner = tab.locator('[data-test=container-shell]:visible[data-state=ended] [data-test=shell-banner]')
  await banner.getByText('容器终端已结束').waitFor({ timeout: SLOW })
  return banner
}

const runOnHost = (name) => hostDocker('run', '-d', '--name', name, host.image).toString().trim()
const removeOnHost = (...names) => {
  for (const n of names) {
    try {
      hostDocker('rm', '-f', n)
    } catch {
      // already gone
    }
  }
}

test('the list reads itself again while shown, its times move on and read locally; a stopped container ends its shell tab', needsHost, async (t) => {
  const { page } = s
  const first = `e2e-fresh-${process.pid}`
  const second = `e2e-late-${process.pid}`
  t.after(() => removeOnHost(first, second))
  await withoutWebGL(page)
  await inZone(page, 'Asia/Shanghai')
  await s.setupAdmin().catch(() => {}) // set up by an earlier test of this file, or here
  const id = await addServer('docker-fresh')
  runOnHost(first)
  const listings = countListings(page)
  const tab = await openDockerTab(page, id)
  const row = containerRow(tab, first)
  await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
  await loaded(tab.locator('[data-test=docker-containers]'))

  // Created: the browser's local time, Docker's own text in the tooltip.
  const created = row.locator('[data-test=docker-created]')
  const listed = await created.getAttribute('title')
  assert.equal((await created.innerText()).trim(), atPlus8(listed))

  // The status line moves on between readings: watched over one reading's span.
  const status = row.locator('[data-test=docker-status]')
  let base = { n: listings.n, text: await status.innerText() }
  await eventually(async () => {
    const now = { n: listings.n, text: await status.innerText() }
    if (now.n !== base.n) {
      base = now
      return false
    }
    return now.text !== base.text && now.text
  }, 'the status line to move on without a new reading', SLOW)
  assert.match(await status.innerText(), /^已运行 \d+ 秒$/)

  // A container started on the host shows up unasked, with no spinner flashing.
  await watchSpinners(page)
  runOnHost(second)
  await containerRow(tab, second).locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
  assert.equal(await page.evaluate(() => window.__dockerSpun), false, 'a refresh showed a spinner')
  await screenshot(page, 'docker-fresh')

  // The shell tab learns of its container's stop without a key typed.
  await shellSeesItsContainerStop(page, tab, row, first)
  await screenshot(page, 'docker-shell-ended')

  // Back in the list, the stop has come in by itself.
  await tab.locator('.el-tabs__item', { hasText: '容器' }).click()
  await row.locator('[data-test=docker-state]', { hasText: '已停止' }).waitFor({ timeout: SLOW })

  // Images list their creation in local time too.
  await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
  const image = tab.locator('[data-test=docker-images] .el-table__body-wrapper tr', { hasText: host.image.split(':')[0] }).first()
  const imageCreated = image.locator('[data-test=docker-image-created]')
  await imageCreated.waitFor({ timeout: SLOW })
  assert.equal((await imageCreated.innerText()).trim(), atPlus8(await imageCreated.getAttribute('title')))
})

test('on a phone: the Docker tab stays across a reload, the list fills itself, a shell ends with its container', needsHost, async (t) => {
  const first = `e2e-phone-fresh-${process.pid}`
  const second = `e2e-phone-late-${process.pid}`
  t.after(() => removeOnHost(first, second))
  const id = await addServer('docker-phone-fresh')
  runOnHost(first)
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    await withoutWebGL(page)
    await inZone(page, 'Asia/Shanghai')
    const tab = await openDockerTab(page, id)
    await page.waitForURL((u) => u.searchParams.get('tab') === 'docker')
    await page.reload()
    await tab.locator('[data-test=docker-version]').waitFor({ timeout: SLOW })
    // The chosen tab, at the strip's end, is brought into the phone's view.
    await chosenTabShown(page, 'Docker')
    const row = containerRow(tab, first)
    await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })

    runOnHost(second)
    await containerRow(tab, second).locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await loaded(tab.locator('[data-test=docker-containers]'))
    await assertOnScreen(page, row.locator('[data-test=docker-status]'), "the container's status")
    await phone.screenshot('docker-phone-fresh')

    const banner = await shellSeesItsContainerStop(page, tab, row, first)
    await assertOnScreen(page, banner.getByRole('button', { name: '重新打开' }), 'the reopen button')
    await phone.screenshot('docker-phone-shell-ended')
  } finally {
    await phone.close()
  }
})

// ---- what a mirror change says it left on the host ----

// The host's answers to a save are played by the page's own requests being
// answered here: a real restart would stop the other tests' containers. The
// server's side of these answers (the look at the daemon after a restart
// that reported an error) is tested against the real daemon by the
// integration tests; here the page shows each answer as it came, and the
// list is read again from the real host.
const restartNote = '重启 Docker 时报告了错误（重启命令 60 秒内未结束），但 Docker 正在运行，且已载入新的加速地址'
const restored =
  '保存加速配置失败: Docker 未能以新配置启动: Job for docker.service failed because the control process exited with error code.' +
  '；已恢复原配置并重新启动 Docker'

async function saveMirrorsAnswered(page, tab, answer) {
  await page.route('**/docker/mirrors', (route) =>
    route.request().method() === 'PUT'
      ? route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) })
      : route.continue(),
  )
  try {
    const text = tab.locator('textarea[data-test=docker-mirrors]:visible')
    const save = tab.locator('[data-test=docker-mirrors-save]:visible')
    await eventually(async () => {
      await text.fill('https://mirror.example.com')
      return save.isEnabled()
    }, 'the save button takes the typed mirror')
    await save.click()
    const box = page.locator('.el-message-box')
    await box.waitFor({ timeout: SLOW })
    await box.getByRole('button', { name: '保存并重启', exact: true }).click()
    await box.waitFor({ state: 'hidden' })
  } finally {
    await page.unrouteAll({ behavior: 'wait' })
  }
}

test('a mirror change says what the host was left with', needsHost, async () => {
  await s.setupAdmin().catch(() => {}) // set up by an earlier test of this file, or here
  const id = await addServer('docker-mirrors')
  for (const onPhone of [false, true]) {
    const phone = onPhone ? await launchPhone({ session: s.browser.context }) : null
    const page = phone ? phone.page : s.page
    const shot = (name) => (phone ? phone.screenshot(`${name}-phone`) : screenshot(page, name))
    try {
      const tab = await openDockerTab(page, id)
      const read = page.waitForResponse((r) => r.url().includes('/docker/mirrors') && r.request().method() === 'GET', {
        timeout: SLOW,
      })
      await tab.locator('.el-tabs__item', { hasText: '镜像加速' }).click()
      await read

      // The restart reported an error, yet Docker took the new mirrors: a
      // warning that stays, not a plain success.
      await saveMirrorsAnswered(page, tab, { status: 200, body: { ok: true, note: restartNote } })
      const warning = page.locator('.el-message--warning', { hasText: restartNote })
      await assertOnScreen(page, warning, 'the note')
      assert.equal(await page.locator('.el-message--success').count(), 0, 'a plain success was shown as well')
      await shot('docker-mirrors-note')
      await warning.locator('.el-message__closeBtn').click()
      await warning.waitFor({ state: 'detached' })

      // Docker did not come back: the previous file is on the host again.
      await saveMirrorsAnswered(page, tab, { status: 502, body: { error: restored } })
      const error = page.locator('.el-message--error', { hasText: '已恢复原配置并重新启动 Docker' })
      await assertOnScreen(page, error, 'the failure')
      assert.equal((await error.innerText()).trim(), restored)
      await shot('docker-mirrors-restored')
      await error.locator('.el-message__closeBtn').click()
      await error.waitFor({ state: 'detached' })
      if (phone) assert.ok((await pageWidth(page)) <= 390, 'the page is wider than the phone')
    } finally {
      await phone?.close()
    }
  }
})
