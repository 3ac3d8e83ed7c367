import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { closeAllMessages, closeMessage, holdMessage, MAX_LASTING, PASSING_MS, releaseMessage, showMessage, shownMessages } from './messages'

const texts = () => shownMessages.map((m) => `${m.kind}:${m.text}${m.count > 1 ? `×${m.count}` : ''}`)

describe('the message stack', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    closeAllMessages()
    vi.useRealTimers()
  })

  it('keeps an error until it is closed, while a success goes by itself', () => {
    const error = showMessage({ kind: 'error', text: '当前密码错误', lasting: true })
    showMessage({ kind: 'success', text: '设置已保存' })
    vi.advanceTimersByTime(PASSING_MS - 1)
    expect(texts()).toEqual(['error:当前密码错误', 'success:设置已保存'])
    vi.advanceTimersByTime(1)
    expect(texts()).toEqual(['error:当前密码错误'])
    vi.advanceTimersByTime(60 * 60 * 1000)
    expect(texts()).toEqual(['error:当前密码错误'])
    closeMessage(error)
    expect(texts()).toEqual([])
  })

  it('counts the same text again on the one shown, and a repeat of a passing one starts its time again', () => {
    const first = showMessage({ kind: 'error', text: 'a', lasting: true, grouped: true })
    expect(showMessage({ kind: 'error', text: 'a', lasting: true, grouped: true })).toBe(first)
    // Another kind, another text or no grouping is a message of its own.
    showMessage({ kind: 'warning', text: 'a', lasting: true, grouped: true })
    showMessage({ kind: 'error', text: 'b', lasting: true, grouped: true })
    showMessage({ kind: 'error', text: 'b', lasting: true })
    expect(texts()).toEqual(['error:a×2', 'warning:a', 'error:b', 'error:b'])

    closeAllMessages()
    showMessage({ kind: 'success', text: '已保存', grouped: true })
    vi.advanceTimersByTime(PASSING_MS - 100)
    showMessage({ kind: 'success', text: '已保存', grouped: true })
    vi.advanceTimersByTime(PASSING_MS - 100)
    expect(texts()).toEqual(['success:已保存×2'])
    vi.advanceTimersByTime(100)
    expect(texts()).toEqual([])
  })

  it('keeps at most the newest lasting messages, whatever passes meanwhile', () => {
    showMessage({ kind: 'success', text: 'ok' })
    for (let i = 0; i <= MAX_LASTING; i++) showMessage({ kind: 'error', text: `e${i}`, lasting: true })
    const kept = shownMessages.filter((m) => m.lasting).map((m) => m.text)
    expect(kept).toEqual(Array.from({ length: MAX_LASTING }, (_, i) => `e${i + 1}`))
    expect(texts()[0]).toBe('success:ok')
  })

  it('holds a passing message while the pointer is on it', () => {
    const id = showMessage({ kind: 'info', text: '已跳过 2 个同名文件' })
    vi.advanceTimersByTime(PASSING_MS - 10)
    holdMessage(id)
    vi.advanceTimersByTime(10 * PASSING_MS)
    expect(texts()).toEqual(['info:已跳过 2 个同名文件'])
    releaseMessage(id)
    vi.advanceTimersByTime(PASSING_MS)
    expect(texts()).toEqual([])
  })

  it('closes everything at once, and nothing comes back from a timer of a closed one', () => {
    showMessage({ kind: 'error', text: 'x', lasting: true })
    showMessage({ kind: 'success', text: 'y' })
    closeAllMessages()
    expect(texts()).toEqual([])
    showMessage({ kind: 'error', text: 'z', lasting: true })
    vi.advanceTimersByTime(PASSING_MS)
    expect(texts()).toEqual(['error:z'])
  })
})
