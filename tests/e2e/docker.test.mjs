// The Docker tab of the monitor page on the managed test host's real daemon:
// a container created from the form runs, its status in Chinese and its row
// whole on the screen; its sh shell opens in a tab of its own and runs a
// command, a bash shell says the image has none and gives way to a second sh,
// each tab labelled apart; then it is stopped and removed (its name typed
// back); the tab, a container's row and the create form on a phone; a port
// or retry count out of range refused beside its box as it is typed, and an
// image that exists nowhere told in Chinese first, at both sizes; a long
// image name and a dated tag broken only between their parts, whole, in
// both lists; what the answer to a mirror change says the host was left
// with, and the state the page then reads from the host, at both sizes; a
// login the daemon refuses, told why and offered nothing; a stop that asks first, and a shell
// tab whose container was deleted, that says so at once and never offers to
// reopen; a shell tab whose container stopped, that says so and offers to
// reopen only once the container runs again (found out by the tab itself,
// the list not shown), while one whose container still
// runs offers it at once; a refused pull name cleared by the next try; the
// logs box that says its range and asks for the whole count it shows, and
// closes on Esc without asking to drop what was typed.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import {
  assertBrokenOnlyBetweenParts,
  assertOnScreen,
  chosenTabShown,
  countRequests,
  eventually,
  hostServer,
  linesAskedAsShown,
  loaded,
  pageWidth,
  refusedBeside,
  screenshot,
  settled,
  SLOW,
  typeOver,
  useSuite,
  waitForScreen,
  withoutWebGL,
} from './lib/harness.mjs'
import { atBothSizes, launchPhone } from './lib/phone.mjs'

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
      plainUser: env.VARNOK_TEST_HOST_PLAIN_USER,
      plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD,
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
  // The image whole, on one line: the row has room for it.
  const image = row.locator('[data-test=docker-image]')
  assert.equal((await image.innerText()).trim(), host.image)
  assert.equal(await image.evaluate((e) => e.getClientRects().length), 1, 'the image breaks across lines')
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
  // The shell started at the pane's size, not at the 80 columns of a terminal never sized.
  await page.keyboard.type('echo size-$(stty size | tr " " x)\n')
  const size = await waitForScreen(page, /size-(\d+)x(\d+)/)
  assert.ok(Number(size[2]) > 80 && Number(size[1]) !== 24, `the shell is ${size[2]}x${size[1]}`)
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
  const asked = page.locator('.el-message-box')
  await asked.getByText(`停止容器“${name}”`).waitFor()
  await asked.getByRole('button', { name: '停止', exact: true }).click()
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
  await s.setupAdmin()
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
  await s.setupAdmin()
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

    // A host without containers (played by the page's reading answered here,
    // the host's list being shared): the empty list's text in even lines,
    // “创建容器” whole on one of them.
    await page.route('**/docker/containers', (route) =>
      route.request().method() === 'GET' ? route.fulfill({ json: { containers: null } }) : route.continue(),
    )
    const emptyTab = await openDockerTab(page, id)
    const empty = emptyTab.locator('[data-test=docker-empty]')
    await empty.waitFor()
    await settled(page)
    assert.equal(await empty.locator('.dk-nowrap').evaluate((e) => e.getClientRects().length), 1, '“创建容器” breaks across lines')
    const lines = await empty.evaluate((e) => {
      const style = getComputedStyle(e)
      return { lines: e.getBoundingClientRect().height / parseFloat(style.lineHeight), ratio: parseFloat(style.lineHeight) / parseFloat(style.fontSize) }
    })
    assert.ok(lines.lines < 2.5 && lines.ratio < 2, `the empty text stands in ${JSON.stringify(lines)}`)
    await screenshot(page, 'docker-phone-empty')
    await page.unrouteAll({ behavior: 'wait' })
  } finally {
    await phone.close()
  }
})

/** Whether the name's cell shows it whole: nothing spills out or is cut off. */
const withinCell = (locator) =>
  locator.evaluate((el) => {
    const cell = el.closest('.cell') ?? el.parentElement
    return cell.scrollWidth <= cell.clientWidth && el.getBoundingClientRect().right <= cell.getBoundingClientRect().right + 0.5
  })

test("a long image name and a dated tag break only between their parts and are shown whole, in the containers and the images; at 1440x900 and on a phone", needsHost, async (t) => {
  // A registry's host name longer than the image column, and a tag of a
  // release with a date: each used to break inside a word.
  const repository = `registry.internal.example:5000/varnok-test/a-rather-long-repository-name-${process.pid}`
  const tag = 'release-2026.12.18'
  const image = `${repository}:${tag}`
  const name = `e2e-long-image-${process.pid}`
  t.after(() => {
    removeOnHost(name)
    try {
      hostDocker('rmi', image)
    } catch {
      // not tagged
    }
  })
  hostDocker('tag', host.image, image)
  hostDocker('run', '-d', '--name', name, image)
  await s.setupAdmin()
  const id = await addServer('docker-long-image')
  await atBothSizes(s, {}, async ({ page, onPhone, shot }) => {
    const tab = await openDockerTab(page, id)
    const row = containerRow(tab, name)
    await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await loaded(tab.locator('[data-test=docker-containers]'))
    await settled(page)
    const inList = row.locator('[data-test=docker-image]')
    const lines = await assertBrokenOnlyBetweenParts(inList, image, 'the image in the container list')
    assert.ok(lines.length > 1, `the name did not need to wrap: ${JSON.stringify(lines)}`)
    assert.ok(await withinCell(inList), 'the image spills out of its cell')
    await shot('docker-long-image')

    await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
    const imageRow = tab.locator('[data-test=docker-images] .el-table__body-wrapper tr', { hasText: repository }).first()
    await imageRow.waitFor({ timeout: SLOW })
    await loaded(tab.locator('[data-test=docker-images]'))
    await settled(page)
    // On a phone the row is stacked: the repository with its tag.
    const repo = imageRow.locator('[data-test=docker-image-repository]')
    await assertBrokenOnlyBetweenParts(repo, onPhone ? image : repository, 'the repository')
    assert.ok(await withinCell(repo), 'the repository is cut off')
    if (!onPhone) {
      const tagLines = await assertBrokenOnlyBetweenParts(imageRow.locator('[data-test=docker-image-tag]'), tag, 'the tag')
      assert.deepEqual(tagLines, [tag], 'the tag breaks though its column has room')
    }
    await assertOnScreen(page, imageRow.getByRole('button', { name: '删除' }), "the image's remove button")
    if (onPhone) await assertOnScreen(page, imageRow.locator('[data-test=docker-image-created]'), "the image's age")
    await shot('docker-long-image-images')
  })
})

// ---- the create form: numbers refused as typed, a missing image told first ----

/** Counts the page's requests to create a container. */
function countCreates(page) {
  return countRequests(page, (method, path) => method === 'POST' && /\/docker\/containers$/.test(path))
}

test('the create form refuses a port or retry count beside its box as typed, and says first in Chinese that an image exists nowhere; at 1440x900 and on a phone', needsHost, async () => {
  await s.setupAdmin()
  const id = await addServer('docker-create-refusals')
  const registry = host.pullImage.split('/')[0]
  const absent = `${registry}/varnok-test/absent-${process.pid}:1`
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const creates = countCreates(page)
    const tab = await openDockerTab(page, id)
    await tab.locator('[data-test=docker-create-open]').click()
    const dialog = page.locator('.el-dialog[data-test=docker-create]')
    await dialog.waitFor()
    await dialog.locator('[data-test=dc-image]').fill(absent)
    await dialog.getByRole('button', { name: '添加端口' }).click()
    const row = dialog.locator('[data-test=dc-port-0]')
    const hostPort = row.locator('[data-test=dc-host-port]')
    const refused = row.locator('[data-test=dc-port-refused]')

    const containerPort = row.locator('[data-test=dc-container-port]')

    // A container port still to be typed waits; a host port over the range
    // is refused as it is typed, and kept as typed once left.
    await typeOver(hostPort, '18082')
    await hostPort.press('Tab')
    assert.equal(await refused.count(), 0, 'an empty box was refused before a send was tried')
    await typeOver(hostPort, '70000')
    await refused.getByText('主机端口：不能大于 65535').waitFor()
    await hostPort.press('Tab')
    assert.equal(await hostPort.inputValue(), '70000')
    await dialog.locator('[data-test=dc-submit]').click()
    await shot('docker-create-port-refused')
    // Once a send was tried, the empty one is refused too.
    await typeOver(hostPort, '18082')
    await refused.getByText('容器端口：请输入 1-65535 之间的整数').waitFor()
    await typeOver(containerPort, '80')
    await refused.waitFor({ state: 'detached' })

    await dialog.locator('[data-test=dc-restart]').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: 'on-failure' }).click()
    const retries = dialog.locator('.el-form-item', { has: page.locator('[data-test=dc-retries]') })
    await typeOver(retries.locator('input'), '100000')
    await refusedBeside(retries, '不能大于 99999（可填 0-99999 之间的整数）')
    await dialog.locator('[data-test=dc-submit]').click()
    await settled(page)
    assert.equal(creates.n, 0, 'a refused number was sent')
    await typeOver(retries.locator('input'), '3')
    await retries.locator('.el-form-item__error').waitFor({ state: 'detached' })

    // The image is on neither the host nor its registry: that first, the daemon's words under 详情.
    await dialog.locator('[data-test=dc-submit]').click()
    const failure = dialog.locator('[data-test=dc-server-error]')
    await failure.waitFor({ timeout: SLOW })
    assert.equal(creates.n, 1)
    assert.equal((await failure.locator('.el-alert__title').innerText()).trim(), `本地和镜像仓库中都没有找到镜像 ${absent}，容器未创建`)
    const words = failure.locator('[data-test=outcome-detail] pre')
    assert.equal(await words.isVisible(), false, "the daemon's words are shown before they are asked for")
    await failure.getByText('详情', { exact: true }).click()
    await words.waitFor()
    assert.match(await words.innerText(), new RegExp(`Unable to find image '${absent.replace(/[.]/g, '\\.')}' locally`))
    await failure.scrollIntoViewIfNeeded()
    await assertOnScreen(page, failure, 'the failure')
    await shot('docker-create-image-missing')
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'hidden' })
  })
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
  return countRequests(page, (method, path) => method === 'GET' && /\/docker\/containers$/.test(path))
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

/** Opens the sh shell of the container in row and sees it answer: "<word>-42". */
async function openAnsweringShell(page, tab, row, word) {
  await chooseMore(page, row, '终端（sh）')
  await tab.locator('[data-test=container-shell]:visible[data-state=open]').waitFor({ timeout: SLOW })
  await page.keyboard.type(`echo ${word}-$((6*7))\n`)
  await waitForScreen(page, `${word}-42`)
}

/**
 * Opens the shell of the container in row, sees it answer, stops the
 * container from the host and waits, typing nothing, for the tab to say that
 * the container stopped, with nothing but 关闭 from the first word on (a new
 * shell could only fail); answers the banner.
 */
async function shellSeesItsContainerStop(page, tab, row, name) {
  await openAnsweringShell(page, tab, row, 'up')
  await recordShellBanners(page)
  hostDocker('stop', '-t', '5', name)
  const banner = tab.locator('[data-test=container-shell]:visible[data-state=stopped] [data-test=shell-banner]')
  await banner.getByText(`容器“${name}”已停止，终端已结束。`).waitFor({ timeout: SLOW })
  assert.equal(await banner.getByRole('button', { name: '重新打开' }).count(), 0, 'a stopped container is offered a new shell')
  await saidAtOnce(page, `容器“${name}”已停止，终端已结束。 关闭`)
  await assertOnScreen(page, banner.getByRole('button', { name: '关闭' }), 'the close button')
  return banner
}

/**
 * In the open shell of a container that keeps running, types exit and waits
 * for the tab to offer a new shell at once; answers the banner.
 */
async function shellExitsWhileItsContainerRuns(page, tab) {
  await recordShellBanners(page)
  await page.keyboard.type('exit\n')
  const banner = tab.locator('[data-test=container-shell]:visible[data-state=ended] [data-test=shell-banner]')
  await banner.getByText('容器终端已结束').waitFor({ timeout: SLOW })
  await saidAtOnce(page, '容器终端已结束 重新打开 关闭')
  await assertOnScreen(page, banner.getByRole('button', { name: '重新打开' }), 'the reopen button')
  return banner
}

/**
 * With the tab of a stopped container's shell in front (so the container
 * list is not shown, and not read), starts the container on the host and
 * waits, typing nothing, for the tab to offer a new shell; opens it and sees
 * it answer.
 */
async function shellSeesItsContainerStartAgain(page, tab, name, shot) {
  await tab.locator('[data-test=container-shell]:visible[data-state=stopped]').waitFor()
  hostDocker('start', name)
  const ended = tab.locator('[data-test=container-shell]:visible[data-state=ended] [data-test=shell-banner]')
  await ended.getByRole('button', { name: '重新打开' }).waitFor({ timeout: SLOW })
  assert.equal((await ended.locator('.text').innerText()).trim(), '容器终端已结束')
  await assertOnScreen(page, ended.getByRole('button', { name: '重新打开' }), 'the reopen button')
  await settled(page)
  await shot()
  await ended.getByRole('button', { name: '重新打开' }).click()
  await tab.locator('[data-test=container-shell]:visible[data-state=open]').waitFor({ timeout: SLOW })
  await page.keyboard.type('echo again-$((6*7))\n')
  await waitForScreen(page, 'again-42')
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

test('the list reads itself again while shown, its times move on and read locally; a stopped container ends its shell tab, which offers a new shell once it runs again', needsHost, async (t) => {
  const { page } = s
  const first = `e2e-fresh-${process.pid}`
  const second = `e2e-late-${process.pid}`
  t.after(() => removeOnHost(first, second))
  await withoutWebGL(page)
  await inZone(page, 'Asia/Shanghai')
  await s.setupAdmin()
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

  // The shell tab learns of its container's stop without a key typed, and offers no new shell.
  await shellSeesItsContainerStop(page, tab, row, first)
  await screenshot(page, 'docker-shell-stopped')

  // Back in the list, the stop has come in by itself.
  await tab.locator('.el-tabs__item', { hasText: '容器' }).click()
  await row.locator('[data-test=docker-state]', { hasText: '已停止' }).waitFor({ timeout: SLOW })

  // Started again on the host while its tab is in front: the tab finds out by
  // itself and offers a new shell, which works.
  await chooseTab(tab, `终端 · ${first}`)
  await shellSeesItsContainerStartAgain(page, tab, first, () => screenshot(page, 'docker-shell-started-again'))
  // A shell left while the container runs offers one at once.
  await shellExitsWhileItsContainerRuns(page, tab)
  await screenshot(page, 'docker-shell-ended')
  // The list shows it running too.
  await chooseTab(tab, '容器')
  await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })

  // Images list their creation in local time too.
  await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
  const image = tab.locator('[data-test=docker-images] .el-table__body-wrapper tr', { hasText: host.image.split(':')[0] }).first()
  const imageCreated = image.locator('[data-test=docker-image-created]')
  await imageCreated.waitFor({ timeout: SLOW })
  assert.equal((await imageCreated.innerText()).trim(), atPlus8(await imageCreated.getAttribute('title')))
})

test('on a phone: the Docker tab stays across a reload, the list fills itself, a shell ends with its container and is offered again once it runs', needsHost, async (t) => {
  await s.setupAdmin()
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

    await shellSeesItsContainerStop(page, tab, row, first)
    await phone.screenshot('docker-phone-shell-stopped')
    await shellSeesItsContainerStartAgain(page, tab, first, () => phone.screenshot('docker-phone-shell-started-again'))

    // A shell left while its container runs offers a new one.
    await chooseTab(tab, '容器')
    await openAnsweringShell(page, tab, containerRow(tab, second), 'second')
    await shellExitsWhileItsContainerRuns(page, tab)
    await phone.screenshot('docker-phone-shell-ended')
  } finally {
    await phone.close()
  }
})

// ---- what a mirror change says it left on the host ----

// The host's answers to a save are played by the page's own requests being
// answered here: a real restart would stop the other tests' containers. The
// server's side of these answers (the look at the daemon after a restart
// that reported an error, the daemon's words cut to the lines that say why)
// is tested against the real daemon by the integration tests; here the page
// shows each answer as it came, and reads the host's state again after it.
const restartNote = '重启 Docker 时报告了错误，但 Docker 正在运行，且已载入新的加速地址'
const restartWords = 'Job for docker.service failed because the control process exited with error code.'
const whyWords =
  'unable to configure the Docker daemon with file /etc/docker/daemon.json: the following directives are specified both as a flag and in the configuration file: registry-mirrors: (from flag: [https://flag.varnok.test], from file: [https://mirror.example.com])'
const notStarted = 'Docker 未能以新配置启动；已恢复原配置，但 Docker 仍未能启动，现在没有在运行'

/**
 * Saves a mirror with the PUT answered by `answer`; the page's readings of
 * the mirrors and the daemon after it are answered by `hostAfter` when given
 * ({ daemon, mirrors }), else by the host. Waits until the page has read both.
 */
async function saveMirrorsAnswered(page, tab, answer, hostAfter = null) {
  let put = false
  await page.route('**/docker/mirrors', async (route) => {
    const method = route.request().method()
    if (method === 'PUT') {
      put = true
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) })
    }
    if (!put || !hostAfter) return route.continue()
    const real = await route.fetch()
    return route.fulfill({ response: real, json: { ...(await real.json()), mirrors: hostAfter.mirrors } })
  })
  await page.route('**/docker/daemon', (route) =>
    put && hostAfter && route.request().method() === 'GET' ? route.fulfill({ json: { status: hostAfter.daemon } }) : route.continue(),
  )
  try {
    const text = tab.locator('textarea[data-test=docker-mirrors]:visible')
    const save = tab.locator('[data-test=docker-mirrors-save]:visible')
    await eventually(async () => {
      await text.fill('https://mirror.example.com')
      return save.isEnabled()
    }, 'the save button takes the typed mirror')
    const readAfter = (part) =>
      page.waitForResponse((r) => put && r.url().includes(`/docker/${part}`) && r.request().method() === 'GET', { timeout: SLOW })
    const reread = Promise.all([readAfter('mirrors'), readAfter('daemon')])
    await save.click()
    const box = page.locator('.el-message-box')
    await box.waitFor({ timeout: SLOW })
    await box.getByRole('button', { name: '保存并重启', exact: true }).click()
    await box.waitFor({ state: 'hidden' })
    await reread
  } finally {
    await page.unrouteAll({ behavior: 'wait' })
  }
}

/** The message of an outcome: its sentence first, the host's words folded under 详情 until opened. */
async function outcomeShown(page, kind, outcome, detail) {
  const message = page.locator(`.el-message--${kind}`, { has: page.locator('[data-test=outcome-text]', { hasText: outcome }) })
  await assertOnScreen(page, message, `the ${kind}`)
  assert.equal((await message.locator('[data-test=outcome-text]').innerText()).trim(), outcome)
  const words = message.locator('[data-test=outcome-detail] pre')
  assert.equal(await words.isVisible(), false, 'the words are shown before they are asked for')
  await message.getByText('详情', { exact: true }).click()
  await words.waitFor()
  assert.equal((await words.innerText()).trim(), detail)
  return message
}

test('a mirror change says first what the host was left with, the daemon\'s words behind 详情, and the page then shows the host as it is', needsHost, async () => {
  await s.setupAdmin()
  const id = await addServer('docker-mirrors')
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const tab = await openDockerTab(page, id)
    const read = page.waitForResponse((r) => r.url().includes('/docker/mirrors') && r.request().method() === 'GET', {
      timeout: SLOW,
    })
    await tab.locator('.el-tabs__item', { hasText: '镜像加速' }).click()
    await read
    const text = tab.locator('textarea[data-test=docker-mirrors]:visible')
    const hostMirrors = await text.inputValue()

    // The restart reported an error, yet Docker took the new mirrors: a
    // warning that stays, not a plain success; the host is read again.
    await saveMirrorsAnswered(page, tab, { status: 200, body: { ok: true, note: restartNote, detail: restartWords } })
    const warning = await outcomeShown(page, 'warning', restartNote, restartWords)
    assert.equal(await page.locator('.el-message--success').count(), 0, 'a plain success was shown as well')
    await shot('docker-mirrors-note')
    await warning.locator('.el-message__closeBtn').click()
    await warning.waitFor({ state: 'detached' })
    assert.equal(await text.inputValue(), hostMirrors)

    // Docker did not start again, on the new file or on the old one: the
    // outcome first, in one sentence; the daemon's words once, behind 详情;
    // the header and the box as the host is now.
    const detail = `${restartWords}\n${whyWords}`
    await saveMirrorsAnswered(
      page,
      tab,
      { status: 502, body: { error: `保存加速配置失败: ${notStarted}。Docker 的输出：\n${detail}`, outcome: notStarted, detail } },
      { daemon: 'stopped', mirrors: [] },
    )
    const failure = await outcomeShown(page, 'error', notStarted, detail)
    await tab.locator('[data-test=docker-daemon]', { hasText: '已停止' }).waitFor()
    await tab.getByRole('button', { name: '启动服务' }).waitFor()
    assert.equal(await text.inputValue(), '', 'the box holds the refused mirror')
    await shot('docker-mirrors-not-started')
    await failure.locator('.el-message__closeBtn').click()
    await failure.waitFor({ state: 'detached' })
  })
})

// ---- a login the daemon refuses ----

test('a login outside the docker group is told why in Chinese and offered nothing that would be refused; at 1440x900 and on a phone', needsHost, async () => {
  await s.setupAdmin()
  const id = (await s.api('POST', '/api/servers', hostServer('docker-plain', host.plainUser, host.plainPassword))).id
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const tab = await openDockerTab(page, id)
    const refusal = tab.locator('[data-test=docker-no-rights]')
    await refusal.waitFor({ timeout: SLOW })
    const said = await refusal.innerText()
    assert.match(said, /权限不足/)
    assert.match(said, new RegExp(`登录用户 ${host.plainUser} 无权使用 Docker`))
    assert.match(said, /不是 root，也不在 docker 组中/)
    assert.match(said, new RegExp(`usermod -aG docker ${host.plainUser}`))
    assert.doesNotMatch(said, /permission denied|Process exited/)
    await assertOnScreen(page, refusal, 'the refusal')
    await settled(page)
    // Nothing that the daemon would refuse: no lists, no forms, no service buttons.
    for (const absent of ['[data-test=docker-containers]', '[data-test=docker-create-open]', '.dk-tabs']) {
      assert.equal(await tab.locator(absent).count(), 0, `${absent} is offered`)
    }
    for (const button of ['启动服务', '重启服务', '停止服务']) {
      assert.equal(await tab.getByRole('button', { name: button }).count(), 0, `${button} is offered`)
    }
    assert.equal(await tab.getByText('还没有容器').count(), 0)
    await shot('docker-no-rights')
  })
})

// ---- a stop that asks first; a shell tab whose container is gone ----

/**
 * Chooses the Docker tab's sub-tab `label`; on a phone its strip may have
 * scrolled it out of sight, and it is scrolled to it first, as a user would
 * with the strip's arrows.
 */
async function chooseTab(tab, label) {
  const item = tab.locator('.el-tabs__item', { hasText: label }).first()
  await eventually(async () => {
    const where = await item.evaluate((e) => {
      const c = e.getBoundingClientRect()
      const strip = e.closest('.el-tabs__nav-scroll').getBoundingClientRect()
      return c.left < strip.left - 1 ? 'prev' : c.right > strip.right + 1 ? 'next' : ''
    })
    // The strip may still be moving (a tab closed), its arrows already gone.
    const arrow = tab.locator(`.dk-tabs > .el-tabs__header .el-tabs__nav-${where || 'none'}`)
    if (where && (await arrow.count())) await arrow.click()
    return !where
  }, `the tab ${label} in its strip`)
  await item.click()
}

/**
 * Notes in the page every text the open shell tab's banner shows from now on,
 * with its buttons, so that what showed for a moment is not missed.
 */
async function recordShellBanners(page) {
  await page.evaluate(() => {
    window.__shellBanners = []
    const note = () => {
      for (const b of document.querySelectorAll('[data-test=container-shell] [data-test=shell-banner]')) {
        if (!b.getClientRects().length) continue
        const seen = b.innerText.replace(/\s+/g, ' ').trim()
        if (window.__shellBanners.at(-1) !== seen) window.__shellBanners.push(seen)
      }
    }
    window.__shellBannerWatch?.disconnect()
    window.__shellBannerWatch = new MutationObserver(note)
    window.__shellBannerWatch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
  })
}

/** What the shell tab said since recordShellBanners: `said` (its text and buttons) at once, and nothing before it. */
async function saidAtOnce(page, said) {
  const banners = await page.evaluate(() => window.__shellBanners)
  assert.deepEqual(banners, [said], `the tab showed ${JSON.stringify(banners)}`)
}

/** A deleted container is told at once, and nothing is offered but 关闭. */
const saidGoneAtOnce = (page, name) => saidAtOnce(page, `容器“${name}”已被删除，终端已结束。 关闭`)

/** Counts the page's requests to stop a container. */
function countStops(page) {
  return countRequests(page, (method, path) => method === 'POST' && /\/docker\/containers\/[0-9a-f]+\/stop$/.test(path))
}

test('停止 asks first, naming the container; a shell tab whose container was deleted says it is gone; at 1440x900 and on a phone', needsHost, async (t) => {
  await s.setupAdmin()
  const names = []
  t.after(() => removeOnHost(...names))
  const id = await addServer('docker-gone')
  await atBothSizes(s, {}, async ({ page, onPhone, shot }) => {
    const tag = onPhone ? 'phone' : 'desktop'
    const here = `e2e-gone-${tag}-${process.pid}`
    const there = `e2e-gone-host-${tag}-${process.pid}`
    names.push(here, there)
    runOnHost(here)
    runOnHost(there)
    await withoutWebGL(page)
    const stops = countStops(page)
    const tab = await openDockerTab(page, id)
    const list = () => chooseTab(tab, '容器')
    const row = containerRow(tab, here)
    await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await openAnsweringShell(page, tab, row, 'here')
    await list()

    // The stop asks, naming the container; 取消 sends nothing.
    await row.locator('[data-test=docker-stop]').click()
    const box = page.locator('.el-message-box')
    await box.waitFor()
    assert.match(await box.innerText(), new RegExp(`停止容器“${here}”`))
    await shot('docker-stop-asks')
    await box.getByRole('button', { name: '取消', exact: true }).click()
    await box.waitFor({ state: 'hidden' })
    await settled(page)
    assert.equal(stops.n, 0, 'the stop was sent although it was cancelled')
    assert.equal((await row.locator('[data-test=docker-state]').innerText()).trim(), '运行中')
    await row.locator('[data-test=docker-stop]').click()
    await box.waitFor()
    await box.getByRole('button', { name: '停止', exact: true }).click()
    await row.locator('[data-test=docker-state]', { hasText: '已停止' }).waitFor({ timeout: SLOW })
    assert.equal(stops.n, 1)

    // Deleted from the page: its shell tab stays, and says at once that the container is gone.
    await recordShellBanners(page)
    await chooseMore(page, row, '删除')
    const prompt = page.locator('.el-message-box')
    await prompt.locator('input').fill(here)
    await prompt.getByRole('button', { name: '删除', exact: true }).click()
    await row.waitFor({ state: 'detached', timeout: SLOW })
    await chooseTab(tab, `终端 · ${here}`)
    const gone = tab.locator('[data-test=container-shell]:visible[data-state=gone] [data-test=shell-banner]')
    await gone.getByText(`容器“${here}”已被删除，终端已结束。`).waitFor({ timeout: SLOW })
    assert.equal(await gone.getByRole('button', { name: '重新打开' }).count(), 0, 'a gone container is offered again')
    await saidGoneAtOnce(page, here)
    await assertOnScreen(page, gone.getByRole('button', { name: '关闭' }), 'the close button')
    await shot('docker-shell-gone')
    await gone.getByRole('button', { name: '关闭' }).click()

    // Deleted on the host while its shell is shown: the same.
    await list()
    const other = containerRow(tab, there)
    await other.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await openAnsweringShell(page, tab, other, 'there')
    await recordShellBanners(page)
    hostDocker('rm', '-f', there)
    await tab
      .locator('[data-test=container-shell]:visible[data-state=gone] [data-test=shell-banner]')
      .getByText(`容器“${there}”已被删除，终端已结束。`)
      .waitFor({ timeout: SLOW })
    await saidGoneAtOnce(page, there)
    await shot('docker-shell-gone-on-host')
  })
})

// ---- a pull name refused before anything is sent ----

test('a refused pull name is told beside the field and cleared by the next try; at 1440x900 and on a phone', needsHost, async (t) => {
  t.after(() => {
    try {
      hostDocker('rmi', host.pullImage)
    } catch {
      // not pulled
    }
  })
  await s.setupAdmin()
  const id = await addServer('docker-pull-refused')
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const tab = await openDockerTab(page, id)
    await tab.locator('.el-tabs__item', { hasText: '镜像' }).first().click()
    const field = tab.locator('[data-test=docker-pull-ref]')
    await field.fill('')
    await tab.locator('[data-test=docker-pull]').click()
    const refused = tab.locator('[data-test=docker-pull-refused]')
    await refused.getByText('请输入有效的镜像名').waitFor()
    await assertOnScreen(page, refused, 'the refusal')
    await settled(page)
    assert.equal(await page.locator('.el-message--error:not([data-e2e-linger])').count(), 0, 'the refusal stays as a message too')
    await shot('docker-pull-refused')

    await field.fill(host.pullImage)
    await tab.locator('[data-test=docker-pull]').click()
    await refused.waitFor({ state: 'detached' })
    await tab.locator('[data-test=docker-pull-outcome]', { hasText: `已拉取 ${host.pullImage}` }).waitFor({ timeout: 60000 })
    await settled(page)
    assert.equal(await refused.count(), 0)
    assert.equal(await page.locator('.el-message--error:not([data-e2e-linger])').count(), 0)
    await shot('docker-pull-after-refused')
  })
})

test('the logs box says its range and asks for the nearest whole count it shows, and Esc closes the viewer without a question; at 1440x900 and on a phone', needsHost, async (t) => {
  const name = `e2e-logs-${process.pid}`
  t.after(() => removeOnHost(name))
  await s.setupAdmin()
  const id = await addServer('docker-logs')
  runOnHost(name)
  await atBothSizes(s, {}, async ({ page, shot }) => {
    const tab = await openDockerTab(page, id)
    const row = containerRow(tab, name)
    await row.locator('[data-test=docker-state]', { hasText: '运行中' }).waitFor({ timeout: SLOW })
    await chooseMore(page, row, '查看日志')
    const dialog = page.locator('.el-dialog[data-test=docker-logs]')
    await dialog.waitFor()
    await loaded(dialog)
    await assertOnScreen(page, dialog.getByText('行（1-10000）', { exact: true }), 'the range beside the box')
    const input = dialog.locator('[data-test=logs-tail] input')
    assert.equal(await input.inputValue(), '200')
    await linesAskedAsShown(page, dialog, input, [
      ['20000', '10000'],
      ['0', '1'],
      ['2.5', '3'],
      ['', '200'],
      ['40', '40'],
    ])
    await settled(page)
    await shot('docker-logs-range')
    // The count only said how much to show: Esc closes the viewer without
    // asking whether to drop what was typed.
    await input.focus()
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    await settled(page)
    assert.equal(await page.locator('.el-message-box:visible').count(), 0, 'closing the viewer asked a question')
  })
})
