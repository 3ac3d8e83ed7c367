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

/**
 * Asks before a destructive action: a warning box whose red button (`confirmText`,
 * "删除" by default) goes ahead and whose "取消" does not. Answers true only when
 * the user confirmed; cancelling or closing the box answers false.
 */
export async function confirmDanger(message: string, title: string, confirmText = '删除'): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: confirmText,
      cancelButtonText: '取消',
      confirmButtonClass: 'el-button--danger',
    })
    return true
  } catch {
    return false
  }
}
