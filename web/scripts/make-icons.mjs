// Draws the interface's icons (public/logo.png, public/ai-icon.png and
// public/favicon.ico) from a few shapes, so that the artwork is our own and can
// be redrawn with `node scripts/make-icons.mjs`. Shapes are sampled 4x4 per
// pixel for smooth edges; the PNGs are written with zlib, the ICO holds PNGs.
import { deflateSync } from 'node:zlib'
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public')

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(td))
  return Buffer.concat([len, td, crc])
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 6 // RGBA
  const raw = Buffer.alloc((size * 4 + 1) * size)
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length)
  head.writeUInt16LE(0, 0)
  head.writeUInt16LE(1, 2)
  head.writeUInt16LE(pngs.length, 4)
  let offset = head.length
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i
    head[e] = size >= 256 ? 0 : size
    head[e + 1] = size >= 256 ? 0 : size
    head.writeUInt16LE(1, e + 4) // planes
    head.writeUInt16LE(32, e + 6) // bits per pixel
    head.writeUInt32LE(data.length, e + 8)
    head.writeUInt32LE(offset, e + 12)
    offset += data.length
  })
  return Buffer.concat([head, ...pngs.map((p) => p.data)])
}

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16))
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t)

function segDist(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
  return Math.hypot(px - ax - t * dx, py - ay - t * dy)
}
function roundRect(x, y, w, h, r) {
  const qx = Math.abs(x - w / 2) - (w / 2 - r)
  const qy = Math.abs(y - h / 2) - (h / 2 - r)
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r <= 0
}
function sparkle(x, y, cx, cy, r) {
  const dx = Math.abs(x - cx) / r, dy = Math.abs(y - cy) / r
  return Math.sqrt(dx) + Math.sqrt(dy) <= 1
}

// Renders a 128-unit design at `size` pixels. `paint(x, y)` answers
// [r, g, b, a] in design units for one sample point, or null for transparent.
function render(size, paint) {
  const rgba = Buffer.alloc(size * size * 4)
  const n = 4
  const scale = 128 / size
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const c = paint((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale)
          if (!c) continue
          r += c[0] * c[3]; g += c[1] * c[3]; b += c[2] * c[3]; a += c[3]
        }
      }
      const o = (py * size + px) * 4
      if (a > 0) {
        rgba[o] = Math.round(r / a); rgba[o + 1] = Math.round(g / a); rgba[o + 2] = Math.round(b / a)
      }
      rgba[o + 3] = Math.round((a / (n * n)) * 255)
    }
  }
  return rgba
}

const blue = hex('#2563eb'), violet = hex('#7c3aed'), white = [255, 255, 255]
function logo(x, y) {
  if (!roundRect(x - 4, y - 4, 120, 120, 28)) return null
  const prompt =
    segDist(x, y, 38, 42, 62, 64) <= 7 || segDist(x, y, 62, 64, 38, 86) <= 7 || segDist(x, y, 70, 88, 94, 88) <= 7
  if (prompt) return [...white, 1]
  return [...mix(blue, violet, (x + y) / 256), 1]
}

const teal = hex('#10b981'), sky = hex('#0ea5e9')
function aiIcon(x, y) {
  const d = Math.hypot(x - 64, y - 64)
  if (d > 60) return null
  if (sparkle(x, y, 58, 68, 34) || sparkle(x, y, 88, 38, 13)) return [...white, 1]
  return [...mix(teal, sky, (x + y) / 256), 1]
}

const sizes = (paint, list) => list.map((size) => ({ size, data: png(size, render(size, paint)) }))
writeFileSync(path.join(out, 'logo.png'), png(128, render(128, logo)))
writeFileSync(path.join(out, 'ai-icon.png'), png(128, render(128, aiIcon)))
writeFileSync(path.join(out, 'favicon.ico'), ico(sizes(logo, [16, 32, 48])))
console.log('icons written to', out)
