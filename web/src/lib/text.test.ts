import { describe, expect, it } from 'vitest'
import { nameParts } from './text'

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
