// The AI assistant in the workspace, against the fake chat-completions
// provider (the `fakeai` executable, scripted through its control endpoint):
// the administrator adds a provider with a model (a temperature out of
// range refused beside its row first) and tests it; asks a
// question and sees the streamed answer with its reasoning; reloads and
// reopens the conversation from the history; and, on the test sshd, starts
// an agent run whose flagged command waits for approval, reloads while it
// waits, and sees the run continue once approved, every event once.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import path from 'node:path'
import { ROOT, needsPeer, peerServer, screenshot, settled, typeOver, useSuite } from './lib/harness.mjs'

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
