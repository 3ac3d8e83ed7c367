import { describe, expect, it } from 'vitest'
import { CHUNK_SIZE, CHUNKS_PER_FILE, FILES_AT_ONCE, runUploads } from './upload'

interface F {
  name: string
  size: number
}

const tick = () => new Promise((r) => setTimeout(r, 0))

function recorder(failAt?: { file: string; index: number }) {
  const log: string[] = []
  let active = 0
  let maxActive = 0
  const perFile = new Map<string, number>()
  let maxPerFile = 0
  const activeFiles = new Set<string>()
  let maxFiles = 0
  return {
    log,
    get maxActive() {
      return maxActive
    },
    get maxPerFile() {
      return maxPerFile
    },
    get maxFiles() {
      return maxFiles
    },
    hooks: {
      size: (f: F) => f.size,
      begin: async (f: F) => {
        activeFiles.add(f.name)
        maxFiles = Math.max(maxFiles, activeFiles.size)
      },
      sendChunk: async (f: F, index: number, start: number, end: number) => {
        active++
        const n = (perFile.get(f.name) ?? 0) + 1
        perFile.set(f.name, n)
        maxActive = Math.max(maxActive, active)
        maxPerFile = Math.max(maxPerFile, n)
        await tick()
        await tick()
        active--
        perFile.set(f.name, (perFile.get(f.name) ?? 1) - 1)
        if (failAt && failAt.file === f.name && failAt.index === index) throw new Error('写入失败')
        log.push(`${f.name}#${index}:${start}-${end}`)
      },
      commit: async (f: F) => {
        log.push(`${f.name}:commit`)
        activeFiles.delete(f.name)
      },
    },
  }
}

// The ranges a file was sent in, as [start, end) in the order they were cut.
async function rangesOf(size: number, chunkSize?: (n: number) => number): Promise<Array<[number, number]>> {
  const ranges: Array<[number, number, number]> = []
  let asked = 0
  await runUploads([{ name: 'r', size }], {
    size: (f) => f.size,
    chunkSize: chunkSize && (() => chunkSize(asked++)),
    sendChunk: async (_f, index, start, end) => {
      ranges.push([index, start, end])
    },
    commit: async () => {},
  })
  return ranges.sort((a, b) => a[0] - b[0]).map(([, s, e]) => [s, e])
}

describe('cutting a file into chunks', () => {
  it('cuts at 1 MiB with a short last chunk', async () => {
    expect(CHUNK_SIZE).toBe(1048576)
    expect(await rangesOf(0)).toEqual([])
    expect(await rangesOf(1)).toEqual([[0, 1]])
    expect(await rangesOf(CHUNK_SIZE)).toEqual([[0, CHUNK_SIZE]])
    expect(await rangesOf(2 * CHUNK_SIZE + 5)).toEqual([
      [0, CHUNK_SIZE],
      [CHUNK_SIZE, 2 * CHUNK_SIZE],
      [2 * CHUNK_SIZE, 2 * CHUNK_SIZE + 5],
    ])
  })

  it('cuts each chunk at the size asked for when it is cut, covering the file once', async () => {
    const sizes = [3, 10, 1, 7]
    expect(await rangesOf(30, (n) => sizes[n % sizes.length])).toEqual([
      [0, 3],
      [3, 13],
      [13, 14],
      [14, 21],
      [21, 24],
      [24, 30],
    ])
  })
})

describe('runUploads', () => {
  it('keeps to 4 chunks per file and 2 files at once, and commits each file after its chunks', async () => {
    const files: F[] = [
      { name: 'a', size: 9 * CHUNK_SIZE + 1 },
      { name: 'b', size: 3 * CHUNK_SIZE },
      { name: 'c', size: 0 },
      { name: 'd', size: 6 * CHUNK_SIZE },
    ]
    const r = recorder()
    const results = await runUploads(files, r.hooks)
    expect(results.map((x) => x.ok)).toEqual([true, true, true, true])
    expect(r.maxPerFile).toBe(CHUNKS_PER_FILE)
    expect(r.maxFiles).toBe(FILES_AT_ONCE)
    expect(r.maxActive).toBeLessThanOrEqual(CHUNKS_PER_FILE * FILES_AT_ONCE)
    for (const f of files) {
      const chunks = r.log.filter((l) => l.startsWith(f.name + '#'))
      expect(chunks).toHaveLength(Math.ceil(f.size / CHUNK_SIZE))
      const commit = r.log.indexOf(`${f.name}:commit`)
      expect(commit).toBeGreaterThan(-1)
      for (const c of chunks) expect(r.log.indexOf(c)).toBeLessThan(commit)
    }
  })

  it('stops a file at its first failed chunk without a commit and finishes the others', async () => {
    const files: F[] = [
      { name: 'bad', size: 20 * CHUNK_SIZE },
      { name: 'good', size: 2 * CHUNK_SIZE },
    ]
    const r = recorder({ file: 'bad', index: 1 })
    const results = await runUploads(files, r.hooks)
    expect(results[0]).toMatchObject({ ok: false, error: new Error('写入失败') })
    expect(results[1].ok).toBe(true)
    expect(r.log).not.toContain('bad:commit')
    // Chunks already in flight may finish, but no new ones start after the failure.
    expect(r.log.filter((l) => l.startsWith('bad#')).length).toBeLessThan(CHUNKS_PER_FILE + 1)
    expect(r.log).toContain('good:commit')
  })

  it('reports progress up to the file size', async () => {
    const seen: number[] = []
    const size = 2 * CHUNK_SIZE + 10
    await runUploads([{ name: 'p', size }], {
      size: (f) => f.size,
      sendChunk: async () => {},
      commit: async () => {},
      onProgress: (_f, sent, total) => {
        expect(total).toBe(size)
        seen.push(sent)
      },
    })
    expect(seen[seen.length - 1]).toBe(size)
    expect([...seen].sort((a, b) => a - b)).toEqual(seen)
  })

  it('an abort fails every file that had not finished', async () => {
    const ac = new AbortController()
    const results = await runUploads(
      [{ name: 'x', size: 8 * CHUNK_SIZE }],
      {
        size: (f) => f.size,
        sendChunk: async (_f, index) => {
          if (index === 0) ac.abort()
          await tick()
        },
        commit: async () => {
          throw new Error('must not commit')
        },
      },
      { signal: ac.signal },
    )
    expect(results[0].ok).toBe(false)
  })
})
