// The disks tab of the monitor page on the managed test host, against a loop
// device the test makes (the host shows it as a disk; every tool acts on it
// for real): a partition created, formatted and mounted for good from the
// tab and seen in the host's fstab, then unmounted and deleted after the
// confirmations; the typed-name guard of a format; a format the disk is too
// small for, refused in one sentence with its ext4 left in place (at both
// sizes); a disk that holds a file
// system of its own says so (at both sizes) and is offered no new partition,
// and a disk too small for a whole GiB starts the dialog on all of its space;
// a size typed over what fits, for a new partition or a grow, refused beside
// its box with the largest that fits and nothing sent (at both sizes); the
// tab and its dialogs on a phone; a login without sudo sees why nothing can
// be done.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { countRequests, eventually, hostServer, lastMessage, pageWidth, refusesEach, renderedLines, screenshot, settled, SLOW, typeOver, useSuite } from './lib/harness.mjs'
import { atBothSizes, launchPhone } from './lib/phone.mjs'

const env = process.env
const host = env.VARNOK_TEST_HOST_CTL
  ? {
      ctl: env.VARNOK_TEST_HOST_CTL,
      port: Number(env.VARNOK_TEST_HOST_PORT),
      user: env.VARNOK_TEST_HOST_SUDO_USER,
      password: env.VARNOK_TEST_HOST_SUDO_PASSWORD,
      plainUser: env.VARNOK_TEST_HOST_PLAIN_USER,
      plainPassword: env.VARNOK_TEST_HOST_PLAIN_PASSWORD,
    }
  : null
const needsHost = { skip: host ? false : 'no test host (scripts/test-host)' }

const s = useSuite({ viewport: { width: 1440, height: 900 } })

// How long the tab may take to show what the host did: one probe may use its
// whole 20 s on a busy machine, and an operation probes before and after.

const ctl = (...args) => execFileSync(host.ctl, args).toString().trim()
/** A sparse loop device of the host, removed after the test. */
function addDisk(t, size) {
  const name = ctl('loop-add', size)
  t.after(() => ctl('loop-remove', name))
  return name
}
const hostFstab = () => ctl('exec', '--', 'cat', '/etc/fstab')

/** Adds a server for that login of the test host; answers its id. */
const addServer = async (name, user, password) => (await s.api('POST', '/api/servers', hostServer(name, user, password))).id

async function openDisksTab(page, id) {
  await page.goto(s.url(`/monitor/${id}`))
  await page.locator('.el-tabs__item', { hasText: '磁盘' }).click()
  return page.locator('.el-tabs__content [data-test=disks-tab]:visible')
}

// The row of one device (its own line, not those of the devices on it).
const row = (tab, name) => tab.locator(`[data-device="${name}"] > .dev-main`)
const dialog = (page) => page.locator('.el-dialog:visible')

async function confirmBox(page, button, expectText) {
  const box = page.locator('.el-message-box')
  await box.waitFor()
  const text = await box.locator('.el-message-box__message').innerText()
  assert.ok(text.includes(expectText), `"${text}" lacks "${expectText}"`)
  await box.getByRole('button', { name: button }).click()
  await box.waitFor({ state: 'hidden' })
}

test('create, format and mount a partition from the tab, then unmount and delete it', needsHost, async (t) => {
  const { page } = s
  await s.setupAdmin()
  const disk = addDisk(t, '2G')
  const part = `${disk}p1`
  const id = await addServer('disks', host.user, host.password)
  const tab = await openDisksTab(page, id)
  await row(tab, disk).waitFor({ timeout: SLOW })
  assert.ok((await row(tab, disk).innerText()).includes('未分配 2.00 GiB'))
  await screenshot(page, 'disks-empty-disk')

  // A format waits for the device's name to be typed.
  await row(tab, disk).locator('[data-test=act-format]').click()
  const fmt = dialog(page)
  await fmt.locator('[data-test=disk-warning]').getByText(`格式化将抹掉 ${disk}（2.00 GiB）上的全部数据`).waitFor()
  const submit = fmt.locator('[data-test=disk-submit]')
  assert.ok(await submit.isDisabled())
  await fmt.locator('[data-test=disk-confirm-name] input').fill(disk)
  assert.ok(await submit.isEnabled())
  await screenshot(page, 'disks-format-dialog')
  await fmt.getByRole('button', { name: '取消' }).click()
  await fmt.waitFor({ state: 'hidden' })

  // A 1 GB partition with ext4, mounted for good.
  const mp = `/mnt/e2e-${disk}`
  await row(tab, disk).locator('[data-test=act-create]').click()
  const create = dialog(page)
  assert.equal(await create.locator('[data-test=disk-size] input').inputValue(), '1')
  await create.locator('[data-test=disk-size] input').fill('1')
  await create.locator('[data-test=disk-fstype] .el-select').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: /^ext4$/ }).click()
  await create.locator('[data-test=disk-mount-point] input').fill(mp)
  await create.locator('[data-test=disk-persistent] .el-checkbox').click()
  await screenshot(page, 'disks-create-dialog')
  // The list read after the create is held back: meanwhile the tab says it is being read.
  let release
  const held = new Promise((resolve) => (release = resolve))
  await page.route(`**/api/servers/${id}/disks`, async (route) => route.continue(await held), { times: 1 })
  await create.locator('[data-test=disk-submit]').click()
  await create.waitFor({ state: 'hidden', timeout: SLOW })
  await tab.locator('[data-test=disks-rereading]', { hasText: `已在 ${disk} 上创建分区，正在重新读取它的分区表` }).waitFor()
  await screenshot(page, 'disks-rereading')
  release()
  // Success is told once the list shows the partition, not before.
  await page.locator('.el-message', { hasText: `已在 ${disk} 上创建分区 ${part}` }).waitFor({ timeout: SLOW })
  assert.equal(await row(tab, part).count(), 1)
  assert.equal(await tab.locator('[data-test=disks-rereading]').count(), 0)
  await row(tab, part).locator('[data-test=mount-point]', { hasText: mp }).waitFor({ timeout: SLOW })
  const partText = await row(tab, part).innerText()
  assert.ok(partText.includes('1.00 GiB') && partText.includes('ext4') && partText.includes('fstab'), partText)
  assert.ok(hostFstab().includes(`/dev/${part} ${mp} ext4 defaults 0 2`))
  await screenshot(page, 'disks-partition')

  await row(tab, part).locator('[data-test=act-unmount]').click()
  await confirmBox(page, '卸载', '/etc/fstab 中它的挂载行也会一并移除')
  await row(tab, part).locator('[data-test=mount-point]').waitFor({ state: 'detached', timeout: SLOW })
  assert.ok(!hostFstab().includes(part))

  await row(tab, part).locator('[data-test=act-delete]').click()
  await confirmBox(page, '删除', `删除分区 ${part}（1.00 GiB，ext4）后`)
  await row(tab, part).waitFor({ state: 'detached', timeout: SLOW }).catch(async (e) => {
    throw new Error(`${e.message}\nlast message: ${await lastMessage(page).catch(() => 'none')}`)
  })
  assert.ok((await row(tab, disk).innerText()).includes('未分配 2.00 GiB'))
})

/** The row of a disk that holds ext4 itself: it says so, and offers no space to partition. */
async function checkWholeDiskRow(tab, name) {
  const note = row(tab, name).locator('[data-test=whole-disk]')
  await note.waitFor({ timeout: SLOW })
  assert.equal((await note.innerText()).trim(), '整盘为 ext4 文件系统，无分区表')
  const text = await row(tab, name).innerText()
  assert.ok(!text.includes('未分配'), text)
  // A new table would overwrite it: only the deliberate ones (format, restore the table) are there.
  assert.equal(await row(tab, name).locator('[data-test=act-create]').count(), 0)
  await row(tab, name).locator('[data-test=act-table]').waitFor()
}

test('a disk with a file system of its own says so and is offered no partition; a small disk starts on all its space', needsHost, async (t) => {
  const { page } = s
  await s.setupAdmin()
  const whole = addDisk(t, '256M')
  ctl('exec', '--', 'mkfs.ext4', '-q', '-F', `/dev/${whole}`)
  const small = addDisk(t, '512M')
  const id = await addServer('disks-whole', host.user, host.password)
  const tab = await openDisksTab(page, id)
  await checkWholeDiskRow(tab, whole)
  // The empty disk beside it still reads its unallocated space.
  await row(tab, small).getByText(/^未分配 /).waitFor()
  await screenshot(page, 'disks-whole-disk-fs')

  const phone = await launchPhone({ session: s.browser.context })
  try {
    const phoneTab = await openDisksTab(phone.page, id)
    await checkWholeDiskRow(phoneTab, whole)
    const width = await pageWidth(phone.page)
    assert.ok(width <= 390, `page is ${width}px wide`)
    await phone.screenshot('disks-whole-disk-fs-phone')
  } finally {
    await phone.close()
  }

  // 512 MiB holds no whole GiB, which is what a size is rounded up to.
  await row(tab, small).locator('[data-test=act-create]').click()
  const create = dialog(page)
  const modes = create.locator('[data-test=disk-size-mode]')
  await modes.getByText('未分配空间装不下一个整 GiB 的分区（分区表另占少量空间），只能使用剩余全部空间').waitFor()
  assert.ok(await modes.locator('input[value=size]').isDisabled())
  assert.ok(await modes.locator('input[value=remaining]').isChecked())
  assert.equal(await create.locator('[data-test=disk-size]').count(), 0)
  await screenshot(page, 'disks-create-small')
  await create.getByRole('button', { name: '取消' }).click()
  await create.waitFor({ state: 'hidden' })
})

test('a format the disk cannot take is refused in one sentence and leaves it as it was', needsHost, async (t) => {
  await s.setupAdmin()
  const disk = addDisk(t, '256M')
  ctl('exec', '--', 'mkfs.ext4', '-q', '-F', `/dev/${disk}`)
  const fsType = () => ctl('exec', '--', 'blkid', '-p', '-o', 'value', '-s', 'TYPE', `/dev/${disk}`)
  const id = await addServer('disks-small', host.user, host.password)
  const sentence = `${disk} 只有 256 MiB，XFS 至少需要 300 MiB`
  for (const onPhone of [false, true]) {
    const phone = onPhone ? await launchPhone({ session: s.browser.context }) : null
    const page = phone ? phone.page : s.page
    try {
      const tab = await openDisksTab(page, id)
      await row(tab, disk).getByText('ext4', { exact: true }).waitFor({ timeout: SLOW })
      await row(tab, disk).locator('[data-test=act-format]').click()
      const fmt = dialog(page)
      await fmt.locator('[data-test=disk-fstype] .el-select').click()
      await page.locator('.el-select-dropdown__item:visible', { hasText: /^xfs$/ }).click()
      await fmt.locator('[data-test=disk-confirm-name] input').fill(disk)
      await fmt.locator('[data-test=disk-submit]').click()
      const refusal = page.locator('.el-message--error', { hasText: sentence })
      await refusal.waitFor({ timeout: SLOW })
      assert.equal((await refusal.innerText()).trim(), sentence)
      await settled(page)
      await (phone ? phone.screenshot('disks-format-too-small-phone') : screenshot(page, 'disks-format-too-small'))
      await refusal.locator('.el-message__closeBtn').click()
      await fmt.getByRole('button', { name: '取消' }).click()
      await fmt.waitFor({ state: 'hidden' })
      // Nothing was erased: the disk still holds its ext4, and the tab says so.
      assert.equal(fsType(), 'ext4')
      await row(tab, disk).getByText('ext4', { exact: true }).waitFor()
    } finally {
      await phone?.close()
    }
  }
})

/** Counts the page's requests that create or grow a partition. */
function countPartitionWrites(page) {
  return countRequests(page, (method, path) => method === 'POST' && /\/disks\/partitions(\/[^/]+\/resize)?$/.test(path))
}

/** The partition sizes of a disk on the host, in bytes, as the kernel has them. */
const partitionBytes = (disk) =>
  ctl('exec', '--', 'lsblk', '-bnro', 'NAME,SIZE,TYPE', `/dev/${disk}`)
    .split('\n')
    .map((l) => l.split(' '))
    .filter(([, , type]) => type === 'part')
    .map(([name, size]) => ({ name, size: Number(size) }))

test('a size over what fits is refused beside its box, naming the largest that fits, and nothing is sent; for a new partition and a grow, at 1440x900 and on a phone', needsHost, async (t) => {
  await s.setupAdmin()
  // 2.44 GiB: two whole GiB fit once the table has its room, 2.14 GB rounded up.
  const disk = addDisk(t, '2500M')
  const part = `${disk}p1`
  const id = await addServer('disks-sizes', host.user, host.password)
  // The phone first: the desktop's turn then makes the partition.
  await atBothSizes(s, { phoneFirst: true }, async ({ page, shot, onPhone }) => {
    const writes = countPartitionWrites(page)
    const tab = await openDisksTab(page, id)
    await row(tab, disk).locator('[data-test=act-create]').click()
    const create = dialog(page)
    const item = create.locator('[data-test=disk-size]')
    const input = item.locator('input')
    // One unit in the label, as the grow's has; what the host makes of the size typed below the box.
    assert.equal((await item.locator('.el-form-item__label').innerText()).trim(), '分区大小（GB，最多 2.14）')
    await item.locator('[data-test=disk-size-written]').getByText('主机会向上取整，实际分区约 1.07 GB').waitFor()
    // The note above reads each size whole on its line, on a phone too: no number ends a line whose next begins with its unit.
    const note = await renderedLines(create.locator('[data-test=disk-create-note]'))
    assert.ok(note.join('').includes('（约 2.62 GB）'), JSON.stringify(note))
    for (let i = 1; i < note.length; i++) {
      assert.ok(!(/[\d.]$/.test(note[i - 1]) && /^[A-Za-z]/.test(note[i])), `a size breaks across ${JSON.stringify(note)}`)
    }
    await shot('disks-create-size')
    // Refused at once, the 3 kept as typed, also once the box is left.
    const tooBig = '超出可用空间，最大可填 2.14 GB'
    await refusesEach(item, [
      { typed: '3', refusal: tooBig },
      { typed: '3', refusal: tooBig, leave: true },
    ])
    const submit = create.locator('[data-test=disk-submit]')
    assert.ok(await submit.isDisabled(), 'the create is offered while the size is refused')
    await input.press('Enter')
    await shot('disks-size-refused')
    await refusesEach(item, [
      { typed: '2.145', refusal: '最多 2 位小数' },
      { typed: '0', refusal: '分区大小须大于 0', leave: true },
    ])
    await settled(page)
    assert.equal(writes.n, 0, 'a refused size was sent')
    if (onPhone) {
      await create.getByRole('button', { name: '取消' }).click()
      await create.waitFor({ state: 'hidden' })
      return
    }

    // The largest that fits goes through: the host makes two whole GiB of it.
    await typeOver(input, '2.14')
    await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
    await item.locator('[data-test=disk-size-written]').getByText('实际分区约 2.14 GB').waitFor()
    await create.locator('[data-test=disk-fstype] .el-select').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: /^ext4$/ }).click()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/disks/partitions'))
    await submit.click()
    assert.equal((await sent).postDataJSON().size_gb, 2.14)
    await create.waitFor({ state: 'hidden', timeout: SLOW })
    await row(tab, part).getByText('ext4').waitFor({ timeout: SLOW })
    assert.deepEqual(partitionBytes(disk), [{ name: part, size: 2 * 2 ** 30 }])
  })

  // The grow: its total between the size now and the space behind it.
  await atBothSizes(s, { phoneFirst: true }, async ({ page, shot, onPhone }) => {
    const writes = countPartitionWrites(page)
    const tab = await openDisksTab(page, id)
    await row(tab, part).locator('[data-test=act-resize]').click({ timeout: SLOW })
    const grow = dialog(page)
    await grow.getByText('指定总大小').click()
    const item = grow.locator('[data-test=disk-total]')
    const input = item.locator('input')
    const label = (await item.locator('.el-form-item__label').innerText()).trim()
    const most = /最多 ([\d.]+)/.exec(label)[1]
    await refusesEach(item, [
      { typed: '9', refusal: `超出可扩容空间，最大可填 ${most} GB`, leave: true },
      // 2 GiB is 2.147 GB: the least that grows it is 2.15.
      { typed: '2', refusal: '须大于当前大小，最小可填 2.15 GB', leave: true },
    ])
    assert.ok(await grow.locator('[data-test=disk-submit]').isDisabled())
    await input.press('Enter')
    await shot('disks-grow-refused')
    await settled(page)
    assert.equal(writes.n, 0, 'a refused total was sent')
    if (onPhone) {
      await grow.getByRole('button', { name: '取消' }).click()
      await grow.waitFor({ state: 'hidden' })
      return
    }
    await typeOver(input, '2.3')
    await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
    await grow.locator('[data-test=disk-submit]').click()
    await grow.waitFor({ state: 'hidden', timeout: SLOW })
    await eventually(() => partitionBytes(disk)[0]?.size >= 2.3e9, 'the partition to grow to 2.3 GB', SLOW)
    assert.ok(partitionBytes(disk)[0].size < 2.3e9 + 2 ** 20, 'the partition grew past the total typed')
  })
})

test('the tab and its dialogs on a phone', needsHost, async (t) => {
  await s.setupAdmin()
  const disk = addDisk(t, '2G')
  const id = await addServer('disks-phone', host.user, host.password)
  await s.api('POST', `/api/servers/${id}/disks/partitions`, { disk, size_gb: 1, fstype: 'xfs' })
  const phone = await launchPhone({ session: s.browser.context })
  try {
    const page = phone.page
    const tab = await openDisksTab(page, id)
    await row(tab, `${disk}p1`).getByText('xfs').waitFor({ timeout: SLOW })
    const width = await pageWidth(page)
    assert.ok(width <= 390, `page is ${width}px wide`)
    await phone.screenshot('disks-phone')

    await row(tab, `${disk}p1`).locator('[data-test=act-format]').click()
    await settled(page)
    const box = await dialog(page).evaluate((el) => el.getBoundingClientRect())
    assert.ok(box.left >= 0 && box.right <= 390, `the dialog spans ${box.left}..${box.right}`)
    await phone.screenshot('disks-phone-format')
    await dialog(page).getByRole('button', { name: '取消' }).click()

    await row(tab, `${disk}p1`).locator('[data-test=act-delete]').click()
    const confirm = page.locator('.el-message-box')
    await confirm.waitFor()
    await settled(page)
    const cw = await confirm.evaluate((el) => el.getBoundingClientRect().width)
    assert.ok(cw <= 390, `the confirmation is ${cw}px wide`)
    await phone.screenshot('disks-phone-delete')
    await confirm.getByRole('button', { name: '取消' }).click()
    await confirm.waitFor({ state: 'hidden' })

    // What is left after the 1 GiB partition holds no whole GiB more; in both themes.
    for (const theme of ['dark', 'light']) {
      if (theme === 'light') {
        await page.evaluate(() => localStorage.setItem('theme', 'light'))
        await openDisksTab(page, id)
        await row(tab, `${disk}p1`).getByText('xfs').waitFor({ timeout: SLOW })
      }
      await row(tab, disk).locator('[data-test=act-create]').click()
      await dialog(page).getByText('未分配空间装不下一个整 GiB 的分区').waitFor()
      await phone.screenshot(`disks-phone-create-${theme}`)
      await dialog(page).getByRole('button', { name: '取消' }).click()
      await dialog(page).waitFor({ state: 'hidden' })
    }
  } finally {
    await phone.close()
  }
})

test('a login without sudo only looks', needsHost, async (t) => {
  await s.setupAdmin()
  const disk = addDisk(t, '1G')
  const id = await addServer('disks-plain', host.plainUser, host.plainPassword)
  const tab = await openDisksTab(s.page, id)
  await tab.locator('[data-test=disks-no-sudo]').getByText('没有免密 sudo').waitFor({ timeout: SLOW })
  await row(tab, disk).waitFor()
  assert.equal(await row(tab, disk).locator('button').count(), 0)
  await screenshot(s.page, 'disks-no-sudo')
})
