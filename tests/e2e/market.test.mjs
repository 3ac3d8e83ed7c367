// The plugin market in the browser, against a fake publisher on loopback
// HTTPS whose certificate authority is made for this run: install a plugin
// after the confirmation that names it, see it among the local plugins, then
// update it in place once the market offers a newer version.
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { pageWidth, screenshot, settledBox, useSuite } from './lib/harness.mjs'
import { launchPhone } from './lib/phone.mjs'

// ---- a zip of stored entries, as a market package ----

function crc32(buf) {
  let crc = 0xffffffff
  for (const b of buf) {
    let c = (crc ^ b) & 0xff
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1
    crc = (crc >>> 8) ^ c
  }
  return (crc ^ 0xffffffff) >>> 0
}

function zip(files) {
  const parts = []
  const central = []
  let offset = 0
  for (const [name, content] of Object.entries(files)) {
    const n = Buffer.from(name)
    const d = Buffer.from(content)
    const crc = crc32(d)
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(0x0800, 6)
    local.writeUInt32LE(crc, 14)
    local.writeUInt32LE(d.length, 18)
    local.writeUInt32LE(d.length, 22)
    local.writeUInt16LE(n.length, 26)
    const entry = Buffer.alloc(46)
    entry.writeUInt32LE(0x02014b50, 0)
    entry.writeUInt16LE(20, 4)
    entry.writeUInt16LE(20, 6)
    entry.writeUInt16LE(0x0800, 8)
    entry.writeUInt32LE(crc, 16)
    entry.writeUInt32LE(d.length, 20)
    entry.writeUInt32LE(d.length, 24)
    entry.writeUInt16LE(n.length, 28)
    entry.writeUInt32LE(offset, 42)
    parts.push(local, n, d)
    central.push(entry, n)
    offset += 30 + n.length + d.length
  }
  const dir = Buffer.concat(central)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(central.length / 2, 8)
  end.writeUInt16LE(central.length / 2, 10)
  end.writeUInt32LE(dir.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...parts, dir, end])
}

function pkg(version) {
  return zip({
    'inspect/plugin.json': JSON.stringify({ market_id: 'inspect', version, name: '主机巡检', description: '巡检面板' }),
    'inspect/index.html': `<!doctype html><h1>巡检 ${version}</h1>`,
  })
}

// ---- the fake publisher ----

let tmp
let market
const answers = new Map()

function offer(version) {
  answers.set(
    '/market/index.json',
    JSON.stringify({
      schema_version: 1,
      plugins: [
        { market_id: 'inspect', name: '主机巡检', description: '一页看完主机的负载与磁盘', publisher_type: '官方插件', version, download: `pkgs/inspect-${version}.zip` },
      ],
    }),
  )
  answers.set(`/market/pkgs/inspect-${version}.zip`, pkg(version))
}

// Made before the suite starts its server, which reads where its publisher
// is from the environment.
{
  tmp = await mkdtemp(path.join(os.tmpdir(), 'varnok-e2e-market-'))
  const f = (n) => path.join(tmp, n)
  const ossl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' })
  ossl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '1', '-subj', '/CN=varnok e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  ossl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', f('srv.key'), '-out', f('srv.csr'), '-subj', '/CN=127.0.0.1')
  await writeFile(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n')
  ossl('x509', '-req', '-in', f('srv.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-out', f('srv.pem'), '-days', '1', '-extfile', f('ext.cnf'))
  offer('1.0.0')
  market = https.createServer({ key: await readFile(f('srv.key')), cert: await readFile(f('srv.pem')) }, (req, res) => {
    const body = answers.get(req.url)
    res.writeHead(body ? 200 : 404)
    res.end(body ?? 'not found')
  })
  await new Promise((r) => market.listen(0, '127.0.0.1', r))
  process.env.VARNOK_E2E_PUBLISHER = `127.0.0.1:${market.address().port}`
  process.env.VARNOK_E2E_CA = f('ca.pem')
}
const s = useSuite()
after(async () => {
  await new Promise((r) => market?.close(r))
  if (tmp) await rm(tmp, { recursive: true, force: true })
})

const row = () => s.page.locator('[data-test=market-row]').filter({ hasText: '主机巡检' })
const confirmBox = () => s.page.locator('.el-message-box')

test('install a plugin from the market and see it among the local plugins', async () => {
  const { page } = s
  await page.setViewportSize({ width: 1440, height: 900 })
  await s.setupAdmin()
  await page.goto(s.url('/plugins'))
  await page.getByRole('tab', { name: '插件市场' }).click()
  await row().getByText('一页看完主机的负载与磁盘').waitFor()
  await row().getByText('版本 1.0.0').waitFor()
  await page.locator('[data-test=plugin-trust]').waitFor()
  await screenshot(page, 'market-list')

  await row().locator('[data-test=market-install]').click()
  await confirmBox().getByText('安装插件“主机巡检”（发布者：官方插件，版本 1.0.0）').waitFor()
  await confirmBox().getByText('管理员权限').waitFor()
  await screenshot(page, 'market-confirm')
  await confirmBox().getByRole('button', { name: '安装' }).click()
  await page.getByText('已安装“主机巡检” v1.0.0').waitFor()
  await row().getByText('已安装 1.0.0').waitFor()
  await row().locator('[data-test=market-latest]').waitFor()

  await page.getByRole('tab', { name: '我的插件' }).click()
  const local = page.locator('[data-test=plugin-row]').filter({ hasText: '主机巡检' })
  await local.getByText('市场 v1.0.0').waitFor()
})

test('update it in place when the market offers a newer version', async () => {
  const { page } = s
  const before = (await s.api('GET', '/api/plugins')).plugins[0]
  offer('1.1.0')
  await page.getByRole('tab', { name: '插件市场' }).click()
  await page.locator('[data-test=market-refresh]').click()
  await row().locator('[data-test=market-update-tag]').waitFor()
  await row().getByText('已安装 1.0.0').waitFor()
  await row().locator('[data-test=market-update]').click()
  await confirmBox().getByText('版本 1.1.0，当前 1.0.0').waitFor()
  await confirmBox().getByRole('button', { name: '更新' }).click()
  await page.getByText('已更新“主机巡检” v1.1.0').waitFor()
  await row().locator('[data-test=market-latest]').waitFor()
  await screenshot(page, 'market-updated')

  const { plugins } = await s.api('GET', '/api/plugins')
  assert.equal(plugins.length, 1)
  assert.equal(plugins[0].id, before.id)
  assert.equal(plugins[0].created_at, before.created_at)
  assert.equal(plugins[0].version, '1.1.0')
  await page.getByRole('tab', { name: '我的插件' }).click()
  await page.locator('[data-test=plugin-row]').getByText('市场 v1.1.0').waitFor()
  await page.getByRole('tab', { name: '预览' }).click()
  await page.frameLocator('[data-test=plugin-preview]').getByText('巡检 1.1.0').waitFor()
})

test('the market on a phone, and a market that cannot be reached', async (t) => {
  const phone = await launchPhone({ session: s.browser.context })
  t.after(() => phone.close())
  const { page } = phone
  const row = () => page.locator('[data-test=market-row]').filter({ hasText: '主机巡检' })
  const confirmBox = () => page.locator('.el-message-box')
  offer('1.2.0')
  await page.goto(s.url('/plugins'))
  await page.getByRole('tab', { name: '插件市场' }).click()
  const update = row().locator('[data-test=market-update]')
  await update.waitFor()
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 2)
  await screenshot(page, 'market-phone')
  const width = await pageWidth(page)
  assert.ok(width <= 390, `page is ${width}px wide`)
  const box = await settledBox(update)
  assert.ok(box.x >= 0 && box.x + box.width <= 390, `the update button spans x ${box.x}-${box.x + box.width}`)
  await update.click()
  await confirmBox().getByRole('button', { name: '更新' }).click()
  await page.getByText('已更新“主机巡检” v1.2.0').waitFor()

  answers.delete('/market/index.json')
  await page.locator('[data-test=market-refresh]').click()
  await page.locator('[data-test=market-error]').getByText('市场服务器返回 HTTP 404').waitFor()

  // A market that does not answer at all: the tab says where its address
  // comes from instead of asking to check an address nothing here can change.
  await page.route('**/api/plugins/market', (route) =>
    route.fulfill({ status: 502, json: { error: '无法连接插件市场，请检查地址、证书及网络' } }),
  )
  await page.locator('[data-test=market-refresh]').click()
  const unreachable = page.locator('[data-test=market-error]')
  await unreachable.getByText('插件市场的地址是本程序内置的官方地址').waitFor()
  assert.equal(await unreachable.getByText('请检查地址').count(), 0)
  await screenshot(page, 'market-unreachable-phone')
  await page.unroute('**/api/plugins/market')
})
