import { ElMessage } from 'element-plus'
import { errorText, isAbort } from './client'

/** Shows a failed call's server text to the user; a cancelled call shows nothing. */
export function showError(e: unknown, fallback?: string): void {
  if (isAbort(e)) return
  ElMessage({ type: 'error', message: errorText(e, fallback), grouping: true, showClose: true })
}

export function showSuccess(message: string): void {
  ElMessage({ type: 'success', message, grouping: true })
}
