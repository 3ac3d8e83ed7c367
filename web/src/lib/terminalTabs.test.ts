import { describe, expect, it } from 'vitest'
import { nextActive, restoreTabs, storeTabsText, uniqueLabel, type TerminalTabInfo } from './terminalTabs'

const a: TerminalTabInfo = { sid: '0b4d1f0e-6f1e-4c3a-9a51-2f6d1b7c8e90', kind: 'server', serverId: 3, label: 'web' }
const b: TerminalTabInfo = { sid: 'sid-m4x2k9abcdefgh', kind: 'server', serverId: 7, label: 'db' }
const q: TerminalTabInfo = { sid: '5c2e8d9a-1b3f-4e6a-8c7d-9e0f1a2b3c4d', kind: 'quick', serverId: 0, label: 'root@10.0.0.5' }

describe('restoreTabs', () => {
  it('round-trips the stored tabs and the active one', () => {
    const text = storeTabsText([a, b, q])
    expect(restoreTabs(text, b.sid, true)).toEqual({ tabs: [a, b, q], active: b.sid })
  })

  it('drops quick tabs once the session token is gone', () => {
    expect(restoreTabs(storeTabsText([q, a]), q.sid, false)).toEqual({ tabs: [a], active: a.sid })
  })

  it.each([
    ['missing', null],
    ['not JSON', '[{'],
    ['not a list', '{"sid":"x"}'],
  ])('starts empty when the storage is %s', (_, text) => {
    expect(restoreTabs(text, null, true)).toEqual({ tabs: [], active: null })
  })

  it('skips broken entries and repeated identifiers', () => {
    const text = JSON.stringify([
      a,
      { ...b, sid: '../etc' },
      { ...b, serverId: 0 },
      { ...b, serverId: '7' },
      { ...q, serverId: 5 },
      { ...a, label: 'again' },
      null,
      b,
    ])
    expect(restoreTabs(text, 'unknown', true)).toEqual({ tabs: [a, b], active: a.sid })
  })
})

describe('tab helpers', () => {
  it('numbers repeated labels', () => {
    expect(uniqueLabel('web', [])).toBe('web')
    expect(uniqueLabel('web', [a])).toBe('web (2)')
    expect(uniqueLabel('web', [a, { ...b, label: 'web (2)' }])).toBe('web (3)')
  })

  it('moves to the neighbour of a closed active tab', () => {
    const tabs = [a, b, q]
    expect(nextActive(tabs, b.sid, b.sid)).toBe(q.sid)
    expect(nextActive(tabs, q.sid, q.sid)).toBe(b.sid)
    expect(nextActive(tabs, a.sid, b.sid)).toBe(b.sid)
    expect(nextActive([a], a.sid, a.sid)).toBe(null)
  })

  it('skips every tab that goes at once, as those of a deleted server', () => {
    const b2: TerminalTabInfo = { ...b, sid: 'sid-m4x2k9zzzzzzzz', label: 'db (2)' }
    const onDb = (t: TerminalTabInfo) => t.serverId === 7
    expect(nextActive([a, b, b2, q], onDb, b.sid)).toBe(q.sid)
    expect(nextActive([a, b, q, b2], onDb, b2.sid)).toBe(q.sid)
    expect(nextActive([a, b, b2], onDb, b2.sid)).toBe(a.sid)
    expect(nextActive([a, q], onDb, a.sid)).toBe(a.sid)
    expect(nextActive([b, b2], onDb, b.sid)).toBe(null)
  })
})
