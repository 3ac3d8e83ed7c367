// Pure helpers of the services, cron, SSH login-log and connections tabs.
import type { ConnPair, ServiceUnit } from '../api/sysadmin'

/**
 * Whether the console can act on a unit: its name ends in ".service", holds
 * only letters, digits and "@._-" and does not begin with "-" (the rule the
 * server applies). Instance names with systemd's backslash escapes do not pass.
 */
export function serviceNameActionable(name: string): boolean {
  return name.length >= 8 && name.endsWith('.service') && !name.startsWith('-') && /^[A-Za-z0-9@._-]+$/.test(name)
}

export type ServiceStateFilter = 'all' | 'active' | 'inactive' | 'failed'

/** The units whose name or description contains `text` (any case) and whose activity matches `state`. */
export function filterServices(units: ServiceUnit[], text: string, state: ServiceStateFilter): ServiceUnit[] {
  const needle = text.trim().toLowerCase()
  return units.filter((u) => {
    if (state !== 'all' && u.active !== state) return false
    return !needle || u.name.toLowerCase().includes(needle) || u.description.toLowerCase().includes(needle)
  })
}

/** The tag colour of a unit's activity. */
export function activeTagType(active: string): 'success' | 'info' | 'danger' | 'warning' {
  if (active === 'active') return 'success'
  if (active === 'failed') return 'danger'
  if (active === 'activating' || active === 'deactivating' || active === 'reloading') return 'warning'
  return 'info'
}

/** The label of a unit-file state. */
export function enabledLabel(state: string): string {
  const labels: Record<string, string> = {
    enabled: '已启用',
    'enabled-runtime': '已启用（运行时）',
    disabled: '已禁用',
    static: '静态',
    masked: '已屏蔽',
    indirect: '间接',
    generated: '自动生成',
    alias: '别名',
    linked: '已链接',
    transient: '临时',
    unknown: '未知',
  }
  return labels[state] ?? state
}

/** One crontab line as the cron tab shows it. */
export interface CronEntry {
  kind: 'job' | 'env' | 'comment' | 'blank'
  schedule: string
  command: string
}

/**
 * Splits a crontab line into its schedule (five fields or an "@" word) and
 * its command; comments, blank lines and variable settings are told apart.
 *   "*\/5 * * * * /bin/backup --all" -> job "*\/5 * * * *", "/bin/backup --all"
 */
export function cronEntry(line: string): CronEntry {
  const t = line.trim()
  if (!t) return { kind: 'blank', schedule: '', command: '' }
  if (t.startsWith('#')) return { kind: 'comment', schedule: '', command: t }
  if (/^[A-Za-z_][A-Za-z0-9_]*\s*=/.test(t)) return { kind: 'env', schedule: '', command: t }
  const fields = t.startsWith('@') ? 1 : 5
  const m = t.match(new RegExp(`^((?:\\S+\\s+){${fields - 1}}\\S+)\\s+(.*)$`))
  if (!m) return { kind: 'job', schedule: t, command: '' }
  return { kind: 'job', schedule: m[1].replace(/\s+/g, ' '), command: m[2] }
}

/** "[2001:db8::1]:443" or "10.0.0.1:22". */
export function endpointText(ip: string, port: number): string {
  return ip.includes(':') ? `[${ip}]:${port}` : `${ip}:${port}`
}

/** The sum of both directions, by which the busiest pairs come first. */
export const pairTotal = (p: ConnPair): number => p.tx_bps + p.rx_bps

