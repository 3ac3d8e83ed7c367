import { h, type VNode } from 'vue'
import { ElMessageBox } from 'element-plus'
import { errorText, isAbort } from './client'
import { closeAllMessages, showMessage } from '../lib/messages'
import { failureParts } from '../lib/text'

// Every message goes to the one stack of lib/messages.ts: errors and caveats
// stay there until the user closes them, their text selectable (a refusal
// often says what to type instead); a success goes by itself. Leaving the
// page closes them all (main.ts).

/** Shows a failed call's server text to the user until closed; a cancelled call shows nothing. */
export function showError(e: unknown, fallback?: string): void {
  if (isAbort(e)) return
  showMessage({ kind: 'error', text: errorText(e, fallback), lasting: true, grouped: true })
}

/**
 * Shows a failed call whose server text ends with the words of the host's
 * tool that refused ("添加定时任务失败: crontab 拒绝了该任务: "-":1: bad minute"):
 * the Chinese line, with the tool's words on lines of their own under it.
 */
export function showToolRefusal(e: unknown, fallback?: string): void {
  if (isAbort(e)) return
  const { lead, words } = failureParts(errorText(e, fallback))
  showMessage({ kind: 'error', text: lead, words, lasting: true, grouped: true })
}

/** Tells that an action went through; the message goes by itself after a few seconds. */
export function showSuccess(message: string): void {
  showMessage({ kind: 'success', text: message, grouped: true })
}

/** Tells something in passing (a skipped file, a way round a refusal of the browser); it goes by itself. */
export function showNotice(message: string, kind: 'info' | 'warning' = 'info'): void {
  showMessage({ kind, text: message, grouped: true })
}

/**
 * Tells that an action went through, or did nothing, with a caveat the user
 * must read (a release that found no ban, say): it stays until closed.
 */
export function showWarning(message: string): void {
  showMessage({ kind: 'warning', text: message, lasting: true, grouped: true })
}

/**
 * Tells what an action left behind, in one sentence that stays until closed,
 * with the host's own words on why under a "详情" that opens them (none when
 * `detail` is empty).
 */
export function showOutcome(type: 'warning' | 'error', outcome: string, detail = ''): void {
  showMessage({ kind: type, text: outcome, detail, lasting: true })
}

/** Closes every message: the page they were about has been left. */
export function closeMessages(): void {
  closeAllMessages()
}

const SAFE_CHOICE = 'confirm-safe-choice'

/**
 * Moves the focus to the box's "取消" once the box has taken it, so that an
 * Enter or Space pressed by habit keeps what the user has. Gives up after a
 * second (the box was closed already, say).
 */
function focusSafeChoice() {
  const deadline = Date.now() + 1000
  const step = () => {
    const cancel = document.querySelector<HTMLElement>(`.el-message-box .${SAFE_CHOICE}`)
    if (cancel && cancel.closest('.el-message-box')?.contains(document.activeElement)) {
      cancel.focus()
      return
    }
    if (Date.now() < deadline) requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
}

/**
 * Asks before a destructive action: a warning box whose red button (`confirmText`,
 * "删除" by default) goes ahead and whose `cancelText` ("取消"), focused when
 * the box opens, does not. Answers true only when the user confirmed; cancelling or closing
 * the box answers false. A message built of nodes keeps parts whole that must
 * not break (a symbolic mode, whose hyphens would otherwise end a line).
 */
export async function confirmDanger(message: string | VNode, title: string, confirmText = '删除', cancelText = '取消'): Promise<boolean> {
  try {
    const answer = ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: confirmText,
      cancelButtonText: cancelText,
      confirmButtonClass: 'el-button--danger',
      cancelButtonClass: SAFE_CHOICE,
      autofocus: false,
    })
    focusSafeChoice()
    await answer
    return true
  } catch {
    return false
  }
}

/**
 * Asks for a destructive action that the user confirms by typing name; true
 * once it is typed and confirmed. The name stands on its own line above the
 * box: as the box's placeholder it made the empty box look filled in.
 */
export async function confirmTypedName(message: string, title: string, name: string): Promise<boolean> {
  try {
    await ElMessageBox.prompt(h('div', [h('p', message), h('p', { class: 'typed-name', 'data-test': 'typed-name' }, name)]), title, {
      type: 'warning',
      confirmButtonText: '删除',
      cancelButtonText: '取消',
      confirmButtonClass: 'el-button--danger',
      inputPlaceholder: '在此输入名称',
      inputValidator: (v: string) => v === name || '名称不一致',
    })
    return true
  } catch {
    return false
  }
}
