import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { numberField, readNumber, refusesAny, type NumberRule } from './numberField'

const PORT: NumberRule = { min: 1, max: 65535 }
const SIZE: NumberRule = { min: 0.01, max: 2.14, decimals: 2, above: '超出未分配空间，最大可填 2.14 GB' }
const RETRIES: NumberRule = { min: 0, max: 99999, optional: true }
const FONT: NumberRule = { min: 10, max: 32 }
const SIGNED: NumberRule = { min: -100, max: 100 }

describe('number boxes', () => {
  // What is typed is taken as typed, or refused in words; never moved into the range.
  it.each([
    // rule, text, value taken (null when refused), refusal, shown before the field is left
    [PORT, '22', 22, '', false],
    [PORT, ' 2222 ', 2222, '', false],
    [PORT, '0022', 22, '', false],
    [PORT, '65535', 65535, '', false],
    [PORT, '65536', null, '不能大于 65535（可填 1-65535 之间的整数）', true],
    [PORT, '99999999999999999999', null, '不能大于 65535（可填 1-65535 之间的整数）', true],
    [PORT, '0', null, '不能小于 1（可填 1-65535 之间的整数）', false],
    [PORT, '-1', null, '请输入 1-65535 之间的整数', true],
    [PORT, '22.5', null, '请输入 1-65535 之间的整数', true],
    [PORT, '22a', null, '请输入 1-65535 之间的整数', true],
    [PORT, '２２', null, '请输入 1-65535 之间的整数', true],
    [PORT, '1e3', null, '请输入 1-65535 之间的整数', true],
    [PORT, '', null, '请输入 1-65535 之间的整数', false],
    [RETRIES, '', null, '', false],
    [RETRIES, '0', 0, '', false],
    [SIZE, '3', null, '超出未分配空间，最大可填 2.14 GB', true],
    [SIZE, '2.15', null, '超出未分配空间，最大可填 2.14 GB', true],
    [SIZE, '2.14', 2.14, '', false],
    [SIZE, '.5', 0.5, '', false],
    [SIZE, '1.', 1, '', false],
    [SIZE, '1.234', null, '最多 2 位小数', true],
    [SIZE, '0', null, '不能小于 0.01（可填 0.01-2.14 之间、最多 2 位小数的数）', false],
    [SIZE, '0.0', null, '不能小于 0.01（可填 0.01-2.14 之间、最多 2 位小数的数）', false],
    [SIZE, '0.00', null, '不能小于 0.01（可填 0.01-2.14 之间、最多 2 位小数的数）', true],
    // Below the range: waits while more digits may reach it (1 on the way to 14), not when they cannot (4 or 40).
    [FONT, '1', null, '不能小于 10（可填 10-32 之间的整数）', false],
    [FONT, '4', null, '不能小于 10（可填 10-32 之间的整数）', true],
    [FONT, '8', null, '不能小于 10（可填 10-32 之间的整数）', true],
    [{ min: 10, max: 60 }, '5', null, '不能小于 10（可填 10-60 之间的整数）', false],
    [{ min: 10, max: 60 }, '7', null, '不能小于 10（可填 10-60 之间的整数）', true],
    [{ min: 10, max: 60 }, '9', null, '不能小于 10（可填 10-60 之间的整数）', true],
    [{ min: 100, max: 500 }, '60', null, '不能小于 100（可填 100-500 之间的整数）', true],
    [{ min: 2.15, max: 9, decimals: 2 }, '2.1', null, '不能小于 2.15（可填 2.15-9 之间、最多 2 位小数的数）', false],
    [{ min: 2.15, max: 9, decimals: 2 }, '2.14', null, '不能小于 2.15（可填 2.15-9 之间、最多 2 位小数的数）', true],
    // A sign or a point with no digit yet waits where the field can take what it starts; elsewhere it is refused at once.
    [SIGNED, '-', null, '请输入 -100-100 之间的整数', false],
    [SIGNED, ' - ', null, '请输入 -100-100 之间的整数', false],
    [SIGNED, '-3', -3, '', false],
    [SIGNED, '--', null, '请输入 -100-100 之间的整数', true],
    [SIGNED, '-.', null, '请输入 -100-100 之间的整数', true],
    [SIGNED, '.', null, '请输入 -100-100 之间的整数', true],
    [SIGNED, '-a', null, '请输入 -100-100 之间的整数', true],
    [{ ...SIGNED, decimals: 1 }, '-.', null, '请输入 -100-100 之间、最多 1 位小数的数', false],
    [SIZE, '.', null, '请输入 0.01-2.14 之间、最多 2 位小数的数', false],
    [SIZE, '-', null, '请输入 0.01-2.14 之间、最多 2 位小数的数', true],
    [SIZE, '-.', null, '请输入 0.01-2.14 之间、最多 2 位小数的数', true],
    [PORT, '.', null, '请输入 1-65535 之间的整数', true],
  ] as const)('%o reads %j as %o', (rule, text, value, refusal, shownAtOnce) => {
    const r = readNumber(text, rule)
    expect(r.value).toBe(value)
    expect(r.refusal).toBe(refusal)
    if (r.refusal) expect(!r.mendable).toBe(shownAtOnce)
  })

  it('keeps the text as typed, shows a waiting refusal once left, and holds a send back', () => {
    const port = numberField(PORT, 22)
    expect([port.text, port.value, port.shown]).toEqual(['22', 22, ''])
    port.text = '70000'
    expect([port.text, port.value]).toEqual(['70000', null])
    expect(port.shown).toBe('不能大于 65535（可填 1-65535 之间的整数）')

    port.text = ''
    expect(port.shown).toBe('')
    expect(refusesAny(port)).toBe(true)
    expect(port.shown).toBe('请输入 1-65535 之间的整数')

    port.set(2222)
    expect([port.text, port.value, port.shown]).toEqual(['2222', 2222, ''])
    expect(refusesAny(port, numberField(RETRIES))).toBe(false)
  })

  it('follows a range that changes with the rest of the form', () => {
    const max = ref(2.14)
    const size = numberField(() => ({ min: 0.01, max: max.value, decimals: 2 }), 2)
    expect(size.value).toBe(2)
    max.value = 1.07
    expect(size.text).toBe('2')
    expect(size.value).toBe(null)
    expect(size.shown).toMatch(/^不能大于 1.07/)
  })
})
