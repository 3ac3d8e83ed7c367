// The chunked upload scheduler: a file goes up in chunks, at most 4 chunks of
// one file at once and at most 2 files at once, and each file ends with a
// commit once all its chunks arrived. Chunks are of 1 MiB unless the caller
// sizes each one as it is cut. The transport (which requests a chunk or a
// commit is) belongs to the caller.

export const CHUNK_SIZE = 1048576
export const CHUNKS_PER_FILE = 4
export const FILES_AT_ONCE = 2

export interface UploadHooks<F> {
  size(file: F): number
  /** Optional first request of a file (for example to obtain an upload id). */
  begin?(file: F, signal: AbortSignal): Promise<void>
  /** The size of the file's next chunk, asked as each chunk is cut (the fixed size when absent). */
  chunkSize?(file: F): number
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

/**
 * Runs the items `next` hands out, at most `limit` at once, until it has no
 * more (null) or `stop()` says so.
 */
async function pool<T>(next: () => T | null, limit: number, run: (item: T) => Promise<void>, stop: () => boolean = () => false): Promise<void> {
  const worker = async () => {
    for (let item = stop() ? null : next(); item !== null; item = stop() ? null : next()) await run(item)
  }
  await Promise.all(Array.from({ length: limit }, worker))
}

/** Hands out the items of a list one by one. */
function each<T>(items: T[]): () => T | null {
  let i = 0
  return () => (i < items.length ? items[i++] : null)
}

async function uploadOne<F>(file: F, hooks: UploadHooks<F>, chunkSize: number, chunksPerFile: number, signal: AbortSignal): Promise<void> {
  const total = hooks.size(file)
  await hooks.begin?.(file, signal)
  let sent = 0
  let failure: { error: unknown } | null = null
  // Each chunk is cut when a slot frees, so its size may follow what the
  // chunks before it showed.
  let offset = 0
  let index = 0
  const cut = () => {
    if (offset >= total) return null
    const size = Math.max(1, Math.floor(hooks.chunkSize?.(file) ?? chunkSize))
    const range = { i: index++, start: offset, end: Math.min(total, offset + size) }
    offset = range.end
    return range
  }
  await pool(
    cut,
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
  await pool(each(files.map((file, index) => ({ file, index }))), filesAtOnce, async ({ file, index }) => {
    try {
      await uploadOne(file, hooks, chunkSize, chunksPerFile, signal)
      results.set(index, { file, ok: true })
    } catch (error) {
      results.set(index, { file, ok: false, error })
    }
  })
  return files.map((file, index) => results.get(index) ?? { file, ok: false, error: signal.reason ?? new Error('aborted') })
}
