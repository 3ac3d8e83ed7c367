import { describe, expect, it } from 'vitest'
import { UploadQueue, type UploadTransport } from './sftpUpload'

// A transport that records the calls and can hold or fail chunks.
function fakeTransport(opts: { failAt?: number; holdTarget?: string } = {}) {
  const calls: string[] = []
  let held: (() => void) | null = null
  const transport: UploadTransport = {
    async start(target, size) {
      calls.push(`start ${target} ${size}`)
      return `id:${target}`
    },
    chunk(id, offset, data, signal, onBytes) {
      calls.push(`chunk ${id} ${offset} ${data.size}`)
      if (offset === opts.failAt) return Promise.reject(new Error('写入分片失败: disk full'))
      onBytes(data.size / 2)
      return new Promise((resolve, reject) => {
        const done = () => (signal.aborted ? reject(signal.reason) : resolve())
        signal.addEventListener('abort', () => reject(signal.reason), { once: true })
        if (id === `id:${opts.holdTarget}`) held = done
        else setTimeout(done, 0)
      })
    },
    async commit(id) {
      calls.push(`commit ${id}`)
    },
    async cancel(id) {
      calls.push(`cancel ${id}`)
    },
  }
  return { transport, calls, release: () => held?.() }
}

const blob = (n: number) => new Blob([new Uint8Array(n)])

describe('UploadQueue', () => {
  it('sends every chunk, commits each file once and reports progress', async () => {
    const { transport, calls } = fakeTransport()
    const q = new UploadQueue(transport, [], () => {}, undefined, 4)
    await q.add([
      { file: blob(10), name: 'a', target: '/d/a' },
      { file: blob(0), name: 'e', target: '/d/e' },
    ])
    expect(q.items.map((i) => [i.name, i.state, i.sent])).toEqual([['a', 'done', 10], ['e', 'done', 0]])
    expect(calls.filter((c) => c.startsWith('chunk id:/d/a')).sort()).toEqual(['chunk id:/d/a 0 4', 'chunk id:/d/a 4 4', 'chunk id:/d/a 8 2'])
    expect(calls.filter((c) => c.startsWith('commit')).sort()).toEqual(['commit id:/d/a', 'commit id:/d/e'])
    expect(calls.some((c) => c.startsWith('cancel'))).toBe(false)
  })

  it('cancels one file and lets the other finish', async () => {
    const { transport, calls } = fakeTransport({ holdTarget: '/d/slow' })
    const q = new UploadQueue(transport, [], () => {}, undefined, 4)
    const running = q.add([
      { file: blob(8), name: 'slow', target: '/d/slow' },
      { file: blob(8), name: 'fast', target: '/d/fast' },
    ])
    await new Promise((r) => setTimeout(r, 5))
    q.cancel(q.items[0].key)
    await running
    expect(q.items.map((i) => i.state)).toEqual(['cancelled', 'done'])
    expect(calls).toContain('cancel id:/d/slow')
    expect(calls).not.toContain('commit id:/d/slow')
    q.clearFinished()
    expect(q.items).toEqual([])
  })

  it('a failed chunk fails its file with the server text and drops the upload', async () => {
    const { transport, calls } = fakeTransport({ failAt: 4 })
    const q = new UploadQueue(transport, [], () => {}, undefined, 4)
    await q.add([{ file: blob(12), name: 'x', target: '/d/x' }])
    expect(q.items[0].state).toBe('failed')
    expect(q.items[0].error).toBe('写入分片失败: disk full')
    expect(calls).toContain('cancel id:/d/x')
    expect(calls).not.toContain('commit id:/d/x')
  })
})
