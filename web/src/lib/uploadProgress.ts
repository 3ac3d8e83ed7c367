// How far an upload has got, as far as the browser can honestly tell, and
// what to say before its first byte.
//
// The browser learns that bytes reached the host only when a chunk answers:
// the console writes a chunk's bytes to the host as they arrive (the chunks
// of a file side by side) and answers once the host took the last of them.
// The bytes a request has handed to the network say little on their own: the
// buffers between the browser and the console take in megabytes at once, so a
// slow host's upload would leap to most of what is on its way and then sit
// there. So what is shown is the bytes the host confirmed, carried on from the
// last answer at the pace the answers showed, never further than the chunks
// on their way (nor than has left the browser). Chunks are cut so that the
// ones on their way together hold about two seconds at that pace: answers come
// often on a slow host, a stall shows within that much, and chunks stay large
// (and cheap) on a fast one.
//
// The speed is that progress over a window of several seconds, so that one
// answer more or less in it does not swing it; the time left is shown only
// while the speed holds (the two halves of the window agree), which leaves it
// out during a start, a stall or a change of pace.

import { CHUNKS_PER_FILE } from './upload'

/** What an upload is doing, in the order of its steps. */
export type UploadPhase = 'checking' | 'queued' | 'opening' | 'sending' | 'finishing'

/** The words an upload row shows for the steps that move no bytes. */
export const PHASE_WORDS: Record<Exclude<UploadPhase, 'sending'>, string> = {
  // The folder is listed for names it already holds.
  checking: '检查目标文件夹…',
  // Two files go at once; the others wait.
  queued: '等待中',
  // The start request opens the temporary file on the host.
  opening: '正在打开文件…',
  // Every chunk answered; the commit puts the file in place.
  finishing: '正在完成…',
}

export interface MeterOptions {
  /** The span the speed is measured over. */
  windowMs?: number
  /** How far the two halves of the window may differ (as a ratio) for the time left to show. */
  holdRatio?: number
  /** How long the chunks on their way together should take at the measured pace. */
  chunkMs?: number
  /** How many chunks of the file are on their way at once. */
  chunksAtOnce?: number
  /** The first chunks, cut before any answered: small, so that the first answers come soon. */
  firstChunk?: number
  /** The smallest and the largest chunk after those (the console takes at most 16 MiB). */
  minChunk?: number
  maxChunk?: number
}

export const METER_DEFAULTS: Required<MeterOptions> = {
  windowMs: 6000,
  holdRatio: 1.5,
  chunkMs: 2000,
  chunksAtOnce: CHUNKS_PER_FILE,
  firstChunk: 64 * 1024,
  minChunk: 256 * 1024,
  maxChunk: 12 * 1048576,
}

/** No speed is shown before this much time of sending. */
const FIRST_SPEED_MS = 1500
/** Answers this close together tell no pace (the chunks of one round answer together). */
const PACE_SPAN_MS = 500
// Chunk sizes are whole multiples of this.
const CHUNK_STEP = 64 * 1024

/** One chunk on its way: its size and how many of its bytes have left the browser. */
export interface ChunkInFlight {
  size: number
  handed: number
}

export interface Progress {
  /** Bytes counted as arrived on the host. */
  bytes: number
  /** Bytes per second, null while not yet known. */
  speed: number | null
  /** Seconds left, null unless the speed holds. */
  remaining: number | null
}

/** The progress of one file; every call says what time it is, so timelines can be fed to it. */
export class UploadMeter {
  private readonly o: Required<MeterOptions>
  // What was shown, for the speed and whether it holds.
  private samples: Array<{ t: number; bytes: number }> = []
  // When the host had confirmed how much, at every answer.
  private answers: Array<{ t: number; bytes: number }> = []
  private startedAt = -1
  // When the host confirmed its first bytes.
  private firstAnswerAt = -1
  private confirmed = 0
  private inFlightBytes = 0
  private shown = 0

  constructor(
    readonly total: number,
    options: MeterOptions = {},
  ) {
    this.o = { ...METER_DEFAULTS, ...options }
  }

  /**
   * The state at `now` (ms): the bytes the host confirmed (answered chunks)
   * and the chunks still on their way. A chunk that left the list without
   * adding to `confirmed` failed: what was counted for it is taken back.
   */
  update(now: number, confirmed: number, inFlight: ChunkInFlight[]): Progress {
    if (this.startedAt < 0) this.startedAt = now
    const inFlightBytes = inFlight.reduce((n, c) => n + c.size, 0)
    if (confirmed > this.confirmed) {
      if (this.firstAnswerAt < 0) this.firstAnswerAt = now
      this.answers.push({ t: now, bytes: confirmed })
      // The pace reads the window, and one answer before it.
      while (this.answers.length > 2 && this.answers[1].t < now - this.o.windowMs) this.answers.shift()
    } else if (inFlightBytes < this.inFlightBytes) {
      this.shown = confirmed
      this.samples = this.samples.map((x) => ({ t: x.t, bytes: Math.min(x.bytes, confirmed) }))
      this.answers.push({ t: now, bytes: confirmed })
    }
    this.confirmed = confirmed
    this.inFlightBytes = inFlightBytes

    const bytes = Math.min(this.total, Math.max(this.shown, confirmed + this.credit(now, inFlight)))
    this.shown = bytes
    this.samples.push({ t: now, bytes })
    // Enough for the window, and one sample before it to read its start from.
    while (this.samples.length > 2 && this.samples[1].t <= now - this.o.windowMs) this.samples.shift()

    const speed = this.rate(now)
    const halves = this.holds(now) ? this.halves(now) : null
    // The slower half: a slowdown counts at once, a speed-up once it lasted
    // (a time left too long misleads less than one too short).
    const pace = halves ? (Math.min(...halves) * 2000) / this.o.windowMs : 0
    const remaining = pace > 0 ? Math.max(0, (this.total - bytes) / pace) : null
    return { bytes, speed, remaining }
  }

  /**
   * The size of the next chunk to cut: the chunks on their way together hold
   * about chunkMs at the pace seen; the first size until a chunk answered.
   */
  nextChunkSize(now: number): number {
    const pace = this.pace() ?? this.paceSoFar(now)
    if (pace === null) return Math.min(this.o.firstChunk, this.o.maxChunk)
    const want = Math.round((pace * this.o.chunkMs) / this.o.chunksAtOnce / CHUNK_STEP) * CHUNK_STEP
    return Math.min(this.o.maxChunk, Math.max(this.o.minChunk, want))
  }

  // Bytes per ms the host took: from the first answer of the window that
  // ends at the last one to that last one (answers are exact, and the time
  // between them is all the host's, a pause included). When the window holds
  // too short a span, from the answer before it. Null until two answers lie
  // far enough apart.
  private pace(): number | null {
    const a = this.answers
    if (a.length < 2) return null
    const last = a[a.length - 1]
    let i = a.findIndex((x) => x.t >= last.t - this.o.windowMs)
    if (i > 0 && last.t - a[i].t < PACE_SPAN_MS) i--
    const first = a[i]
    if (last.t - first.t < PACE_SPAN_MS) return null
    return (last.bytes - first.bytes) / (last.t - first.t)
  }

  // Bytes per ms since the start, once something was confirmed: what the
  // first chunks are cut by.
  private paceSoFar(now: number): number | null {
    const span = now - this.startedAt
    return this.startedAt < 0 || this.confirmed === 0 || span <= 0 ? null : this.confirmed / span
  }

  // What the host has taken of the chunks on their way since the last
  // answer, at the pace of the answers: at most those chunks, and at most
  // what has left the browser.
  private credit(now: number, inFlight: ChunkInFlight[]): number {
    if (inFlight.length === 0) return 0
    const pace = this.pace()
    if (pace === null) return 0
    const last = this.answers[this.answers.length - 1]
    const handed = inFlight.reduce((n, c) => n + Math.min(c.handed, c.size), 0)
    return Math.min(handed, pace * (now - last.t))
  }

  // The bytes shown at time t, read between the samples around it.
  private bytesAt(t: number): number {
    const s = this.samples
    if (s.length === 0 || t < this.startedAt) return 0
    if (t <= s[0].t) return s[0].bytes
    for (let i = s.length - 1; i >= 0; i--) {
      if (s[i].t > t) continue
      const next = s[i + 1]
      if (!next) return s[i].bytes
      return s[i].bytes + ((next.bytes - s[i].bytes) * (t - s[i].t)) / (next.t - s[i].t)
    }
    return s[0].bytes
  }

  // Bytes per second shown over the window (over the time since the start
  // while that is shorter); null for the first moments.
  private rate(now: number): number | null {
    const span = now - this.startedAt
    if (span < FIRST_SPEED_MS) return null
    const w = Math.min(span, this.o.windowMs)
    return ((this.bytesAt(now) - this.bytesAt(now - w)) * 1000) / w
  }

  // The bytes of the older and of the newer half of a full window; null
  // before the window is full.
  private halves(now: number): [number, number] | null {
    const w = this.o.windowMs
    if (now - this.startedAt < w) return null
    return [this.bytesAt(now - w / 2) - this.bytesAt(now - w), this.bytesAt(now) - this.bytesAt(now - w / 2)]
  }

  // The window is full of bytes that arrived (a host that took a while to
  // begin does not count), and its two halves went at about the same pace.
  private holds(now: number): boolean {
    if (this.firstAnswerAt < 0 || now - this.firstAnswerAt < this.o.windowMs) return false
    const h = this.halves(now)
    if (!h || h[0] <= 0 || h[1] <= 0) return false
    return Math.max(...h) / Math.min(...h) <= this.o.holdRatio
  }
}

/** A time left as a row shows it: "12 秒", "2 分 5 秒", "1 小时 3 分" (whole seconds, rounded up). */
export function formatTimeLeft(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds))
  if (s < 60) return `${s} 秒`
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`
}
