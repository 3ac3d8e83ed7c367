import { describe, expect, it } from 'vitest'
import {
  activeTagType,
  addressKey,
  cronEntry,
  durationLabel,
  endpointText,
  filterServices,
  isSSHDaemon,
  serviceConfirmation,
  serviceNameActionable,
  serviceOffer,
  unitStateLabel,
  unitSubLabel,
  uptimeLabel,
} from './sysadmin'
import type { ServiceAction, ServiceUnit } from '../api/sysadmin'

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
      ['systemd-fsck@dev-disk-by\\x2duuid-0C2A\\x2d77E1.service', true],
      ['a\\b.service', false],
      ['a\\x2.service', false],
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

  it('offers only what can work on the unit as it is', () => {
    const cases: [string, string, ServiceAction[]][] = [
      // A stopped unit has nothing to stop or reload; a running one nothing to start.
      ['loaded', 'inactive', ['restart', 'start', 'enable', 'disable']],
      ['loaded', 'failed', ['restart', 'start', 'enable', 'disable']],
      ['loaded', 'active', ['restart', 'stop', 'reload', 'enable', 'disable']],
      ['loaded', 'reloading', ['restart', 'stop', 'reload', 'enable', 'disable']],
      ['loaded', 'activating', ['restart', 'start', 'stop', 'reload', 'enable', 'disable']],
      ['loaded', 'deactivating', ['restart', 'start', 'stop', 'reload', 'enable', 'disable']],
      ['not-found', 'inactive', []],
      ['not-found', 'failed', []],
      // Its file removed while it runs: it can still be stopped.
      ['not-found', 'active', ['stop']],
      ['not-found', 'deactivating', ['stop']],
    ]
    for (const [load, active, want] of cases) {
      const offer = serviceOffer({ load, active, enabled: 'unknown' })
      expect(offer.actions, `${load} ${active}`).toEqual(want)
      // What a missing unit file takes away is said why; what the unit's state makes pointless needs no word.
      expect(offer.why === '', `${load} ${active}`).toBe(load === 'loaded')
      // A row without any action says so where the buttons would be.
      expect(offer.note === '', `${load} ${active}`).toBe(want.length > 0)
    }
  })

  it('offers only the enablement change that changes something', () => {
    const stopped: ServiceAction[] = ['restart', 'start']
    const cases: [string, ServiceAction[]][] = [
      ['enabled', [...stopped, 'disable']],
      ['disabled', [...stopped, 'enable']],
      // Persisting a runtime enablement, or enabling what another unit pulls in, does change something.
      ['enabled-runtime', [...stopped, 'enable', 'disable']],
      ['indirect', [...stopped, 'enable', 'disable']],
      // systemctl does neither for a unit without an [Install] section, and refuses both for a generated one.
      ['static', stopped],
      ['generated', stopped],
      ['transient', stopped],
      ['masked', [...stopped, 'disable']],
      // Not told: both stay.
      ['unknown', [...stopped, 'enable', 'disable']],
      ['', [...stopped, 'enable', 'disable']],
    ]
    for (const [enabled, want] of cases) expect(serviceOffer({ load: 'loaded', active: 'inactive', enabled }).actions, enabled).toEqual(want)
    // A unit without its file keeps only its stop, whatever it says of its enablement.
    expect(serviceOffer({ load: 'not-found', active: 'active', enabled: 'disabled' }).actions).toEqual(['stop'])
  })
})

describe('unit states in Chinese', () => {
  it('names the states systemctl lists and leaves unknown words alone', () => {
    const cases: [string, string][] = [
      ['active', '运行中'],
      ['inactive', '未运行'],
      ['failed', '失败'],
      ['dead', '已停止'],
      ['not-found', '未找到'],
      ['auto-restart', '等待自动重启'],
      ['something-new', 'something-new'],
    ]
    for (const [state, want] of cases) expect(unitStateLabel(state), state).toBe(want)
  })

  it('adds the low-level state only where it says more than the activity', () => {
    const cases: [string, string, string][] = [
      ['active', 'running', ''],
      ['inactive', 'dead', ''],
      ['failed', 'failed', ''],
      ['active', 'exited', '已退出'],
      ['activating', 'auto-restart', '等待自动重启'],
      ['inactive', '', ''],
    ]
    for (const [active, sub, want] of cases) expect(unitSubLabel(active, sub), `${active} ${sub}`).toBe(want)
  })
})

describe('English durations in Chinese', () => {
  it.each([
    ['Less than a second', '不到 1 秒'],
    ['1 second', '1 秒'],
    ['About a minute', '约 1 分钟'],
    ['About an hour', '约 1 小时'],
    ['29 minutes', '29 分钟'],
    ['2 weeks', '2 周'],
    ['3 months', '3 个月'],
    ['a while', null],
  ])('%s -> %s', (text, want) => expect(durationLabel(text)).toBe(want))

  it.each([
    ['up 29 minutes', '29 分钟'],
    ['up 1 week, 2 days, 1 hour, 5 minutes', '1 周 2 天 1 小时 5 分钟'],
    ['up 2 years, 3 weeks', '2 年 3 周'],
    // Not the form of uptime -p: shown as the host gave it.
    ['12:01:02 up 3 days', '12:01:02 up 3 days'],
    ['up 3 days, some hours', 'up 3 days, some hours'],
    ['', ''],
  ])('uptime %j -> %j', (text, want) => expect(uptimeLabel(text)).toBe(want))
})

describe('ban list addresses', () => {
  it('match whatever case or blanks the texts carry', () => {
    expect(addressKey(' 2001:DB8::1 ')).toBe(addressKey('2001:db8::1'))
    expect(addressKey('203.0.113.5')).not.toBe(addressKey('203.0.113.50'))
    // A dual-stack sshd logs IPv4 peers mapped; their ban is listed as IPv4.
    expect(addressKey('::FFFF:198.51.100.16')).toBe(addressKey('198.51.100.16'))
    expect(addressKey('::198.51.100.16')).not.toBe(addressKey('198.51.100.16'))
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

describe('asking before a service action', () => {
  it.each([
    ['ssh.service', true],
    ['sshd.service', true],
    ['sshd@0-10.0.0.1:22-10.0.0.2:5000.service', true],
    ['ssh.socket', false],
    ['openssh-server.service', false],
    ['sshguard.service', false],
    ['nginx.service', false],
  ])('%s is the SSH daemon: %s', (name, want) => expect(isSSHDaemon(name)).toBe(want))

  it('names the unit for restart, stop and disable, and asks nothing for the rest', () => {
    for (const action of ['restart', 'stop', 'disable'] as ServiceAction[]) {
      const plain = serviceConfirmation('nginx.service', action)!
      const ssh = serviceConfirmation('sshd.service', action)!
      expect(plain.message).toContain('nginx.service')
      expect(ssh.message).toContain('sshd.service')
      // The SSH daemon's question says the logins go with it, and its button is no plain yes.
      expect(ssh.message).toMatch(/无法.*SSH 登录/)
      expect(plain.message).not.toMatch(/SSH/)
      expect(ssh.confirm).toMatch(/^仍然/)
      expect(ssh.title).toContain('SSH')
    }
    for (const action of ['start', 'reload', 'enable'] as ServiceAction[]) {
      expect(serviceConfirmation('ssh.service', action)).toBeNull()
    }
  })
})
