// Uploads of the file panel: every picked or dropped file becomes an item
// with its own progress, speed, time left and cancel, sent through the
// chunk scheduler of upload.ts (start, chunks by offset, commit). A cancelled
// or failed file tells the server to drop its temporary file; the other files
// go on. What an item shows comes from uploadProgress.ts: the step it is at
// before its first byte and after its last, and the bytes the host took.
import { runUploads } from './upload'
import { UploadMeter, type ChunkInFlight, type MeterOptions, type UploadPhase } from './uploadProgress'

export type UploadState = 'queued' | 'uploading' | 'done' | 'failed' | 'cancelled'

export interface UploadItem {
  key: number
  name: string
  /** The remote path the file goes to. */
  target: string
  size: number
  /** Bytes counted as arrived on the host. */
  sent: number
  state: UploadState
  /** The step of a queued or uploading file. */
  phase: UploadPhase
  error: string
  /** Bytes per second, null while unknown. */
  speed: number | null
  /** Seconds left, null while unknown. */
  remaining: number | null
}

/** The requests of an upload; the file panel binds them to its host. */
export interface UploadTransport {
  start(target: string, size: number, signal: AbortSignal): Promise<string>
  chunk(uploadId: string, offset: number, data: Blob, signal: AbortSignal, onBytes: (sent: number) => void): Promise<void>
  commit(uploadId: string, signal: AbortSignal): Promise<void>
  cancel(uploadId: string): Promise<void>
}

export interface UploadFile {
  file: Blob
  name: string
  target: string
}

interface Job {
  item: UploadItem
  file: Blob
  controller: AbortController
  uploadId: string
  confirmed: number
  /** The chunks on their way, by index. */
  running: Map<number, ChunkInFlight>
  meter: UploadMeter
}

// How often the rows of files being sent are brought up to date between
// events, so that a stall shows as one.
const TICK_MS = 500

let nextKey = 1

/**
 * A set of uploads. `items` is the list to show (make it reactive by passing
 * a reactive array); `changed` is called after every change of an item.
 */
export class UploadQueue {
  private jobs = new Map<number, Job>()
  private ticker: ReturnType<typeof setInterval> | null = null

  constructor(
    private readonly transport: UploadTransport,
    readonly items: UploadItem[] = [],
    private readonly changed: () => void = () => {},
    private readonly errorText: (e: unknown) => string = (e) => (e instanceof Error ? e.message : String(e)),
    private readonly meterOptions: MeterOptions = {},
    private readonly now: () => number = () => performance.now(),
  ) {}

  /**
   * Lists the files and runs them; resolves when all ended, with how many
   * were sent. With `check`, the files are first shown as being checked
   * while it runs; it answers those to send, and the others leave the list.
   */
  async add(files: UploadFile[], check?: (files: UploadFile[]) => Promise<UploadFile[]>): Promise<number> {
    const jobs: Job[] = files.map(({ file, name, target }) => {
      this.items.push({
        key: nextKey++,
        name,
        target,
        size: file.size,
        sent: 0,
        state: 'queued',
        phase: check ? 'checking' : 'queued',
        error: '',
        speed: null,
        remaining: null,
      })
      // The reactive proxy of the item just added, when items is reactive.
      const item = this.items[this.items.length - 1]
      const job: Job = { item, file, controller: new AbortController(), uploadId: '', confirmed: 0, running: new Map(), meter: new UploadMeter(file.size, this.meterOptions) }
      this.jobs.set(item.key, job)
      return job
    })
    this.changed()
    const chosen = check ? await this.keep(jobs, files, check) : jobs
    if (chosen.length === 0) return 0
    const results = await runUploads(chosen, {
      size: (j) => j.file.size,
      begin: async (j) => {
        j.controller.signal.throwIfAborted()
        j.item.state = 'uploading'
        j.item.phase = 'opening'
        this.changed()
        j.uploadId = await this.transport.start(j.item.target, j.file.size, j.controller.signal)
        j.item.phase = 'sending'
        this.progress(j)
        this.tick()
      },
      chunkSize: (j) => j.meter.nextChunkSize(this.now()),
      sendChunk: async (j, index, start, end) => {
        const chunk: ChunkInFlight = { size: end - start, handed: 0 }
        j.running.set(index, chunk)
        this.progress(j)
        try {
          await this.transport.chunk(j.uploadId, start, j.file.slice(start, end), j.controller.signal, (n) => {
            chunk.handed = Math.min(n, chunk.size)
            this.progress(j)
          })
          j.confirmed += end - start
        } finally {
          // A chunk that failed leaves without adding to what the host took.
          j.running.delete(index)
          this.progress(j)
        }
      },
      commit: (j) => {
        j.item.phase = 'finishing'
        j.item.remaining = null
        this.changed()
        return this.transport.commit(j.uploadId, j.controller.signal)
      },
    })
    for (const r of results) {
      const j = r.file
      if (r.ok) {
        j.item.state = 'done'
        j.item.sent = j.item.size
        j.item.remaining = 0
      } else if (j.controller.signal.aborted) {
        j.item.state = 'cancelled'
      } else {
        j.item.state = 'failed'
        j.item.error = this.errorText(r.error)
      }
      if (!r.ok && j.uploadId) this.transport.cancel(j.uploadId).catch(() => {})
      this.jobs.delete(j.item.key)
    }
    this.tick()
    this.changed()
    return chosen.length
  }

  /** Stops one file: its running chunks are aborted and the server drops what it received. */
  cancel(key: number): void {
    const j = this.jobs.get(key)
    if (!j) return
    j.controller.abort(new DOMException('cancelled', 'AbortError'))
    j.item.state = 'cancelled'
    this.changed()
  }

  /** Removes the items that ended from the list. */
  clearFinished(): void {
    for (let i = this.items.length - 1; i >= 0; i--) {
      if (this.items[i].state !== 'queued' && this.items[i].state !== 'uploading') this.items.splice(i, 1)
    }
    this.changed()
  }

  get active(): boolean {
    return this.jobs.size > 0
  }

  // The jobs `check` keeps, in their order; the others leave the list. A
  // file cancelled while it was being checked stays, shown as cancelled.
  private async keep(jobs: Job[], files: UploadFile[], check: (files: UploadFile[]) => Promise<UploadFile[]>): Promise<Job[]> {
    let kept = new Set<UploadFile>()
    try {
      kept = new Set(await check(files))
    } finally {
      for (const [i, j] of jobs.entries()) {
        if (kept.has(files[i]) && !j.controller.signal.aborted) {
          j.item.phase = 'queued'
          continue
        }
        this.jobs.delete(j.item.key)
        if (j.controller.signal.aborted) continue
        const at = this.items.findIndex((x) => x.key === j.item.key)
        if (at >= 0) this.items.splice(at, 1)
      }
      this.changed()
    }
    return jobs.filter((j, i) => kept.has(files[i]) && !j.controller.signal.aborted)
  }

  // While files are being sent, their rows are refreshed every TICK_MS.
  private tick(): void {
    const sending = () => [...this.jobs.values()].filter((j) => j.item.phase === 'sending' && j.item.state === 'uploading')
    if (sending().length === 0) {
      if (this.ticker !== null) clearInterval(this.ticker)
      this.ticker = null
      return
    }
    this.ticker ??= setInterval(() => {
      const now = sending()
      if (now.length === 0) return this.tick()
      for (const j of now) this.progress(j)
    }, TICK_MS)
  }

  private progress(j: Job): void {
    if (j.item.phase !== 'sending') return
    const p = j.meter.update(this.now(), j.confirmed, [...j.running.values()])
    j.item.sent = p.bytes
    j.item.speed = p.speed
    j.item.remaining = p.remaining
    this.changed()
  }
}
