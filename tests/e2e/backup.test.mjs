// Backup in the browser: the exported file restores the same inventory after
// it was deleted (overwrite import), a second merge import does not double
// it, the browser's own preferences come back from the file, and a refused
// file or import shows the reason.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { needsPeer, peer, screenshot, SLOW, useSuite } from './lib/harness.mjs'

const s = useSuite()
let tmp
before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'varnok-e2e-backup-'))
})
after(async () => {
  if (tmp) await rm(tmp, { recursive: true, force: true })
})

/** The inventory as a comparable picture: names and settings, never ids. */
async function inventory() {
  const [{ groups }, { servers }, { proxies }] = await Promise.all([s.api('GET', '/api/groups'), s.api('GET', '/api/servers'), s.api('GET', '/api/proxies')])
  const gname = new Map(groups.map((g) => [g.id, g.name]))
  const pname = new Map(proxies.map((p) => [p.id, p.name]))
  const byName = (a, b) => a.name.localeCompare(b.name)
  return {
    groups: groups.map((g) => g.name).sort(),
    servers: servers
      .map((x) => ({ name: x.name, host: x.host, port: x.port, username: x.username, auth_type: x.auth_type, group: gname.get(x.group_id) ?? '', proxy: pname.get(x.proxy_id) ?? '' }))
      .sort(byName),
    proxies: proxies.map(({ name, type, host, port, username }) => ({ name, type, host, port, username })).sort(byName),
    ids: servers.map((x) => x.id).sort(),
  }
}

const dialog = () => s.page.locator('.el-dialog').filter({ hasText: '备份与恢复' })
const sidebar = () => s.page.locator('aside.sidebar')

async function openBackup() {
  await s.page.locator('[data-test=open-backup]').click()
  await dialog().waitFor()
}

async function chooseFile(name, content) {
  const file = path.join(tmp, name)
  await writeFile(file, content)
  await dialog().locator('input[data-test=backup-file]').setInputFiles(file)
}

let exported
let before_

test('export writes a file with the inventory and this browser’s preferences', async () => {
  const { page } = s
  await s.setupAdmin()
  const g1 = await s.api('POST', '/api/groups', { name: '生产' })
  await s.api('POST', '/api/groups', { name: '空分组' })
  const host = peer?.host ?? '127.0.0.1'
  const p1 = await s.api('POST', '/api/proxies', {
    name: 'socks-lo',
    type: 'socks',
    host: '127.0.0.1',
    port: peer?.socksPort ?? 1080,
    username: peer?.socksUser ?? 'u',
    password: peer?.socksPassword ?? 'p',
  })
  await s.api('POST', '/api/servers', {
    name: 'web-1',
    group_id: g1.id,
    proxy_id: p1.id,
    host,
    port: peer?.port ?? 22,
    username: peer?.user ?? 'root',
    auth_type: 'password',
    password: peer?.password ?? 'pw',
  })
  await s.api('POST', '/api/servers', { name: 'db-1', host: '127.0.0.9', port: 2200, username: 'postgres', auth_type: 'key', key: '-----BEGIN OPENSSH PRIVATE KEY-----\nnot-a-real-key\n-----END OPENSSH PRIVATE KEY-----\n' })
  before_ = await inventory()

  await page.goto(s.url('/workspace'))
  await page.evaluate(() => localStorage.setItem('terminal_prefs', JSON.stringify({ fontSize: 19, theme: 'default-dark' })))
  await page.reload()
  await sidebar().locator('[data-test=server]').nth(1).waitFor()
  await openBackup()
  await screenshot(page, 'backup-dialog')
  const [download] = await Promise.all([page.waitForEvent('download'), dialog().locator('[data-test=backup-export]').click()])
  assert.match(download.suggestedFilename(), /^varnok-backup-\d{8}-\d{6}\.json$/)
  const file = path.join(tmp, download.suggestedFilename())
  await download.saveAs(file)
  exported = await readFile(file, 'utf8')
  const doc = JSON.parse(exported)
  assert.equal(doc.version, 1)
  assert.equal(doc.browser_prefs.terminal_prefs.fontSize, 19)
  assert.equal(doc.browser_prefs.theme, 'dark')
  assert.deepEqual(doc.data.servers.map((x) => x.name).sort(), ['db-1', 'web-1'])
  assert.equal(doc.data.proxies[0].password, peer?.socksPassword ?? 'p')
  await page.keyboard.press('Escape')
})

test('an overwrite import of the file restores the deleted inventory and the preferences', async () => {
  const { page } = s
  for (const x of (await s.api('GET', '/api/servers')).servers) await s.api('DELETE', `/api/servers/${x.id}`)
  for (const g of (await s.api('GET', '/api/groups')).groups) await s.api('DELETE', `/api/groups/${g.id}`)
  for (const p of (await s.api('GET', '/api/proxies')).proxies) await s.api('DELETE', `/api/proxies/${p.id}`)
  await page.evaluate(() => localStorage.setItem('terminal_prefs', JSON.stringify({ fontSize: 12 })))
  await page.reload()
  await sidebar().getByText('暂无服务器').waitFor()

  await openBackup()
  await chooseFile('restore.json', exported)
  const chosen = dialog().locator('[data-test=backup-chosen]')
  await chosen.filter({ hasText: 'restore.json' }).waitFor()
  assert.match(await chosen.innerText(), /分组 2，服务器 2，代理 1/)
  await dialog().locator('[data-test=backup-mode]').getByText('覆盖', { exact: true }).click()
  await dialog().locator('[data-test=backup-import]').filter({ hasText: '覆盖导入' }).click()
  const box = page.locator('.el-message-box')
  await box.waitFor()
  const question = await box.innerText()
  for (const t of ['服务器', '代理', '快捷命令', 'AI', '聊天记录', 'restore.json', '无法撤销']) assert.ok(question.includes(t), `confirmation lacks ${t}: ${question}`)
  await screenshot(page, 'backup-overwrite-confirm')
  await box.getByRole('button', { name: '覆盖导入' }).click()
  const stats = dialog().locator('[data-test=backup-stats]')
  await stats.waitFor({ timeout: 15000 })
  assert.match(await stats.innerText(), /分组 2，服务器 2，代理 1，快捷命令 0/)
  await screenshot(page, 'backup-imported')

  // The sidebar shows it again without a reload.
  await sidebar().locator('[data-test=server-name]', { hasText: 'web-1' }).waitFor()
  const after = await inventory()
  assert.deepEqual({ ...after, ids: null }, { ...before_, ids: null })
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('terminal_prefs'))).fontSize, 19)
  await page.keyboard.press('Escape')
})

test('the restored secrets work: the server logs in through the restored proxy', needsPeer, async () => {
  const { page } = s
  const row = sidebar().locator('.server-wrap').filter({ hasText: 'web-1' })
  await row.locator('[data-test=server-test]').click()
  await row.locator('[data-test=server-test-result]').filter({ hasText: '连接成功' }).waitFor({ timeout: SLOW })
  await screenshot(page, 'backup-restored-sidebar')
})

test('a merge import of the same file updates in place and doubles nothing', async () => {
  const { page } = s
  const was = await inventory()
  await openBackup()
  await chooseFile('again.json', exported)
  await dialog().locator('[data-test=backup-chosen]').filter({ hasText: 'again.json' }).waitFor()
  // Merge is the default choice and asks nothing.
  await dialog().locator('[data-test=backup-import]').filter({ hasText: '合并导入' }).click()
  await dialog().locator('[data-test=backup-stats]').filter({ hasText: '服务器 2' }).waitFor({ timeout: 15000 })
  assert.equal(await page.locator('.el-message-box').count(), 0)
  assert.deepEqual(await inventory(), was)
  assert.equal(await sidebar().locator('[data-test=server]').count(), 2)
  await page.keyboard.press('Escape')
})

test('a file that is not a backup, or an import the server refuses, says why and changes nothing', async () => {
  const { page } = s
  const was = await inventory()
  await openBackup()
  await chooseFile('notes.json', 'hello')
  await dialog().locator('[data-test=backup-read-error]').filter({ hasText: '无效的备份文件' }).waitFor()
  assert.equal(await dialog().locator('[data-test=backup-import]').isDisabled(), true)
  await chooseFile('future.json', JSON.stringify({ version: 2, data: {} }))
  await dialog().locator('[data-test=backup-read-error]').filter({ hasText: '不支持的备份文件版本' }).waitFor()

  const doc = JSON.parse(exported)
  doc.data.proxies = null
  await chooseFile('broken.json', JSON.stringify(doc))
  await dialog().locator('[data-test=backup-mode]').getByText('覆盖', { exact: true }).click()
  await dialog().locator('[data-test=backup-import]').click()
  await page.locator('.el-message-box').getByRole('button', { name: '覆盖导入' }).click()
  const err = dialog().locator('[data-test=backup-import-error]')
  await err.waitFor({ timeout: 15000 })
  assert.equal((await err.innerText()).trim(), '导入失败: 主机 web-1 引用的代理不存在: socks-lo')
  await screenshot(page, 'backup-import-refused')
  assert.deepEqual(await inventory(), was)
  await page.keyboard.press('Escape')
})
