// The chunked upload scheduler: a file goes up in chunks of 1 MiB, at most 4
// chunks of one file at once and at most 2 files at once, and each file ends
// with a commit once all its chunks arrived. The transport (which requests a
// chunk or a commit is) belongs to the caller.

export const CHUNK_SIZE = 1048576
export const CHUNKS_PER_FILE = 4
export const FILES_AT_ONCE = 2

export interface UploadHooks<F> {
  size(file: F): number
  /** Optional first request of a file (for example to obtain an upload id). */
  begin?(file: F, signal: AbortSignal): Promise<void>
  /** Sends bytes [start, end) as chunk `index`. */
  sendChunk(file: F, index: number, start: number, end: number, signal: AbortSignal): Promise<void>
  commit(file: F, signal: AbortSignal): Promise<void>
  /** Bytes of the file confirmed so far. */
  onProgress?(file: F, sent: number, total: number): void
}

export interface UploadLimits {
  chunkSize?: number
  chunksPerFile?: number
  filesAtOnce?: number
  signal?: AbortSignal
}

export type UploadResult<F> = { file: F; ok: true } | { file: F; ok: false; error: unknown }

export function chunkRanges(size: number, chunkSize = CHUNK_SIZE): Array<[number, number]> {
  const out: Array<[number, number]> = []
  for (let start = 0; start < size; start += chunkSize) out.push([start, Math.min(size, start + chunkSize)])
  return out
}

/** Runs `jobs` with at most `limit` running at once; stops taking new ones when `stop()` says so. */
async function pool<T>(items: T[], limit: number, run: (item: T) => Promise<void>, stop: () => boolean = () => false): Promise<void> {
  let next = 0
  const worker = async () => {
    while (next < items.length && !stop()) {
      const item = items[next++]
      await run(item)
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
}

async function uploadOne<F>(file: F, hooks: UploadHooks<F>, chunkSize: number, chunksPerFile: number, signal: AbortSignal): Promise<void> {
  const total = hooks.size(file)
  await hooks.begin?.(file, signal)
  let sent = 0
  let failure: { error: unknown } | null = null
  const ranges = chunkRanges(total, chunkSize).map((r, i) => ({ i, start: r[0], end: r[1] }))
  await pool(
    ranges,
    chunksPerFile,
    async ({ i, start, end }) => {
      try {
        await hooks.sendChunk(file, i, start, end, signal)
        sent += end - start
        hooks.onProgress?.(file, sent, total)
      } catch (error) {
        failure ??= { error }
      }
    },
    () => failure !== null || signal.aborted,
  )
  if (failure) throw (failure as { error: unknown }).error
  if (signal.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError')
  await hooks.commit(file, signal)
  if (total === 0) hooks.onProgress?.(file, 0, 0)
}

/**
 * Uploads every file and answers one result per file, in the input order. A
 * failed chunk stops its own file (no further chunks, no commit) and leaves the
 * others running; an abort stops them all.
 */
export async function runUploads<F>(files: F[], hooks: UploadHooks<F>, limits: UploadLimits = {}): Promise<UploadResult<F>[]> {
  const chunkSize = limits.chunkSize ?? CHUNK_SIZE
  const chunksPerFile = limits.chunksPerFile ?? CHUNKS_PER_FILE
  const filesAtOnce = limits.filesAtOnce ?? FILES_AT_ONCE
  const signal = limits.signal ?? new AbortController().signal
  const results = new Map<number, UploadResult<F>>()
  await pool(files.map((file, index) => ({ file, index })), filesAtOnce, async ({ file, index }) => {
    try {
      await uploadOne(file, hooks, chunkSize, chunksPerFile, signal)
      results.set(index, { file, ok: true })
    } catch (error) {
      results.set(index, { file, ok: false, error })
    }
  })
  return files.map((file, index) => results.get(index) ?? { file, ok: false, error: signal.reason ?? new Error('aborted') })
}

/** Speed and remaining time of one transfer, smoothed over a short window. */
export class TransferMeter {
  private samples: Array<{ t: number; bytes: number }> = []
  constructor(private readonly windowMs = 3000) {}

  add(bytes: number, now: number = Date.now()): void {
    this.samples.push({ t: now, bytes })
    while (this.samples.length > 2 && now - this.samples[0].t > this.windowMs) this.samples.shift()
  }

  /** Bytes per second over the window, 0 until two samples exist. */
  speed(): number {
    if (this.samples.length < 2) return 0
    const a = this.samples[0], b = this.samples[this.samples.length - 1]
    const dt = (b.t - a.t) / 1000
    return dt > 0 ? (b.bytes - a.bytes) / dt : 0
  }

  /** Seconds left for `total` bytes, or null while the speed is unknown. */
  remaining(total: number): number | null {
    const v = this.speed()
    if (v <= 0 || this.samples.length === 0) return null
    return Math.max(0, (total - this.samples[this.samples.length - 1].bytes) / v)
  }
}

export function formatBytes(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024
    i++
  }
  return `${i === 0 ? n : n.toFixed(n >= 100 ? 0 : 1)} ${units[i]}`
}
