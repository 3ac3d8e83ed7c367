import { describe, expect, it } from 'vitest'
import { readNumber } from './numberField'
import { draftError, fillPlaceholders, missingValues, parsePlaceholders, SORT_ORDER_RULE, syncVariables } from './placeholders'

describe('parsePlaceholders', () => {
  const cases: Array<[string, string[] | string]> = [
    ['uptime', []],
    ['echo {{ host }} and {{host}}', ['host']],
    ['ping -c {{count}} {{ host}} {{count }}', ['count', 'host']],
    ['echo {{{a}}', ['a']],
    ['echo {{{{a}}', '存在未闭合的 {{ 占位符'],
    ['echo {{host}', '存在未闭合的 {{ 占位符'],
    ['echo {{a{b}}', '存在未闭合的 {{ 占位符'],
    ['echo {{ }}', '变量名不能为空'],
    ["awk '{print $1}' {{file}}", ['file']],
  ]
  it.each(cases)('%s', (command, want) => {
    const got = parsePlaceholders(command)
    if (typeof want === 'string') expect(got).toEqual({ ok: false, error: want })
    else expect(got).toEqual({ ok: true, names: want })
  })
})

describe('fillPlaceholders', () => {
  it('replaces each placeholder by the value of its trimmed name, as plain text', () => {
    expect(fillPlaceholders('tail -n {{ n }} {{file}} {{n}}', { n: '20', file: "/var/log/a b's" })).toBe(
      "tail -n 20 /var/log/a b's 20",
    )
    // "$&" and "$1" are not replacement patterns here.
    expect(fillPlaceholders('echo {{v}}', { v: '$& $1 $$' })).toBe('echo $& $1 $$')
    expect(fillPlaceholders('echo {{other}}', { v: 'x' })).toBe('echo {{other}}')
  })
  it('reports the names without a value', () => {
    expect(missingValues(['a', 'b', 'c'], { a: 'x', b: '' })).toEqual(['b', 'c'])
  })
})

describe('drafts', () => {
  const base = { name: 'n', command: 'echo {{a}}', variables: [{ name: 'a', default: '' }], scope: 'all', terminal_enabled: true, online_enabled: true }
  const cases: Array<[string, Partial<typeof base>, string]> = [
    ['ok', {}, ''],
    ['blank name first', { name: ' ', command: ' ' }, '名称不能为空'],
    ['blank command', { command: '  ' }, '命令不能为空'],
    ['scope', { scope: 'All' }, 'scope 只能是 all 或 admin'],
    ['no way to run', { terminal_enabled: false, online_enabled: false }, '至少勾选一种执行方式'],
    ['duplicate', { variables: [{ name: 'a', default: '' }, { name: ' a', default: '' }] }, '变量名重复: a'],
    ['undeclared', { command: 'echo {{a}} {{b}}' }, '变量 b 缺少定义'],
    ['unused', { command: 'uptime' }, '变量 a 未在命令中使用'],
  ]
  it.each(cases)('%s', (_label, change, want) => {
    expect(draftError({ ...base, ...change })).toBe(want)
  })
  it('syncs the variables with the placeholders, keeping defaults', () => {
    expect(syncVariables('echo {{b}} {{ a }}', [{ name: ' a ', default: '1' }, { name: 'gone', default: '2' }])).toEqual([
      { name: 'b', default: '' },
      { name: 'a', default: '1' },
    ])
    expect(syncVariables('echo {{b', [])).toBeNull()
  })
})

describe('the sort order', () => {
  // The server stores any whole number; the page sends the one typed, or refuses it.
  const whole = '请输入整数，可为负数'
  it.each([
    ['3', 3, ''],
    ['0', 0, ''],
    ['-2', -2, ''],
    [' 12 ', 12, ''],
    ['9007199254740991', 9007199254740991, ''],
    ['-9007199254740991', -9007199254740991, ''],
    ['1.5', null, whole],
    ['1e3', null, whole],
    ['abc', null, whole],
    ['', null, whole],
    // Past these a browser's number is another than the one typed.
    ['9007199254740992', null, '不能大于 9007199254740991'],
    ['9007199254740993', null, '不能大于 9007199254740991'],
    ['-9007199254740993', null, '不能小于 -9007199254740991'],
  ])('%j is taken as %j, refused with %j', (typed, value, refusal) => {
    const r = readNumber(typed, SORT_ORDER_RULE)
    expect([r.value, r.refusal]).toEqual([value, refusal])
    if (value !== null) expect(JSON.stringify({ sort_order: r.value })).toBe(`{"sort_order":${typed.trim()}}`)
  })
})
