import { describe, expect, it } from 'vitest'
import { activeTagType, cronEntry, endpointText, filterServices, serviceNameActionable } from './sysadmin'
import type { ServiceUnit } from '../api/sysadmin'

const unit = (name: string, active: string, description = ''): ServiceUnit => ({
  name,
  load: 'loaded',
  active,
  sub: '',
  enabled: 'enabled',
  description,
})

describe('service helpers', () => {
  it('accepts the unit names the server acts on', () => {
    const cases: [string, boolean][] = [
      ['nginx.service', true],
      ['getty@tty1.service', true],
      ['.service', true],
      ['nginx', false],
      ['-x.service', false],
      ['systemd-fsck@dev-disk-by\\x2duuid-1.service', false],
      ['a b.service', false],
      ['cron.timer', false],
    ]
    for (const [name, want] of cases) expect(serviceNameActionable(name), name).toBe(want)
  })

  it('filters by text in name or description and by activity', () => {
    const units = [unit('cron.service', 'active', 'Regular background program'), unit('nginx.service', 'inactive', 'Web server'), unit('x.service', 'failed', 'Broken')]
    expect(filterServices(units, '', 'all').map((u) => u.name)).toEqual(['cron.service', 'nginx.service', 'x.service'])
    expect(filterServices(units, '  WEB ', 'all').map((u) => u.name)).toEqual(['nginx.service'])
    expect(filterServices(units, 'service', 'failed').map((u) => u.name)).toEqual(['x.service'])
    expect(filterServices(units, 'cron', 'inactive')).toEqual([])
    expect(activeTagType('failed')).toBe('danger')
    expect(activeTagType('inactive')).toBe('info')
  })
})

describe('crontab lines', () => {
  it('tells schedules, commands, comments and settings apart', () => {
    expect(cronEntry('*/5  * * * *   /usr/bin/backup --all  > /dev/null')).toEqual({
      kind: 'job',
      schedule: '*/5 * * * *',
      command: '/usr/bin/backup --all  > /dev/null',
    })
    expect(cronEntry('@reboot /opt/start.sh')).toEqual({ kind: 'job', schedule: '@reboot', command: '/opt/start.sh' })
    expect(cronEntry('# nightly')).toEqual({ kind: 'comment', schedule: '', command: '# nightly' })
    expect(cronEntry('MAILTO=ops@example.com').kind).toBe('env')
    expect(cronEntry('   ').kind).toBe('blank')
    // Too few fields: all of it is the schedule.
    expect(cronEntry('* * *')).toEqual({ kind: 'job', schedule: '* * *', command: '' })
  })
})

describe('endpoints', () => {
  it('brackets IPv6 addresses', () => {
    expect(endpointText('10.0.0.1', 22)).toBe('10.0.0.1:22')
    expect(endpointText('2001:db8::1', 443)).toBe('[2001:db8::1]:443')
  })
})
