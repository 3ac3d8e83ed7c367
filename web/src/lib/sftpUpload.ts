// Uploads of the file panel: every picked or dropped file becomes an item
// with its own progress, speed, time left and cancel, sent through the
// chunk scheduler of upload.ts (start, chunks by offset, commit). A cancelled
// or failed file tells the server to drop its temporary file; the other files
// go on.
import { runUploads, TransferMeter } from './upload'

/** Bytes of one chunk request; the server accepts up to 16 MiB. */
export const UPLOAD_CHUNK_SIZE = 12 * 1048576

export type UploadState = 'queued' | 'uploading' | 'done' | 'failed' | 'cancelled'

export interface UploadItem {
  key: number
  name: string
  /** The remote path the file goes to. */
  target: string
  size: number
  /** Bytes that have left the browser (confirmed chunks plus the running ones). */
  sent: number
  state: UploadState
  error: string
  /** Bytes per second, 0 while unknown. */
  speed: number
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

interface Job {
  item: UploadItem
  file: Blob
  controller: AbortController
  uploadId: string
  confirmed: number
  running: Map<number, number>
  meter: TransferMeter
}

let nextKey = 1

/**
 * A set of uploads. `items` is the list to show (make it reactive by passing
 * a reactive array); `changed` is called after every change of an item.
 */
export class UploadQueue {
  private jobs = new Map<number, Job>()

  constructor(
    private readonly transport: UploadTransport,
    readonly items: UploadItem[] = [],
    private readonly changed: () => void = () => {},
    private readonly errorText: (e: unknown) => string = (e) => (e instanceof Error ? e.message : String(e)),
    private readonly chunkSize = UPLOAD_CHUNK_SIZE,
  ) {}

  /** Queues files for the folder `dir` (each to dir + "/" + its name) and runs them; resolves when all ended. */
  async add(files: Array<{ file: Blob; name: string; target: string }>): Promise<void> {
    const jobs: Job[] = files.map(({ file, name, target }) => {
      this.items.push({ key: nextKey++, name, target, size: file.size, sent: 0, state: 'queued', error: '', speed: 0, remaining: null })
      // The reactive proxy of the item just added, when items is reactive.
      const item = this.items[this.items.length - 1]
      const job: Job = { item, file, controller: new AbortController(), uploadId: '', confirmed: 0, running: new Map(), meter: new TransferMeter() }
      this.jobs.set(item.key, job)
      return job
    })
    this.changed()
    const results = await runUploads(jobs, {
      size: (j) => j.file.size,
      begin: async (j) => {
        j.controller.signal.throwIfAborted()
        j.item.state = 'uploading'
        j.meter.add(0)
        this.changed()
        j.uploadId = await this.transport.start(j.item.target, j.file.size, j.controller.signal)
      },
      sendChunk: async (j, index, start, end) => {
        await this.transport.chunk(j.uploadId, start, j.file.slice(start, end), j.controller.signal, (n) => {
          j.running.set(index, n)
          this.progress(j)
        })
        j.running.delete(index)
        j.confirmed += end - start
        this.progress(j)
      },
      commit: (j) => this.transport.commit(j.uploadId, j.controller.signal),
    }, { chunkSize: this.chunkSize })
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
    this.changed()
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

  private progress(j: Job): void {
    let sent = j.confirmed
    for (const n of j.running.values()) sent += n
    j.item.sent = Math.min(sent, j.item.size)
    j.meter.add(j.item.sent)
    j.item.speed = j.meter.speed()
    j.item.remaining = j.meter.remaining(j.item.size)
    this.changed()
  }
}
