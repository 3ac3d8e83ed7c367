// Number boxes that set something (a port, an interval, a partition's size):
// the box keeps the text as typed, and a number outside the field's range, or
// no number at all, is refused beside the field in words until it is
// corrected. Nothing is ever moved to the nearest allowed value behind the
// user's back, and the page sends nothing while a field refuses.
//
// readNumber is the pure rule; numberField wraps it for a form: the text the
// box is bound to, the value it stands for, and the refusal to show. A refusal
// that more typing can still mend (an empty box, a sign or a point with no
// digit after it yet, a number that is still below the smallest allowed while
// its digits are being typed) waits until the field is left or a send is
// tried, so that "1" on the way to "14" and "-" on the way to "-3" are not
// refused.
import { computed, reactive, toRef } from 'vue'

export interface NumberRule {
  min: number
  max: number
  /** Digits allowed after the point; 0 (the default) takes whole numbers only. */
  decimals?: number
  /** An empty box means "not set" (the value null) rather than a mistake. */
  optional?: boolean
  /** The refusal of a number below min, when the field words it itself. */
  below?: string
  /** The refusal of a number above max, when the field words it itself. */
  above?: string
  /** The refusal of a text that is no number the field takes (or none), when the field words it itself. */
  invalid?: string
}

/** A TCP or UDP port; its box is labelled as one, so the words need not say so. */
export const PORT_RULE: NumberRule = { min: 1, max: 65535, below: '不能小于 1', above: '不能大于 65535' }

export interface NumberReading {
  /** The number typed; null for an empty optional box and for a refused one. */
  value: number | null
  /** Why the text is refused, '' when it is taken. */
  refusal: string
  /** More typing at the end may still mend the refusal: it is shown once the field is left. */
  mendable: boolean
}

const NUMBER = /^-?(?:\d+\.?\d*|\.\d+)$/

const decimalsOf = (rule: NumberRule) => rule.decimals ?? 0

/** What the field takes, in words: "1-65535 之间的整数", "0.01-2.14 之间、最多 2 位小数的数". */
function rangeWords(rule: NumberRule): string {
  const d = decimalsOf(rule)
  const span = `${numberText(rule.min)}-${numberText(rule.max)} 之间`
  return d === 0 ? `${span}的整数` : `${span}、最多 ${d} 位小数的数`
}

/** The number a box's text stands for under `rule`, or why it is refused. */
export function readNumber(text: string, rule: NumberRule): NumberReading {
  const t = text.trim()
  const asked = rule.invalid ?? `请输入 ${rangeWords(rule)}`
  if (t === '') return rule.optional ? { value: null, refusal: '', mendable: false } : { value: null, refusal: asked, mendable: true }
  if (t.startsWith('-') && rule.min >= 0) return { value: null, refusal: asked, mendable: false }
  if (!NUMBER.test(t)) return { value: null, refusal: asked, mendable: unfinished(t, rule) }
  const fraction = t.includes('.') ? t.slice(t.indexOf('.') + 1) : ''
  const d = decimalsOf(rule)
  if (fraction.length > d) {
    return { value: null, refusal: d === 0 ? asked : `最多 ${d} 位小数`, mendable: false }
  }
  const n = Number(t)
  if (n > rule.max) {
    return { value: null, refusal: rule.above ?? `不能大于 ${numberText(rule.max)}（可填 ${rangeWords(rule)}）`, mendable: false }
  }
  if (n < rule.min) {
    const below = rule.below ?? `不能小于 ${numberText(rule.min)}（可填 ${rangeWords(rule)}）`
    return { value: null, refusal: below, mendable: typingMayReach(t, n, rule) }
  }
  return { value: n, refusal: '', mendable: false }
}

/**
 * Whether `t` is only the start of a number the field may take, which more
 * typing completes: the sign of a field that takes negative numbers ("-" on
 * the way to "-3"), or a point without digits yet in one that takes
 * fractions ("." or "-." on the way to ".5").
 */
function unfinished(t: string, rule: NumberRule): boolean {
  const digitsLeft = t.startsWith('-') ? t.slice(1) : t
  return digitsLeft === '' || (digitsLeft === '.' && decimalsOf(rule) > 0)
}

/**
 * Whether digits typed after `t` (a number n below the range) may still bring
 * it into the range: "1" on the way to "14", "2.1" on the way to "2.15".
 */
function typingMayReach(t: string, n: number, rule: NumberRule): boolean {
  if (n < 0) return false
  const d = decimalsOf(rule)
  const point = t.indexOf('.')
  if (point < 0) return n * 10 <= rule.max || (d > 0 && n + 1 > rule.min)
  const typed = t.length - point - 1
  return typed < d && n + 10 ** -typed > rule.min
}

/**
 * The refusal to show beside a box of `text` now: with `all` false (the field
 * not left, nothing sent yet) one that more typing may mend waits.
 */
export function shownRefusal(text: string, rule: NumberRule, all: boolean): string {
  return shownOf(readNumber(text, rule), all)
}

// A reading's refusal to show: one that more typing may mend waits unless all.
const shownOf = (r: NumberReading, all: boolean) => (r.refusal && (all || !r.mendable) ? r.refusal : '')

/**
 * The first box of a row whose refusal shows now, with that refusal led by
 * the box's label ("主机端口：不能大于 65535"); null when none does.
 */
export function firstRefusal<B extends { label: string; rule: NumberRule }>(
  boxes: readonly B[],
  textOf: (box: B) => string,
  all: boolean,
): { box: B; text: string } | null {
  for (const box of boxes) {
    const refusal = shownRefusal(textOf(box), box.rule, all)
    if (refusal) return { box, text: `${box.label}：${refusal}` }
  }
  return null
}

/** The text a box starts with for a value: as JavaScript prints it, "" for none. */
export function numberText(v: number | null | undefined): string {
  return v === null || v === undefined || !Number.isFinite(v) ? '' : String(v)
}

/** One number box of a form; bind `text` to the input, show `shown` beside it, call `leave` on blur. */
export interface NumberField {
  text: string
  /** The number typed, or null while the box is empty or refused. */
  readonly value: number | null
  /** Why the text is refused, '' when it is taken; a send is held back while it is not ''. */
  readonly refusal: string
  /** The refusal to show beside the field now. */
  readonly shown: string
  /** The box shows `v` again, and a waiting refusal waits again. */
  set(v: number | null): void
  /** The field was left: a refusal that waited for it is shown. */
  leave(): void
}

/** A number box under `rule` (a getter when the range follows other fields), starting at `initial`. */
export function numberField(rule: NumberRule | (() => NumberRule), initial: number | null = null): NumberField {
  const ruleNow = typeof rule === 'function' ? rule : () => rule
  const state = reactive({ text: numberText(initial), left: false })
  const reading = computed(() => readNumber(state.text, ruleNow()))
  return reactive({
    text: toRef(state, 'text'),
    value: computed(() => reading.value.value),
    refusal: computed(() => reading.value.refusal),
    shown: computed(() => shownOf(reading.value, state.left)),
    set(v: number | null) {
      state.text = numberText(v)
      state.left = false
    },
    leave() {
      state.left = true
    },
  })
}

/**
 * Before a send: every field shows its refusal, waiting or not; true when any
 * field refuses, and the send is then held back.
 */
export function refusesAny(...fields: NumberField[]): boolean {
  for (const f of fields) f.leave()
  return fields.some((f) => f.refusal !== '')
}
