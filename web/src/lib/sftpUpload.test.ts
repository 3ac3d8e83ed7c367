import { describe, expect, it, vi } from 'vitest'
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
// Chunks of 4 bytes.
const FOUR = { firstChunk: 4, minChunk: 4, maxChunk: 4 }

/** A promise with its resolve at hand. */
function gate() {
  let open: () => void = () => {}
  const opened = new Promise<void>((r) => (open = r))
  return { open, opened }
}

describe('UploadQueue', () => {
  it('sends every chunk, commits each file once and reports progress', async () => {
    const { transport, calls } = fakeTransport()
    const q = new UploadQueue(transport, [], () => {}, undefined, FOUR)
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
    const q = new UploadQueue(transport, [], () => {}, undefined, FOUR)
    const running = q.add([
      { file: blob(8), name: 'slow', target: '/d/slow' },
      { file: blob(8), name: 'fast', target: '/d/fast' },
    ])
    // Cancelled once its first chunk is on its way.
    await vi.waitFor(() => expect(calls.some((c) => c.startsWith('chunk id:/d/slow'))).toBe(true))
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
    const q = new UploadQueue(transport, [], () => {}, undefined, FOUR)
    await q.add([{ file: blob(12), name: 'x', target: '/d/x' }])
    expect(q.items[0].state).toBe('failed')
    expect(q.items[0].error).toBe('写入分片失败: disk full')
    expect(calls).toContain('cancel id:/d/x')
    expect(calls).not.toContain('commit id:/d/x')
  })

  it('says what a file waits for before its first byte and after its last', async () => {
    const seen: string[] = []
    const checked = gate()
    const started = gate()
    const committed = gate()
    const { transport } = fakeTransport()
    const q = new UploadQueue(
      {
        ...transport,
        start: async (target, size, signal) => {
          await started.opened
          return transport.start(target, size, signal)
        },
        commit: async (id, signal) => {
          await committed.opened
          return transport.commit(id, signal)
        },
      },
      [],
      () => {
        const row = q.items.map((i) => `${i.name}:${i.state}/${i.phase}`).join(' ')
        if (seen[seen.length - 1] !== row) seen.push(row)
      },
      undefined,
      FOUR,
    )
    const running = q.add(
      [
        { file: blob(6), name: 'keep', target: '/d/keep' },
        { file: blob(6), name: 'skip', target: '/d/skip' },
      ],
      async (files) => {
        await checked.opened
        return files.filter((f) => f.name === 'keep')
      },
    )
    await Promise.resolve()
    expect(q.items.map((i) => i.phase)).toEqual(['checking', 'checking'])
    checked.open()
    await vi.waitFor(() => expect(q.items.map((i) => `${i.name}:${i.phase}`)).toEqual(['keep:opening']))
    started.open()
    await vi.waitFor(() => expect(q.items[0].phase).toBe('finishing'))
    expect(q.items[0].sent).toBe(6)
    committed.open()
    expect(await running).toBe(1)
    expect(q.items.map((i) => i.state)).toEqual(['done'])
    expect(seen).toEqual([
      'keep:queued/checking skip:queued/checking',
      'keep:queued/queued',
      'keep:uploading/opening',
      'keep:uploading/sending',
      'keep:uploading/finishing',
      'keep:done/finishing',
    ])
  })

  it('a check that keeps nothing leaves nothing in the list and sends nothing', async () => {
    const { transport, calls } = fakeTransport()
    const q = new UploadQueue(transport, [], () => {}, undefined, FOUR)
    expect(await q.add([{ file: blob(3), name: 'a', target: '/d/a' }], async () => [])).toBe(0)
    expect(q.items).toEqual([])
    expect(calls).toEqual([])
  })

  it('takes back the bytes a failed chunk had counted', async () => {
    let now = 0
    const sentSeen: number[] = []
    // Chunks answer one after another: at 1 s, at 2 s, and the third fails
    // after a part of it could have been counted.
    const answered = [gate(), gate()]
    const q: UploadQueue = new UploadQueue(
      {
        start: async () => 'id',
        chunk: async (_id, offset, data, _signal, onBytes) => {
          onBytes(data.size)
          const n = offset / 1024
          if (n > 0) await answered[n - 1].opened
          await Promise.resolve()
          if (n < 2) {
            now = 1000 * (n + 1)
            setTimeout(() => answered[n].open(), 0)
            return
          }
          now = 2800
          onBytes(data.size)
          sentSeen.push(q.items[0].sent)
          throw new Error('写入分片失败: connection lost')
        },
        commit: async () => {},
        cancel: async () => {},
      },
      [],
      () => {},
      undefined,
      { firstChunk: 1024, minChunk: 1024, maxChunk: 1024 },
      () => now,
    )
    await q.add([{ file: blob(3 * 1024), name: 'f', target: '/d/f' }])
    expect(sentSeen[0]).toBeGreaterThan(2048)
    expect(q.items[0].state).toBe('failed')
    expect(q.items[0].sent).toBe(2048)
  })
})
