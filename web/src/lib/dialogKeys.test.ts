import { describe, expect, it } from 'vitest'
import { carriesValue, sentValues } from './dialogKeys'

describe('the values a request carries for the Esc guard', () => {
  // A field counts as sent only when its own text went in as a whole value,
  // never because the characters turn up inside another one.
  const cases: Array<{ what: string; body: unknown; typed: string; sent: boolean }> = [
    { what: 'a short number inside a path', body: { path: '/home/u/esc-22.txt', size: 5 }, typed: '22', sent: false },
    { what: 'a short number inside an id', body: { upload_id: '9f22a0c1' }, typed: '22', sent: false },
    { what: 'a letter inside a name', body: { name: 'prod-a' }, typed: 'a', sent: false },
    { what: 'a key is no value', body: { a: 'x' }, typed: 'a', sent: false },
    { what: 'a number typed as text', body: { host: 'h', port: 22 }, typed: '22', sent: true },
    { what: 'a short command', body: { server_ids: [1, 2], command: 'id' }, typed: 'id', sent: true },
    { what: 'a value in a nested list', body: { rules: [{ ports: ['80', '443'] }] }, typed: '443', sent: true },
    { what: 'a value the form trimmed', body: { name: 'web-01' }, typed: ' web-01 ', sent: true },
    { what: 'a value sent with its spaces', body: { line: ' x ' }, typed: ' x ', sent: true },
    { what: 'an empty field', body: { name: '' }, typed: '', sent: false },
    { what: 'spaces only', body: { name: ' ' }, typed: ' ', sent: false },
    { what: 'a decimal as JSON writes it', body: { ratio: 1.5 }, typed: '1.5', sent: true },
  ]
  for (const c of cases) {
    it(c.what, () => {
      expect(carriesValue(sentValues(JSON.stringify(c.body)), c.typed)).toBe(c.sent)
    })
  }

  it('a body that is no JSON carries nothing', () => {
    expect(sentValues('not json').size).toBe(0)
  })
})
