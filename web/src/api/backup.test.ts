import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError, attachmentName, requestFile } from './client'
import { parseBackupFile } from './backup'

afterEach(() => vi.unstubAllGlobals())

describe('parseBackupFile', () => {
  it('accepts version 1 with a data object, or without one', () => {
    const f = parseBackupFile('{"version":1,"exported_at":"2025-01-02T03:04:05+08:00","data":{"groups":null},"browser_prefs":{"theme":"dark"}}')
    expect(f).toEqual({ version: 1, exported_at: '2025-01-02T03:04:05+08:00', data: { groups: null }, browser_prefs: { theme: 'dark' } })
    expect(parseBackupFile('{"version":1}').data).toEqual({})
  })

  it.each([
    ['not json', '无效的备份文件'],
    ['[1]', '无效的备份文件'],
    ['{"version":1,"data":[1]}', '无效的备份文件'],
    ['{"version":2,"data":{}}', '不支持的备份文件版本'],
    ['{"version":"1","data":{}}', '不支持的备份文件版本'],
    ['{"data":{}}', '不支持的备份文件版本'],
  ])('refuses %s', (text, message) => {
    expect(() => parseBackupFile(text)).toThrow(new ApiError(400, message))
  })
})

describe('attachmentName', () => {
  it.each([
    [`attachment; filename*=UTF-8''varnok-backup-20250102-030405.json; filename="varnok-backup-20250102-030405.json"`, 'varnok-backup-20250102-030405.json'],
    [`attachment; filename*=UTF-8''%E5%A4%87%E4%BB%BD.json; filename="x.json"`, '备份.json'],
    [`attachment; filename="plain.json"`, 'plain.json'],
    [`attachment; filename=bare.json`, 'bare.json'],
    [`attachment; filename*=UTF-8''%E5%A4; filename="fallback.json"`, 'fallback.json'],
    [`attachment; filename="../../etc/x"`, '.._.._etc_x'],
    ['attachment', ''],
  ])('%s', (value, want) => {
    expect(attachmentName(value)).toBe(want)
  })
  it('is empty without a header', () => expect(attachmentName(null)).toBe(''))
})

describe('requestFile', () => {
  it('answers the bytes and the name, and throws the server text of a refusal', async () => {
    const f = vi.fn(async (url: string) =>
      url.includes('bad')
        ? new Response('{"error":"导出失败"}\n', { status: 500, headers: { 'Content-Type': 'application/json' } })
        : new Response('{"version":1}', { status: 200, headers: { 'Content-Disposition': 'attachment; filename="b.json"' } }),
    )
    vi.stubGlobal('fetch', f)
    const got = await requestFile('GET', '/api/backup/export-file', { query: { browser_prefs: '{}' } })
    expect(got.filename).toBe('b.json')
    expect(await got.blob.text()).toBe('{"version":1}')
    expect(f.mock.calls[0][0]).toBe('/api/backup/export-file?browser_prefs=%7B%7D')
    await expect(requestFile('GET', '/api/bad')).rejects.toThrow(new ApiError(500, '导出失败', { error: '导出失败' }))
  })
})
