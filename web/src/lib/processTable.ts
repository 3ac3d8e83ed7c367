// The process table's search and sort, done in the browser on the live list.
import type { ProcessInfo } from '../api/monitor'

export type ProcessColumn = 'pid' | 'user' | 'cpu_percent' | 'mem_percent' | 'rss_mb' | 'command'
export type SortOrder = 'ascending' | 'descending'

/**
 * As the server searches: the pid contains the text, or the user or the
 * command line does (its arguments too: "7300" finds "sleep 7300"), letter
 * case aside.
 */
export function matchesProcess(p: ProcessInfo, search: string): boolean {
  const s = search.trim()
  if (!s) return true
  const lower = s.toLowerCase()
  return String(p.pid).includes(s) || p.user.toLowerCase().includes(lower) || p.command.toLowerCase().includes(lower)
}

/** A new list sorted by one column (texts by locale, numbers by value); ties keep their order. */
export function sortProcesses(rows: ProcessInfo[], column: ProcessColumn, order: SortOrder): ProcessInfo[] {
  const sign = order === 'ascending' ? 1 : -1
  return rows
    .map((p, i) => ({ p, i }))
    .sort((a, b) => {
      const x = a.p[column]
      const y = b.p[column]
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y))
      return c !== 0 ? sign * c : a.i - b.i
    })
    .map((e) => e.p)
}

/** A command line short enough to name a process in a sentence: its first `max` characters, then "…". */
export function shortCommand(command: string, max = 80): string {
  const chars = [...command]
  return chars.length > max ? chars.slice(0, max).join('') + '…' : command
}
