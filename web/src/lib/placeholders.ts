// Quick-command placeholders: "{{name}}" with blanks allowed around the name.
// The server checks the same rules when a command is stored; the interface
// uses them to show a form's mistakes as they are typed and to fill the
// placeholders before a command is sent or run.
import type { NumberRule } from './numberField'

const PLACEHOLDER = /\{\{([^{}]*)\}\}/g

export type PlaceholderParse = { ok: true; names: string[] } | { ok: false; error: string }

function countOpenings(text: string): number {
  let n = 0
  for (let i = text.indexOf('{{'); i !== -1; i = text.indexOf('{{', i + 2)) n++
  return n
}

/** The distinct placeholder names, trimmed, in order of first appearance. */
export function parsePlaceholders(command: string): PlaceholderParse {
  const raw = [...command.matchAll(PLACEHOLDER)].map((m) => m[1])
  if (countOpenings(command) !== raw.length) return { ok: false, error: '存在未闭合的 {{ 占位符' }
  const names: string[] = []
  for (const r of raw) {
    const name = r.trim()
    if (!name) return { ok: false, error: '变量名不能为空' }
    if (!names.includes(name)) names.push(name)
  }
  return { ok: true, names }
}

/**
 * A quick command's place in the lists (the smaller first): the server stores
 * any whole number, below zero too. The page takes every one it can send as
 * typed; past 9007199254740991 either way a browser's number is no longer the
 * number typed, so those are refused rather than saved as another.
 */
export const SORT_ORDER_RULE: NumberRule = {
  min: -Number.MAX_SAFE_INTEGER,
  max: Number.MAX_SAFE_INTEGER,
  below: `不能小于 -${Number.MAX_SAFE_INTEGER}`,
  above: `不能大于 ${Number.MAX_SAFE_INTEGER}`,
  // A sixteen-digit range either way says this worse than the plain words.
  invalid: '请输入整数，可为负数',
}

export interface VariableLike {
  name: string
  default: string
}

export interface CommandDraft {
  name: string
  command: string
  variables: VariableLike[]
  scope: string
  terminal_enabled: boolean
  online_enabled: boolean
}

/** The first rule a draft breaks, in the server's order and words; '' when none. */
export function draftError(d: CommandDraft): string {
  if (!d.name.trim()) return '名称不能为空'
  if (!d.command.trim()) return '命令不能为空'
  if (d.scope !== 'all' && d.scope !== 'admin') return 'scope 只能是 all 或 admin'
  if (!d.terminal_enabled && !d.online_enabled) return '至少勾选一种执行方式'
  const parsed = parsePlaceholders(d.command)
  if (!parsed.ok) return parsed.error
  const declared: string[] = []
  for (const v of d.variables) {
    const name = v.name.trim()
    if (!name) return '变量名不能为空'
    if (declared.includes(name)) return `变量名重复: ${name}`
    declared.push(name)
  }
  for (const used of parsed.names) if (!declared.includes(used)) return `变量 ${used} 缺少定义`
  for (const name of declared) if (!parsed.names.includes(name)) return `变量 ${name} 未在命令中使用`
  return ''
}

/**
 * The variables a command needs, one per placeholder, keeping the defaults of
 * those already declared (matched by trimmed name) and dropping the others.
 */
export function syncVariables(command: string, declared: VariableLike[]): VariableLike[] | null {
  const parsed = parsePlaceholders(command)
  if (!parsed.ok) return null
  return parsed.names.map((name) => ({ name, default: declared.find((v) => v.name.trim() === name)?.default ?? '' }))
}

/** Replaces every placeholder by the value of its trimmed name; unknown names stay as written. */
export function fillPlaceholders(command: string, values: Record<string, string>): string {
  return command.replace(PLACEHOLDER, (whole, name: string) => {
    const key = name.trim()
    return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : whole
  })
}

/** The names that still need a value: every variable must have one, from the form or its default. */
export function missingValues(names: string[], values: Record<string, string>): string[] {
  return names.filter((n) => !values[n])
}
