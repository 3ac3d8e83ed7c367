// The file manager of one host: listings, folders, renames, removal, modes,
// copy and move on the host, the editor's read and save, downloads, and the
// chunked upload protocol (start, chunks by offset, commit, cancel).
import { ApiError, apiURL, request, requestFile } from './client'
import { targetID, type HostTarget } from './target'

/** One directory entry; mode holds the nine rwx bits (0755 is 493). */
export interface RemoteFile {
  name: string
  size: number
  mode: number
  /** The set-user-id, set-group-id and sticky bits (mode & 0o7000); absent when none is set. */
  special?: number
  /** RFC 3339, the server's local time. */
  mtime: string
  is_dir: boolean
  owner?: string
  /** Only for a name that is not UTF-8 (shown with U+FFFD): the form that names its bytes in requests (sendableName). */
  raw_name?: string
}

export interface Listing {
  path: string
  entries: RemoteFile[]
}

/** The save encodings the server accepts. */
export type TextEncodingName = 'utf-8' | 'gb18030' | 'big5' | 'shift_jis' | 'windows-1252' | 'utf-16le' | 'utf-16be'

function sftpPath(target: HostTarget, op: string): string {
  return `/api/sftp/${targetID(target)}/${op}`
}

export function listFiles(target: HostTarget, path: string, signal?: AbortSignal): Promise<Listing> {
  return request<Listing>('GET', sftpPath(target, 'list'), { query: { path }, signal })
}

/** The file's raw bytes (at most 2 MiB; larger files answer 413 and are downloaded instead). */
export async function readFileBytes(target: HostTarget, path: string): Promise<Uint8Array> {
  const { blob } = await requestFile('GET', sftpPath(target, 'read'), { query: { path } })
  return new Uint8Array(await blob.arrayBuffer())
}

/** The address the browser downloads a file from (the guest token included when held). */
export function downloadURL(target: HostTarget, path: string): string {
  return apiURL(sftpPath(target, 'download'), { path })
}

export function makeFolder(target: HostTarget, path: string): Promise<void> {
  return request('POST', sftpPath(target, 'mkdir'), { json: { path } })
}

/** Renames; a new path that exists is refused ("…目标已存在") unless overwrite is set. */
export function renamePath(target: HostTarget, oldPath: string, newPath: string, overwrite = false): Promise<void> {
  return request('POST', sftpPath(target, 'rename'), { json: { old_path: oldPath, new_path: newPath, overwrite } })
}

/** Removes a file, a link or a whole folder (links are removed, never followed). */
export function removePath(target: HostTarget, path: string): Promise<void> {
  return request('POST', sftpPath(target, 'remove'), { json: { path } })
}

export function changeMode(target: HostTarget, path: string, mode: number): Promise<void> {
  return request('POST', sftpPath(target, 'chmod'), { json: { path, mode } })
}

export function copyPath(target: HostTarget, src: string, dst: string, overwrite = false): Promise<void> {
  return request('POST', sftpPath(target, 'copy'), { json: { src, dst, overwrite } })
}

export function movePath(target: HostTarget, src: string, dst: string, overwrite = false): Promise<void> {
  return request('POST', sftpPath(target, 'move'), { json: { src, dst, overwrite } })
}

/** Saves text in the encoding (with a byte-order mark for UTF-8 and UTF-16 when bom is set), keeping the file's mode. */
export function writeTextFile(target: HostTarget, path: string, content: string, encoding: TextEncodingName, bom: boolean): Promise<void> {
  return request('POST', sftpPath(target, 'write'), { json: { path, content, encoding, bom } })
}

export async function startUpload(target: HostTarget, path: string, size: number, signal?: AbortSignal): Promise<string> {
  const res = await request<{ upload_id: string }>('POST', sftpPath(target, 'upload/start'), { json: { path, size }, signal })
  return res.upload_id
}

/**
 * Sends bytes of an upload at offset; onBytes reports how many of them have
 * left the browser so far. Through XMLHttpRequest, the one browser interface
 * that reports the progress of a request body.
 */
export function uploadChunk(
  target: HostTarget,
  uploadId: string,
  offset: number,
  data: Blob,
  signal: AbortSignal,
  onBytes?: (sent: number) => void,
): Promise<void> {
  const form = new FormData()
  form.append('upload_id', uploadId)
  form.append('offset', String(offset))
  form.append('file', data, 'chunk')
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason ?? new DOMException('aborted', 'AbortError'))
    const xhr = new XMLHttpRequest()
    xhr.open('POST', apiURL(sftpPath(target, 'upload/chunk')))
    xhr.withCredentials = true
    xhr.setRequestHeader('Accept', 'application/json')
    const abort = () => xhr.abort()
    signal.addEventListener('abort', abort, { once: true })
    xhr.upload.onprogress = (e) => onBytes?.(Math.min(e.loaded, data.size))
    xhr.onload = () => {
      signal.removeEventListener('abort', abort)
      if (xhr.status >= 200 && xhr.status < 300) return resolve()
      let text = `请求失败（HTTP ${xhr.status}）`
      try {
        const v = JSON.parse(xhr.responseText) as { error?: unknown }
        if (typeof v.error === 'string') text = v.error
      } catch {
        // not JSON: keep the generic text
      }
      reject(new ApiError(xhr.status, text))
    }
    xhr.onerror = () => {
      signal.removeEventListener('abort', abort)
      reject(new ApiError(0, '无法连接服务器，请检查网络'))
    }
    xhr.onabort = () => {
      signal.removeEventListener('abort', abort)
      reject(signal.reason ?? new DOMException('aborted', 'AbortError'))
    }
    xhr.send(form)
  })
}

export function commitUpload(target: HostTarget, uploadId: string, signal?: AbortSignal): Promise<void> {
  return request('POST', sftpPath(target, 'upload/commit'), { json: { upload_id: uploadId }, signal })
}

export function cancelUpload(target: HostTarget, uploadId: string): Promise<void> {
  return request('POST', sftpPath(target, 'upload/cancel'), { json: { upload_id: uploadId } })
}
