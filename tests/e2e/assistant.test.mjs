// The AI assistant in the workspace, against the fake chat-completions
// provider (the `fakeai` executable, scripted through its control endpoint):
// the administrator adds a provider with a model (a temperature out of
// range refused beside its row first) and tests it; asks a
// question and sees the streamed answer with its reasoning; reloads and
// reopens the conversation from the history; on the test sshd, starts an
// agent run whose flagged command waits for approval, reloads while it
// waits, and sees the run continue once approved, every event once; types
// the AI defaults key by key and sees them refused beside their boxes, with
// nothing sent, until corrected; and sees a provider that cannot be reached
// or refuses the key said first in Chinese, the words of the failure under
// it (the last two at 1440x900 and on a phone).
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import path from 'node:path'
import {
  ROOT,
  assertOnScreen,
  countRequests,
  expectCount,
  loaded,
  needsPeer,
  peerServer,
  refusedBeside,
  refusesEach,
  screenshot,
  settled,
  typeOver,
  useSuite,
} from './lib/harness.mjs'
import { atBothSizes } from './lib/phone.mjs'

const FAKEAI = process.env.VARNOK_FAKEAI || path.join(path.dirname(process.env.VARNOK_BIN || path.join(ROOT, 'build', 'varnok-e2e')), 'fakeai')

/** Starts the fake provider on a free port; answers {base, script(), requests(), stop()}. */
function startFake() {
  return new Promise((resolve, reject) => {
    const child = spawn(FAKEAI, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    const timer = setTimeout(() => reject(new Error(`fakeai did not start: ${out}`)), 10000)
    child.on('error', reject)
    child.stdout.on('data', (d) => {
      out += d.toString()
      const m = out.match(/listening on (127\.0\.0\.1:\d+)/)
      if (!m) return
      clearTimeout(timer)
      const root = `http://${m[1]}`
      resolve({
        base: `${root}/v1`,
        async script(...responses) {
          const res = await fetch(`${root}/__script`, { method: 'POST', body: JSON.stringify(responses) })
          assert.ok(res.ok, `fakeai script: ${res.status}`)
        },
        async requests() {
          return (await (await fetch(`${root}/__requests`)).json()).requests
        },
        stop() {
          child.kill('SIGTERM')
        },
      })
    })
  })
}

let fake
before(async () => {
  fake = await startFake()
})
after(() => {
  fake?.stop()
})
const s = useSuite()

const panel = () => s.page.locator('[data-test=assistant-panel]')

async function openPanel() {
  if (await panel().isVisible()) return
  await s.page.locator('[data-test=open-assistant]').click()
  await panel().waitFor()
}

test('the administrator adds a provider and a model, and tests the model', async () => {
  const { page } = s
  await s.setupAdmin()
  await page.goto(s.url('/workspace'))
  await openPanel()
  await panel().getByText('尚未配置 AI 模型').waitFor()
  await panel().locator('[data-test=assistant-settings]').click()

  const dialog = page.locator('[data-test=ai-settings]')
  await dialog.locator('[data-test=ai-add-provider]').click()
  await dialog.locator('input[data-test=ai-provider-name]').fill('本地测试')
  await dialog.locator('input[data-test=ai-provider-url]').fill(fake.base)
  await dialog.locator('input[data-test=ai-provider-key]').fill('sk-e2e-secret')
  await dialog.locator('input[data-test=ai-model-name]').first().fill('fake-model')
  // A temperature out of range is refused beside its row and nothing is saved.
  const posts = []
  page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/ai/providers' && posts.push(r))
  const temperature = dialog.locator('input[data-test=ai-model-temperature]').first()
  await typeOver(temperature, '3')
  const refused = dialog.locator('[data-test=ai-model-refused]')
  await refused.getByText('温度：不能大于 2（可填 0-2 之间、最多 2 位小数的数）').waitFor()
  await dialog.locator('[data-test=ai-provider-save]').click()
  await settled(page)
  assert.equal(posts.length, 0, 'a refused temperature was saved')
  assert.equal(await temperature.inputValue(), '3')
  await typeOver(temperature, '0.7')
  await refused.waitFor({ state: 'detached' })
  await dialog.locator('[data-test=ai-provider-save]').click()
  await dialog.locator('[data-test=ai-provider]').filter({ hasText: '本地测试' }).waitFor()
  assert.equal((await s.api('GET', '/api/ai/providers')).providers[0].models[0].temperature, 0.7)

  await fake.script({ content: 'pong' })
  await dialog.locator('[data-test=ai-test]').first().click()
  await dialog.locator('[data-test=ai-test-result]').filter({ hasText: '连接正常' }).waitFor()
  // The key went to the provider, and never back to the browser.
  const reqs = await fake.requests()
  assert.equal(reqs.at(-1).headers.authorization, 'Bearer sk-e2e-secret')
  const listed = await s.api('GET', '/api/ai/providers')
  assert.equal(listed.providers[0].api_key, '')
  await screenshot(page, 'assistant-ai-settings')

  // A failing provider shows its error next to the model.
  await fake.script({ status: 401, json: { error: { message: 'invalid api key' } } })
  await dialog.locator('[data-test=ai-test]').first().click()
  await dialog.locator('[data-test=ai-test-result]').filter({ hasText: 'AI API error 401' }).waitFor()
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'hidden' })
})

test('a question is answered as a stream, and the conversation reopens after a reload', async () => {
  const { page } = s
  await page.goto(s.url('/workspace'))
  await openPanel()
  await fake.script({ reply: { reasoning: '先看看磁盘的使用情况。', content: '可以运行 df -h 查看各分区的使用率。' } })
  await panel().locator('textarea[data-test=assistant-input]').fill('磁盘快满了怎么办？')
  await panel().locator('[data-test=assistant-send]').click()
  const answer = panel().locator('[data-test=assistant-answer]').last()
  await answer.getByText('可以运行 df -h 查看各分区的使用率。').waitFor()
  await answer.getByText('思考过程').waitFor()
  await screenshot(page, 'assistant-chat')
  const sent = (await fake.requests()).at(-1).json
  assert.equal(sent.stream, true)
  assert.equal(sent.messages.at(-1).content, '磁盘快满了怎么办？')

  // A follow-up carries the first round as history.
  await fake.script({ reply: { content: '再用 du -sh /* 找出大目录。' } })
  await panel().locator('textarea[data-test=assistant-input]').fill('然后呢？')
  await panel().locator('[data-test=assistant-send]').click()
  await panel().getByText('再用 du -sh /* 找出大目录。').waitFor()
  const followUp = (await fake.requests()).at(-1).json
  assert.deepEqual(
    followUp.messages.slice(1).map((m) => [m.role, m.content]),
    [
      ['user', '磁盘快满了怎么办？'],
      ['assistant', '可以运行 df -h 查看各分区的使用率。'],
      ['user', '然后呢？'],
    ],
  )

  // After a reload the history lists the conversation, titled by its first
  // question, and opening it shows both rounds again.
  await page.reload()
  await openPanel()
  await panel().locator('[data-test=assistant-history]').click()
  const item = panel().locator('[data-test=assistant-session]').filter({ hasText: '磁盘快满了怎么办？' })
  await item.waitFor()
  await item.click()
  await panel().getByText('再用 du -sh /* 找出大目录。').waitFor()
  await panel().getByText('可以运行 df -h 查看各分区的使用率。').waitFor()
  assert.equal(await panel().locator('[data-test=assistant-answer]').count(), 2)
})

test('an agent run waits for approval, survives a reload and continues without repeats', needsPeer, async () => {
  const { page } = s
  const created = await s.api('POST', '/api/servers', peerServer('agent-peer'))
  const scratch = `/tmp/varnok-e2e-agent-${Date.now()}`
  await s.api('POST', `/api/servers/${created.id}/run-command`, { command: `touch ${scratch}` })
  await fake.script(
    {
      reply: {
        content: '先清理临时文件。',
        tool_calls: [{ id: 'c1', name: 'run_command', arguments: { command: `rm -rf ${scratch} && echo cleaned`, description: '删除临时文件' } }],
      },
    },
    { reply: { tool_calls: [{ id: 'f1', name: 'finish_task', arguments: { answer: '临时文件已删除。' } }] } },
  )

  await page.goto(s.url('/workspace'))
  await openPanel()
  await panel().locator('[data-test=assistant-mode-agent]').click()
  await panel().locator('[data-test=assistant-server]').click()
  await page.locator('.el-select-dropdown__item').filter({ hasText: 'agent-peer' }).click()
  await panel().locator('textarea[data-test=agent-input]').fill('删除临时文件')
  await panel().locator('[data-test=agent-start]').click()
  const approval = panel().locator('[data-test=agent-approval]')
  await approval.waitFor()
  assert.match(await approval.innerText(), /rm -rf/)
  await screenshot(page, 'assistant-agent-approval')

  // Reload while the run waits: the panel follows it again from its snapshot.
  await page.reload()
  await openPanel()
  await approval.waitFor()
  assert.equal(await panel().locator('[data-test=agent-step]').count(), 1)
  await approval.locator('[data-test=agent-approve]').click()
  const final = panel().locator('[data-test=agent-final]')
  await final.getByText('临时文件已删除。').waitFor()
  assert.equal(await panel().locator('[data-test=agent-step]').count(), 1)
  assert.equal(await panel().locator('[data-test=agent-step-status]').innerText(), '完成')
  assert.match(await panel().locator('[data-test=agent-step-output]').innerText(), /cleaned/)
  assert.equal(await panel().locator('[data-test=agent-status]').innerText(), '已完成')
  await screenshot(page, 'assistant-agent-done')
  const check = await s.api('POST', `/api/servers/${created.id}/run-command`, { command: `test -e ${scratch} && echo yes || echo no` })
  assert.equal(check.output, 'no')
})

/** Opens the AI settings from the assistant panel (an overlay on a phone). */
async function openAISettings(page) {
  const p = page.locator('[data-test=assistant-panel]')
  if (!(await p.isVisible())) await page.locator('[data-test=open-assistant]').click()
  await p.locator('[data-test=assistant-settings]').click()
  const dialog = page.locator('[data-test=ai-settings]')
  await dialog.waitFor()
  await loaded(dialog)
  return dialog
}

test('the AI defaults refuse beside their boxes as typed and send nothing until corrected, at 1440x900 and on a phone', async (t) => {
  const desktop = s.page.viewportSize()
  await s.page.setViewportSize({ width: 1440, height: 900 })
  t.after(() => s.page.setViewportSize(desktop))
  // What each device corrects the boxes to: set numbers on the desktop, the limits and an empty box (the server's default) on the phone.
  const corrected = {
    desktop: { history_rounds: '12', step_timeout: '30', max_concurrent: '3' },
    phone: { history_rounds: '', step_timeout: '3600', max_concurrent: '20' },
  }
  await atBothSizes(s, {}, async ({ page, onPhone, shot }) => {
    const saves = countRequests(page, (method, p) => method === 'PUT' && p === '/api/ai/settings')
    await page.goto(s.url('/workspace'))
    const dialog = await openAISettings(page)
    await dialog.getByRole('tab', { name: '默认设置' }).click()
    const history = dialog.locator('[data-test=ai-history-rounds]')
    const step = dialog.locator('[data-test=ai-step-timeout]')
    const concurrent = dialog.locator('[data-test=ai-max-concurrent]')

    // Typed key by key: a number still below the bottom waits while its box
    // is being typed in, and is refused once the box is left; one past the
    // top or no whole number at all is refused at once; none is moved into
    // the range.
    const waits = async (item, typed) => {
      await typeOver(item.locator('input'), typed)
      await settled(page)
      assert.equal(await item.locator('.el-form-item__error').count(), 0, `${typed} was refused while being typed`)
    }
    await waits(history, '0')
    await refusesEach(history, [
      { typed: '51', refusal: '不能大于 50（可填 1-50 之间的整数）' },
      { typed: '1.5', refusal: '请输入 1-50 之间的整数' },
      { typed: '0', refusal: '不能小于 1（可填 1-50 之间的整数）', leave: true },
    ])
    await waits(step, '29')
    await refusesEach(step, [{ typed: '29', refusal: '不能小于 30（可填 30-3600 之间的整数）', leave: true }])
    await refusesEach(concurrent, [
      { typed: '-', refusal: '请输入 1-20 之间的整数' },
      { typed: '21', refusal: '不能大于 20（可填 1-20 之间的整数）' },
    ])

    // 保存 shows every refusal on this tab, sends nothing and says nothing else.
    await dialog.locator('[data-test=ai-settings-save]').click()
    await refusedBeside(history, '不能小于 1（可填 1-50 之间的整数）')
    await refusedBeside(step, '不能小于 30（可填 30-3600 之间的整数）')
    await refusedBeside(concurrent, '不能大于 20（可填 1-20 之间的整数）')
    await settled(page)
    assert.equal(saves.n, 0, 'refused defaults were sent')
    assert.equal(await page.locator('.el-message--error').count(), 0, 'a refusal came as a message too')
    assert.ok(await dialog.getByRole('tab', { name: '默认设置' }).evaluate((e) => e.getAttribute('aria-selected') === 'true'))
    await shot('ai-defaults-refused')

    // Corrected, they are saved as typed.
    const want = corrected[onPhone ? 'phone' : 'desktop']
    await typeOver(history.locator('input'), want.history_rounds)
    await typeOver(step.locator('input'), want.step_timeout)
    await typeOver(concurrent.locator('input'), want.max_concurrent)
    await expectCount(dialog.locator('.el-form-item__error'), 0, 'the refusals shown')
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/ai/settings')
    await dialog.locator('[data-test=ai-settings-save]').click()
    const body = (await sent).postDataJSON()
    assert.deepEqual([body.history_rounds, body.step_timeout, body.max_concurrent], Object.values(want))
    await page.locator('.el-message--success', { hasText: 'AI 设置已保存' }).waitFor()
    const stored = await s.api('GET', '/api/ai/settings')
    assert.deepEqual([stored.history_rounds, stored.step_timeout, stored.max_concurrent], Object.values(want))
    assert.equal(saves.n, 1)
    await dialog.locator('.el-dialog__headerbtn').click()
    await dialog.waitFor({ state: 'hidden' })
  })
})

test('a failing provider says first what failed, the words of the failure under it, in the model test and the chat, at 1440x900 and on a phone', async (t) => {
  const desktop = s.page.viewportSize()
  await s.page.setViewportSize({ width: 1440, height: 900 })
  t.after(() => s.page.setViewportSize(desktop))
  // Nothing listens on port 1 of the loopback.
  await s.api('POST', '/api/ai/providers', { name: '无人应答', base_url: 'http://127.0.0.1:1/v1', api_key: '', models: [{ name: 'gone' }] })
  const keyRefused = 'AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）'
  await atBothSizes(s, {}, async ({ page, shot }) => {
    await page.goto(s.url('/workspace'))
    const dialog = await openAISettings(page)
    const result = (name) => dialog.locator('[data-test=ai-provider]').filter({ hasText: name }).locator('[data-test=ai-test-result]')
    const testModel = (name) => dialog.locator('[data-test=ai-provider]').filter({ hasText: name }).locator('[data-test=ai-test]').click()

    await testModel('无人应答')
    const gone = result('无人应答')
    await gone.locator('[data-test=failure-lead]').getByText('无法连接 AI 供应商（请检查接口地址、网络或代理）', { exact: true }).waitFor({ timeout: 30000 })
    assert.match(await gone.locator('[data-test=failure-words]').innerText(), /^Post "http:\/\/127\.0\.0\.1:1\/v1\/chat\/completions": /)

    await fake.script({ status: 401, json: { error: { message: 'invalid api key' } } })
    await testModel('本地测试')
    const refused = result('本地测试')
    await refused.locator('[data-test=failure-lead]').getByText(keyRefused, { exact: true }).waitFor()
    assert.equal((await refused.locator('[data-test=failure-words]').innerText()).trim(), 'AI API error 401: {"error":{"message":"invalid api key"}}')
    await assertOnScreen(page, refused.locator('[data-test=failure-words]'), 'the words under the model test')
    await shot('ai-model-test-failed')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })

    // The chat tells it the same way in the turn that failed.
    await fake.script({ status: 401, json: { error: { message: 'invalid api key' } } })
    const p = page.locator('[data-test=assistant-panel]')
    await p.locator('[data-test=assistant-mode-chat]').click()
    await p.locator('textarea[data-test=assistant-input]').fill('为什么失败？')
    await p.locator('[data-test=assistant-send]').click()
    const failed = p.locator('[data-test=assistant-answer]').last().locator('[data-test=failure]')
    await failed.locator('[data-test=failure-lead]').getByText(`AI 调用失败: ${keyRefused}`, { exact: true }).waitFor()
    assert.equal((await failed.locator('[data-test=failure-words]').innerText()).trim(), 'AI API error 401: {"error":{"message":"invalid api key"}}')
    await assertOnScreen(page, failed.locator('[data-test=failure-lead]'), 'the chat failure')
    await shot('assistant-chat-failed')
  })
})
