import { h } from 'vue'
import { ElMessage, ElMessageBox } from 'element-plus'
import { errorText, isAbort } from './client'

/** Shows a failed call's server text to the user; a cancelled call shows nothing. */
export function showError(e: unknown, fallback?: string): void {
  if (isAbort(e)) return
  ElMessage({ type: 'error', message: errorText(e, fallback), grouping: true, showClose: true })
}

export function showSuccess(message: string): void {
  ElMessage({ type: 'success', message, grouping: true })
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
 * "删除" by default) goes ahead and whose "取消", focused when the box opens,
 * does not. Answers true only when the user confirmed; cancelling or closing
 * the box answers false.
 */
export async function confirmDanger(message: string, title: string, confirmText = '删除'): Promise<boolean> {
  try {
    const answer = ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: confirmText,
      cancelButtonText: '取消',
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
