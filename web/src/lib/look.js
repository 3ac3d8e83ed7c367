// The interface's look: theme class, custom colours and background images as
// CSS variables on the document root. This file is plain JavaScript because it
// is also inlined into index.html (see vite.config.ts) and runs there before
// the first paint, so the page never flashes the default look. Keep it free of
// imports and of syntax older browsers lack.

var IMAGE_URL = /^\/api\/ui\/files\/[A-Za-z0-9._-]+$/
var HEX_COLOR = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/

var CUSTOM_VARS = [
  '--el-color-primary',
  '--el-color-primary-light-3',
  '--el-color-primary-light-5',
  '--el-color-primary-light-7',
  '--el-color-primary-light-8',
  '--el-color-primary-light-9',
  '--el-color-primary-dark-2',
  '--app-accent',
  '--app-fill-primary',
  '--el-text-color-primary',
  '--el-text-color-regular',
  '--app-text',
]
var BG_VARS = [
  '--app-bg-image',
  '--app-panel-opacity',
  '--app-overlay-opacity',
  '--app-term-image',
  '--app-term-opacity',
  '--app-term-overlay-opacity',
]

function parseHex(c) {
  if (typeof c !== 'string' || !HEX_COLOR.test(c)) return null
  var h = c.slice(1)
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2]
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)]
}

/** A number in [0, 1] from a number or numeric text, else `def`. */
export function unitNumber(v, def) {
  var n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  if (!isFinite(n)) return def
  return n < 0 ? 0 : n > 1 ? 1 : n
}

function rgba(rgb, a) {
  return 'rgba(' + rgb[0] + ', ' + rgb[1] + ', ' + rgb[2] + ', ' + a + ')'
}
function mix(rgb, base, t) {
  return [0, 1, 2].map(function (i) {
    return Math.round(rgb[i] + (base[i] - rgb[i]) * t)
  })
}

/** A stored background image URL, only when it names one of our uploaded files. */
export function imageURL(v) {
  return typeof v === 'string' && IMAGE_URL.test(v) ? v : ''
}

/**
 * Applies the look to `root` (document.documentElement). `theme` is "dark" or
 * "light" (anything else is dark); `custom` and `bg` are the stored objects or
 * null. Values that are not well-formed are ignored, never written into CSS.
 */
export function applyLook(root, theme, custom, bg) {
  var dark = theme !== 'light'
  var s = root.style
  root.classList.toggle('dark', dark)
  root.classList.toggle('light', !dark)
  s.colorScheme = dark ? 'dark' : 'light'
  for (var i = 0; i < CUSTOM_VARS.length; i++) s.removeProperty(CUSTOM_VARS[i])
  for (var j = 0; j < BG_VARS.length; j++) s.removeProperty(BG_VARS[j])

  if (custom && typeof custom === 'object') {
    var accent = parseHex(custom.accent)
    if (accent) {
      var a = unitNumber(custom.accent_alpha, 1)
      var base = dark ? [20, 20, 20] : [255, 255, 255]
      s.setProperty('--el-color-primary', rgba(accent, a))
      s.setProperty('--app-accent', rgba(accent, a))
      s.setProperty('--app-fill-primary', rgba(accent, a))
      var steps = [3, 5, 7, 8, 9]
      for (var k = 0; k < steps.length; k++) {
        s.setProperty('--el-color-primary-light-' + steps[k], rgba(mix(accent, base, steps[k] / 10), a))
      }
      s.setProperty('--el-color-primary-dark-2', rgba(mix(accent, dark ? [255, 255, 255] : [0, 0, 0], 0.2), a))
    }
    var text = parseHex(custom.text)
    if (text) {
      var t = rgba(text, unitNumber(custom.text_alpha, 1))
      s.setProperty('--el-text-color-primary', t)
      s.setProperty('--el-text-color-regular', t)
      s.setProperty('--app-text', t)
    }
  }

  var hasImage = false
  if (bg && typeof bg === 'object') {
    var g = imageURL(bg.global_image)
    if (g) {
      hasImage = true
      s.setProperty('--app-bg-image', 'url("' + g + '")')
      s.setProperty('--app-panel-opacity', String(unitNumber(bg.panel_opacity, 0.85)))
      s.setProperty('--app-overlay-opacity', String(unitNumber(bg.overlay_opacity, 0.35)))
    }
    var term = imageURL(bg.terminal_image)
    if (term) {
      s.setProperty('--app-term-image', 'url("' + term + '")')
      s.setProperty('--app-term-opacity', String(unitNumber(bg.terminal_opacity, 0.85)))
      s.setProperty('--app-term-overlay-opacity', String(unitNumber(bg.terminal_overlay_opacity, 0.5)))
    }
  }
  root.classList.toggle('has-bg-image', hasImage)
}

function readJSONObject(storage, key) {
  try {
    var text = storage.getItem(key)
    if (!text) return null
    var v = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch (e) {
    return null
  }
}

/** The stored look: {theme, custom, bg} from the keys "theme", "custom_theme" and "background_settings". */
export function readStoredLook(storage) {
  var theme = null
  try {
    theme = storage.getItem('theme')
  } catch (e) {
    theme = null
  }
  return {
    theme: theme === 'light' ? 'light' : 'dark',
    custom: readJSONObject(storage, 'custom_theme'),
    bg: readJSONObject(storage, 'background_settings'),
  }
}
