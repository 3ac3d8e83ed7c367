// What a monitor tab or panel shows of its host, loaded when it is mounted,
// again whenever it is pointed at another host, and on demand (refresh, after
// a change). Only the latest load lands: a load overtaken by a newer one (the
// user moved to another host meanwhile) leaves data, error and the spinner to
// the newer one, so one host's answer never shows under another host. The
// overtaken request is aborted, as is the one running when the view goes.
// A view that keeps its list fresh by itself uses refresh(), which shows no
// spinner, so a list read again every few seconds does not flicker.
import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { errorText } from '../api/client'

export interface TargetLoadOptions<T> {
  /** What `data` holds before the first load. */
  initial: T
  /** The message shown for a failure that brings no text of its own. */
  failure: string
  /** Puts `initial` back when a load fails; otherwise the last data stays on screen under the error. */
  clearOnError?: boolean
  /** Runs after each load that succeeded and was not overtaken. */
  onLoaded?: (data: T) => unknown
}

export interface TargetLoad<T> {
  data: Ref<T>
  loading: Ref<boolean>
  /** The last load's failure, '' after a success. */
  error: Ref<string>
  load: () => Promise<void>
  /** A load without the spinner, skipped while another is on its way; its failure shows as a load's does. */
  refresh: () => Promise<void>
  /** Aborts the running load; its answer is dropped. */
  cancel: () => void
}

/** The loads of one view, again whenever `target` changes; `useTargetLoad` also loads on mount. */
export function targetLoader<K, T>(
  target: () => K,
  fetch: (target: K, signal: AbortSignal) => Promise<T>,
  o: TargetLoadOptions<T>,
): TargetLoad<T> {
  const data = ref(o.initial) as Ref<T>
  const loading = ref(false)
  const error = ref('')
  let latest = 0
  let running: AbortController | null = null

  function cancel() {
    latest++
    running?.abort()
    running = null
    loading.value = false
  }

  async function run(quiet: boolean) {
    running?.abort()
    const aborter = new AbortController()
    running = aborter
    const mine = ++latest
    if (!quiet) loading.value = true
    let value: T
    try {
      value = await fetch(target(), aborter.signal)
      if (mine !== latest) return
      data.value = value
      error.value = ''
    } catch (e) {
      if (mine !== latest) return
      if (o.clearOnError) data.value = o.initial
      error.value = errorText(e, o.failure)
      return
    } finally {
      if (mine === latest) {
        loading.value = false
        running = null
      }
    }
    await o.onLoaded?.(value)
  }

  const load = () => run(false)
  async function refresh() {
    if (running) return
    await run(true)
  }

  watch(target, () => void load(), { deep: true })
  return { data, loading, error, load, refresh, cancel }
}

export function useTargetLoad<K, T>(
  target: () => K,
  fetch: (target: K, signal: AbortSignal) => Promise<T>,
  o: TargetLoadOptions<T>,
): TargetLoad<T> {
  const loader = targetLoader(target, fetch, o)
  onMounted(loader.load)
  onBeforeUnmount(loader.cancel)
  return loader
}
