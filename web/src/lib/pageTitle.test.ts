import { describe, expect, it } from 'vitest'
import { documentTitle, PRODUCT_NAME, titleServer, type TitleSources } from './pageTitle'

describe('documentTitle', () => {
  it.each([
    ['工作台', 'web-01', `web-01 · 工作台 - ${PRODUCT_NAME}`],
    ['监控', 'web-01', `web-01 · 监控 - ${PRODUCT_NAME}`],
    ['快速连接', '', `快速连接 - ${PRODUCT_NAME}`],
    ['', '', PRODUCT_NAME],
  ])('%s on "%s"', (page, server, want) => {
    expect(documentTitle(page, server)).toBe(want)
  })
})

describe('titleServer', () => {
  const servers = [
    { id: 3, name: 'web-01' },
    { id: 7, name: 'db-01' },
  ]
  const base: TitleSources = { servers, guestHost: '' }
  const serverTab = { kind: 'server' as const, serverId: 7, label: 'db-01 (2)' }
  const quickTab = { kind: 'quick' as const, serverId: 0, label: 'root@10.0.0.5' }

  it.each<[string, Partial<TitleSources>, string]>([
    ['a server page names its server', { serverIdParam: '3' }, 'web-01'],
    ['a server not read yet is left out', { serverIdParam: '9' }, ''],
    ['server "0" is the guest host', { serverIdParam: '0', guestHost: '10.0.0.5' }, '10.0.0.5'],
    ['the active terminal wins over the selection', { activeTab: serverTab, currentServerId: 3 }, 'db-01'],
    ['a terminal on a server not read yet shows its label', { activeTab: { ...serverTab, serverId: 9 } }, 'db-01 (2)'],
    ["a guest's terminal names the guest's host", { activeTab: quickTab, guestHost: '10.0.0.5' }, '10.0.0.5'],
    ['without a terminal, the selected server', { currentServerId: 3 }, 'web-01'],
    ['without a terminal, the guest host', { guestHost: '10.0.0.5' }, '10.0.0.5'],
    ['nothing to name', {}, ''],
  ])('%s', (_, src, want) => {
    expect(titleServer({ ...base, ...src })).toBe(want)
  })
})
