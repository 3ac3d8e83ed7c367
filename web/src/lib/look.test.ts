import { describe, expect, it } from 'vitest'
import { applyLook, readStoredLook } from './look.js'

function fakeRoot() {
  const props = new Map<string, string>()
  const classes = new Set<string>()
  return {
    props,
    classes,
    style: {
      colorScheme: '',
      setProperty: (k: string, v: string) => void props.set(k, v),
      removeProperty: (k: string) => {
        const v = props.get(k) ?? ''
        props.delete(k)
        return v
      },
    },
    classList: {
      toggle: (c: string, on?: boolean) => {
        if (on ?? !classes.has(c)) classes.add(c)
        else classes.delete(c)
        return classes.has(c)
      },
    },
  }
}

const storage = (items: Record<string, string>) => ({ getItem: (k: string) => items[k] ?? null })

describe('applyLook', () => {
  it('applies theme, accent, text colour and background from stored values', () => {
    const root = fakeRoot()
    applyLook(root, 'light', { accent: '#3366ff', accent_alpha: 0.5, text: '#222' }, {
      global_image: '/api/ui/files/bg-0123456789abcdef.png',
      panel_opacity: '0.6' as unknown as number, // a text, as hand-edited storage may hold
      overlay_opacity: 2,
    })
    expect([...root.classes].sort()).toEqual(['has-bg-image', 'light'])
    expect(root.style.colorScheme).toBe('light')
    expect(root.props.get('--el-color-primary')).toBe('rgba(51, 102, 255, 0.5)')
    // The dark theme's button fills follow the chosen accent too.
    expect(root.props.get('--app-fill-primary')).toBe('rgba(51, 102, 255, 0.5)')
    expect(root.props.get('--el-color-primary-light-9')).toMatch(/^rgba\(/)
    expect(root.props.get('--app-text')).toBe('rgba(34, 34, 34, 1)')
    expect(root.props.get('--app-bg-image')).toBe('url("/api/ui/files/bg-0123456789abcdef.png")')
    expect(root.props.get('--app-panel-opacity')).toBe('0.6')
    expect(root.props.get('--app-overlay-opacity')).toBe('1')
  })

  it('never writes malformed colours or foreign URLs into CSS', () => {
    const root = fakeRoot()
    applyLook(root, 'dark', { accent: 'red;background:url(x)', text: '#12345' }, {
      global_image: '/api/ui/files/a.png") , url("https://evil.example/x',
      terminal_image: 'https://evil.example/x.png',
    })
    expect([...root.props.keys()]).toEqual([])
    expect(root.classes.has('dark')).toBe(true)
    expect(root.classes.has('has-bg-image')).toBe(false)
  })

  it('clears earlier custom values when they are removed', () => {
    const root = fakeRoot()
    applyLook(root, 'dark', { accent: '#ff0000' }, { global_image: '/api/ui/files/bg-1.jpg' })
    applyLook(root, 'dark', null, null)
    expect(root.props.size).toBe(0)
  })
})

describe('readStoredLook', () => {
  it('reads the three keys and ignores broken values', () => {
    expect(readStoredLook(storage({ theme: 'light', custom_theme: '{"accent":"#fff"}', background_settings: '[1]' }))).toEqual({
      theme: 'light',
      custom: { accent: '#fff' },
      bg: null,
    })
    expect(readStoredLook(storage({ theme: 'LIGHT', custom_theme: '{oops' }))).toEqual({ theme: 'dark', custom: null, bg: null })
  })
})
