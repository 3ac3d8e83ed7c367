import { describe, expect, it } from 'vitest'
import { failureParts, nameParts } from './text'

describe('nameParts', () => {
  it('cuts between the parts of a name, then between the words of each part', () => {
    const cases: [string, string[][]][] = [
      ['registry.internal.example:5000/team/app:release-2026.12.18', [
        ['registry.', 'internal.', 'example:'],
        ['5000/'],
        ['team/'],
        ['app:'],
        ['release-', '2026.', '12.', '18'],
      ]],
      ['127.0.0.1:5000/team/app:1', [['127.', '0.', '0.', '1:'], ['5000/'], ['team/'], ['app:'], ['1']]],
      ['app@sha256:0123abcd', [['app@'], ['sha256:'], ['0123abcd']]],
      ['getty@tty1.service', [['getty@'], ['tty1.', 'service']]],
      ['varnok-demo.service', [['varnok-', 'demo.', 'service']]],
      ['systemd-fsck@dev-disk-by\\x2duuid-0C2A.service', [['systemd-', 'fsck@'], ['dev-', 'disk-', 'by\\x2duuid-', '0C2A.', 'service']]],
      // A run of separators stays whole, and one at either end stays with its word.
      ['a--b..c', [['a--', 'b..', 'c']]],
      ['-x.', [['-x.']]],
      ['//a', [['//a']]],
      ['nginx', [['nginx']]],
      ['<none>', [['<none>']]],
      ['', [['']]],
    ]
    for (const [name, want] of cases) {
      expect(nameParts(name), name).toEqual(want)
      expect(nameParts(name).flat().join(''), name).toBe(name)
    }
  })
})

describe('failureParts', () => {
  it('puts the words of a tool under the Chinese line that says what failed', () => {
    const cases: [string, string, string][] = [
      // After the last Chinese word, the tool speaks.
      [
        '添加定时任务失败: crontab 拒绝了该任务: "-":1: bad minute\nerrors in crontab file, can\'t install.',
        '添加定时任务失败: crontab 拒绝了该任务',
        '"-":1: bad minute\nerrors in crontab file, can\'t install.',
      ],
      ['没有导入任何插件: Not a zip archive', '没有导入任何插件', 'Not a zip archive'],
      ['服务操作失败: Failed to start nginx.service: Unit nginx.service not found.', '服务操作失败', 'Failed to start nginx.service: Unit nginx.service not found.'],
      ['读取失败：Permission denied', '读取失败', 'Permission denied'],
      // Already on lines of their own: the first line is the lead.
      ['无法连接 AI 供应商（请检查接口地址、网络或代理）\nPost "http://x": Couldn\'t connect', '无法连接 AI 供应商（请检查接口地址、网络或代理）', 'Post "http://x": Couldn\'t connect'],
      ['权限不足: /root；没有建立 /root/x1\nmkdir: cannot create directory', '权限不足: /root；没有建立 /root/x1', 'mkdir: cannot create directory'],
      // Chinese after the tool's words (advice, a rule): one sentence, kept whole.
      ['服务操作失败: Access denied；请以 root 登录该服务器后重试', '服务操作失败: Access denied；请以 root 登录该服务器后重试', ''],
      ['无效的加速地址: "https://m.example/x"（须为 http 或 https 地址）', '无效的加速地址: "https://m.example/x"（须为 http 或 https 地址）', ''],
      // Nothing after the separator, no Chinese at all, or no separator: as it is.
      ['读取失败: ', '读取失败: ', ''],
      ['invalid JSON', 'invalid JSON', ''],
      ['error: x\ny', 'error: x', 'y'],
      ['当前密码错误', '当前密码错误', ''],
      ['', '', ''],
    ]
    for (const [text, lead, words] of cases) expect(failureParts(text), text).toEqual({ lead, words })
  })
})
