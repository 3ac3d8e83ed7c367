import { effectScope, nextTick, ref } from 'vue'
import { afterEach, describe, expect, it } from 'vitest'
import { ApiError } from '../api/client'
import { targetLoader, type TargetLoadOptions } from './targetLoad'

// A fetch whose answers the test hands out, in any order.
function pendingFetch() {
  const calls: { target: number; signal: AbortSignal; resolve: (v: string[]) => void; reject: (e: unknown) => void }[] = []
  const fetch = (target: number, signal: AbortSignal) =>
    new Promise<string[]>((resolve, reject) => {
      calls.push({ target, signal, resolve, reject })
    })
  return { calls, fetch }
}

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('target loads', () => {
  let scope = effectScope()
  afterEach(() => {
    scope.stop()
    scope = effectScope()
  })

  function start(o: Partial<TargetLoadOptions<string[] | null>> = {}) {
    const target = ref(1)
    const f = pendingFetch()
    const loader = scope.run(() => targetLoader(() => target.value, f.fetch, { initial: null, failure: '读取失败', ...o }))!
    return { target, ...f, loader }
  }

  it('loads again for a new target and keeps only the latest answer', async () => {
    const loaded: (string[] | null)[] = []
    const { target, calls, loader } = start({ onLoaded: (d) => loaded.push(d) })
    void loader.load()
    expect(loader.loading.value).toBe(true)
    target.value = 2
    await nextTick()
    expect(calls.map((c) => c.target)).toEqual([1, 2])
    expect(calls.map((c) => c.signal.aborted)).toEqual([true, false])

    calls[1].resolve(['host 2'])
    await settle()
    expect(loader.data.value).toEqual(['host 2'])
    expect(loader.loading.value).toBe(false)

    // The first host answers last: it was overtaken and changes nothing.
    calls[0].resolve(['host 1'])
    await settle()
    expect(loader.data.value).toEqual(['host 2'])
    expect(loaded).toEqual([['host 2']])

    // A failure overtaken by a newer load is dropped as well.
    void loader.load()
    void loader.load()
    calls[3].resolve(['again'])
    calls[2].reject(new ApiError(502, '连接失败'))
    await settle()
    expect(loader.error.value).toBe('')
    expect(loader.data.value).toEqual(['again'])

    // The view goes while a load runs: it is aborted and lands nowhere.
    void loader.load()
    loader.cancel()
    expect(calls[4].signal.aborted).toBe(true)
    expect(loader.loading.value).toBe(false)
    calls[4].resolve(['too late'])
    await settle()
    expect(loader.data.value).toEqual(['again'])
  })

  it('shows the failure, keeping the last data unless asked to clear it', async () => {
    for (const clearOnError of [false, true]) {
      const { calls, loader } = start({ clearOnError })
      void loader.load()
      calls[0].resolve(['a'])
      await settle()
      void loader.load()
      calls[1].reject(new ApiError(502, '读取服务列表失败: 连接被拒绝'))
      await settle()
      expect(loader.error.value).toBe('读取服务列表失败: 连接被拒绝')
      expect(loader.data.value).toEqual(clearOnError ? null : ['a'])
      expect(loader.loading.value).toBe(false)

      void loader.load()
      calls[2].reject(new Error(''))
      await settle()
      expect(loader.error.value).toBe('读取失败')

      void loader.load()
      calls[3].resolve(['b'])
      await settle()
      expect(loader.error.value).toBe('')
    }
  })

  it('refreshes without the spinner, and never over a load on its way', async () => {
    const { calls, loader } = start()
    void loader.refresh()
    expect(loader.loading.value).toBe(false)
    calls[0].resolve(['a'])
    await settle()
    expect(loader.data.value).toEqual(['a'])

    // A refresh while the user's load runs asks nothing more.
    void loader.load()
    void loader.refresh()
    expect(calls.length).toBe(2)
    expect(loader.loading.value).toBe(true)
    calls[1].resolve(['b'])
    await settle()
    expect(loader.loading.value).toBe(false)

    // The user's load overtakes a refresh: the spinner is the load's, the answer too.
    void loader.refresh()
    void loader.load()
    expect(calls[2].signal.aborted).toBe(true)
    expect(loader.loading.value).toBe(true)
    calls[3].resolve(['c'])
    calls[2].resolve(['stale'])
    await settle()
    expect(loader.data.value).toEqual(['c'])

    // A failed refresh says so, the list stays.
    void loader.refresh()
    calls[4].reject(new ApiError(502, '读取容器列表失败: 连接被拒绝'))
    await settle()
    expect(loader.error.value).toBe('读取容器列表失败: 连接被拒绝')
    expect(loader.data.value).toEqual(['c'])
    expect(loader.loading.value).toBe(false)
  })
})
