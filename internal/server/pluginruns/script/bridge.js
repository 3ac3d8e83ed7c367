// The bridge between a plugin page and the console. A plugin page loads this
// script and reaches the console through one global object, window.QUORDA:
// the server it works on, the console's API for that server (monitoring,
// processes, services, the firewall, Docker, disks, files, the crontab, quick
// commands) and command runs in the page's plugin session (with one answer,
// streamed, or interactive in a terminal).
//
// The console shows a plugin page in a frame whose address carries
// "server_id" (the server), "session_id" (the plugin session) and, for a
// guest or a quick session, "guest" (the token every request then carries).
(function () {
  'use strict'

  const params = new URLSearchParams(window.location.search)
  const currentServerId = params.get('server_id') || ''
  const guestToken = params.get('guest') || ''
  const sessionId = params.get('session_id') || ''

  const MiB = 1024 * 1024

  // ---- requests ----

  /** The address with the guest token added, when the page holds one. */
  function authorize(address) {
    if (!guestToken) return address
    return address + (address.indexOf('?') >= 0 ? '&' : '?') + 'guest=' + encodeURIComponent(guestToken)
  }

  function given(value) {
    return value !== undefined && value !== null
  }

  function parseJSON(text) {
    try {
      return JSON.parse(text)
    } catch (_) {
      return null
    }
  }

  /** The error of a refused answer: its "error" field, else the status text. */
  function failure(res, data) {
    const message = data && typeof data === 'object' && typeof data.error === 'string' && data.error ? data.error : res.statusText
    return new Error(message)
  }

  async function request(method, path, body, options) {
    const init = { method, credentials: 'same-origin' }
    if (options && options.signal) init.signal = options.signal
    if (given(body)) {
      init.headers = { 'Content-Type': 'application/json' }
      init.body = JSON.stringify(body)
    }
    const res = await fetch(authorize(path), init)
    const data = parseJSON(await res.text())
    if (!res.ok) throw failure(res, data)
    return data
  }

  async function textRequest(method, path) {
    const res = await fetch(authorize(path), { method, credentials: 'same-origin' })
    const text = await res.text()
    if (!res.ok) throw failure(res, parseJSON(text))
    return text
  }

  /** An abort controller that also follows an outside signal (one already aborted aborts it at once). */
  function linkedController(signal) {
    const controller = new AbortController()
    if (signal) {
      if (signal.aborted) controller.abort()
      else signal.addEventListener('abort', () => controller.abort(), { once: true })
    }
    return controller
  }

  function blobRequest(path, options) {
    const opts = options || {}
    const controller = linkedController(opts.signal)
    const promise = (async () => {
      const res = await fetch(authorize(path), { credentials: 'same-origin', signal: controller.signal })
      if (!res.ok) throw failure(res, parseJSON(await res.text()))
      const total = Number(res.headers.get('Content-Length')) || 0
      if (!res.body || typeof res.body.getReader !== 'function') return res.blob()
      const reader = res.body.getReader()
      const parts = []
      let loaded = 0
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        parts.push(value)
        loaded += value.byteLength
        if (typeof opts.onProgress === 'function') opts.onProgress(loaded, total)
      }
      return new Blob(parts, { type: 'application/octet-stream' })
    })()
    return { promise, abort: () => controller.abort() }
  }

  async function formRequest(path, form, signal) {
    const init = { method: 'POST', body: form, credentials: 'same-origin' }
    if (signal) init.signal = signal
    const res = await fetch(authorize(path), init)
    const data = parseJSON(await res.text())
    if (!res.ok) throw failure(res, data)
    return data
  }

  /** The server a call is about: the given id, else the page's own. */
  function serverId(id) {
    const value = given(id) && id !== '' ? String(id) : currentServerId
    if (!value) throw new Error('没有当前主机')
    return value
  }

  function serverPath(id, suffix) {
    if (guestToken) return '/api/guest' + suffix
    return '/api/servers/' + encodeURIComponent(serverId(id)) + suffix
  }

  function filePath(id, suffix) {
    if (guestToken) return '/api/sftp/0' + suffix
    return '/api/sftp/' + encodeURIComponent(serverId(id)) + suffix
  }

  /** A time-out in seconds as the server takes it: the whole part of a positive number, else 0 (its default). */
  function wholeSeconds(value) {
    return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0
  }

  function terminalSize(value, fallback, name) {
    if (!given(value)) return fallback
    if (!Number.isInteger(value) || value <= 0) throw new TypeError(name + ' must be a positive integer')
    return value
  }

  const get = (path) => request('GET', path)
  const post = (path, body) => request('POST', path, body)

  // ---- files ----

  function sendChunk(id, uploadId, offset, chunk, name, signal) {
    const form = new FormData()
    form.append('upload_id', uploadId)
    form.append('offset', String(offset))
    form.append('file', chunk, name || chunk.name || 'blob')
    return formRequest(filePath(id, '/upload/chunk'), form, signal)
  }

  function abortError() {
    return new DOMException('已取消', 'AbortError')
  }

  function upload(id, remotePath, file, options) {
    const opts = options || {}
    const controller = linkedController(opts.signal)
    const requested = typeof opts.chunkSize === 'number' && Number.isFinite(opts.chunkSize) && opts.chunkSize > 0 ? Math.floor(opts.chunkSize) : MiB
    const chunkSize = Math.min(16 * MiB, Math.max(MiB, requested))
    const progress = (sent, total) => {
      if (typeof opts.onProgress === 'function') opts.onProgress(sent, total)
    }
    const promise = (async () => {
      const size = file.size
      // Not cancelled by an abort: the upload id must be known to clean up.
      const started = await post(filePath(id, '/upload/start'), { path: remotePath, size })
      const uploadId = started && started.upload_id
      let committed = false
      try {
        for (let offset = 0; offset < size; offset += chunkSize) {
          if (controller.signal.aborted) throw abortError()
          const end = Math.min(size, offset + chunkSize)
          await sendChunk(id, uploadId, offset, file.slice(offset, end), file.name || 'blob', controller.signal)
          progress(end, size)
        }
        if (controller.signal.aborted) throw abortError()
        const result = await request('POST', filePath(id, '/upload/commit'), { upload_id: uploadId }, { signal: controller.signal })
        committed = true
        progress(size, size)
        return result
      } catch (err) {
        if (!committed) {
          try {
            await post(filePath(id, '/upload/cancel'), { upload_id: uploadId })
          } catch (_) {
            // the failure that ended the upload is the one to report
          }
        }
        throw err
      }
    })()
    return { promise, abort: () => controller.abort() }
  }

  // ---- command runs in the plugin session ----

  function runStream(command, onChunk, timeoutSeconds) {
    const controller = new AbortController()
    const emit = (value) => {
      if (typeof onChunk === 'function') onChunk(value)
    }
    // Calls back with the data of every finished record; answers the unfinished rest.
    const drain = (text) => {
      let end
      while ((end = text.indexOf('\n\n')) >= 0) {
        const record = text.slice(0, end)
        text = text.slice(end + 2)
        for (const line of record.split('\n')) {
          if (!line.startsWith('data: ')) continue
          const data = line.slice(6)
          let value
          try {
            value = JSON.parse(data)
          } catch (_) {
            value = data
          }
          emit(value)
        }
      }
      return text
    }
    const promise = (async () => {
      try {
        const res = await fetch(authorize('/api/plugins/exec-stream'), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ session_id: sessionId, command, timeout_seconds: wholeSeconds(timeoutSeconds) }),
          credentials: 'same-origin',
          signal: controller.signal,
        })
        if (!res.ok) throw failure(res, parseJSON(await res.text()))
        const reader = res.body.getReader()
        const decoder = new TextDecoder('utf-8')
        let pending = ''
        for (;;) {
          const { done, value } = await reader.read()
          if (done) break
          pending = drain(pending + decoder.decode(value, { stream: true }))
        }
        drain(pending + decoder.decode())
      } catch (err) {
        if (controller.signal.aborted) return
        throw err
      }
    })()
    return { promise, abort: () => controller.abort() }
  }

  function runInteractive(command, handlers, options) {
    const on = handlers || {}
    const opts = options || {}
    const timeoutSeconds = wholeSeconds(opts.timeoutSeconds !== undefined ? opts.timeoutSeconds : opts.timeout_seconds)
    const cols = terminalSize(opts.cols, 80, 'columns')
    const rows = terminalSize(opts.rows, 24, 'rows')

    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:'
    const ws = new WebSocket(authorize(scheme + '//' + window.location.host + '/ws/plugins/interactive'))
    ws.binaryType = 'arraybuffer'

    const decoder = new TextDecoder('utf-8')
    let settled = false
    let aborted = false
    let queuedInput = []
    let queuedResize = null
    let resolve, reject
    const promise = new Promise((res, rej) => {
      resolve = res
      reject = rej
    })

    const output = (text) => {
      if (text && typeof on.onOutput === 'function') on.onOutput(text)
    }
    const settle = (ok, value) => {
      if (settled) return
      output(decoder.decode())
      settled = true
      if (ok) resolve(value)
      else reject(value)
    }
    const close = () => {
      try {
        ws.close()
      } catch (_) {
        // already closing
      }
    }
    const fail = (err) => {
      settle(false, err instanceof Error ? err : new Error(String(err)))
      close()
    }

    const onText = (text) => {
      let message
      try {
        message = JSON.parse(text)
      } catch (_) {
        return fail(new Error('invalid interactive websocket message'))
      }
      if (message && message.type === 'exit') {
        output(decoder.decode())
        if (typeof on.onExit === 'function') {
          try {
            on.onExit(message)
          } catch (_) {
            // the page's handler does not change how the run ended
          }
        }
        return settle(true, message)
      }
      if (message && message.type === 'error') {
        return fail(new Error(typeof message.error === 'string' && message.error ? message.error : 'interactive command failed'))
      }
      fail(new Error('unexpected interactive websocket message'))
    }

    // Events are handled strictly in order, also when a frame arrives as a
    // blob that must be read first.
    let chain = Promise.resolve()
    const enqueue = (fn) => {
      chain = chain.then(fn).catch((err) => fail(err))
    }

    ws.onopen = () => {
      if (aborted || settled) return
      try {
        ws.send(JSON.stringify({ type: 'start', session_id: sessionId, command, timeout_seconds: timeoutSeconds, cols, rows }))
        for (const data of queuedInput) ws.send(data)
        queuedInput = []
        if (queuedResize) ws.send(JSON.stringify(queuedResize))
        queuedResize = null
      } catch (err) {
        fail(err)
      }
    }
    ws.onmessage = (event) =>
      enqueue(async () => {
        if (settled) return
        let data = event.data
        if (typeof data === 'string') return onText(data)
        if (data instanceof Blob) data = await data.arrayBuffer()
        if (settled) return
        output(decoder.decode(new Uint8Array(data), { stream: true }))
      })
    ws.onerror = () => enqueue(() => fail(new Error('interactive websocket failed')))
    ws.onclose = () =>
      enqueue(() => {
        if (!settled) fail(new Error('interactive websocket closed unexpectedly'))
      })

    const checkLive = () => {
      if (settled) throw new Error('interactive command has terminated')
    }

    return {
      promise,
      write(data) {
        checkLive()
        if (typeof data !== 'string' && !(data instanceof Uint8Array)) {
          throw new TypeError('interactive input must be a string or Uint8Array')
        }
        if (ws.readyState === WebSocket.CONNECTING) {
          queuedInput.push(data)
          return
        }
        if (ws.readyState !== WebSocket.OPEN) throw new Error('interactive websocket is not open')
        ws.send(data)
      },
      resize(newCols, newRows) {
        checkLive()
        const frame = { type: 'resize', cols: terminalSize(newCols, 80, 'columns'), rows: terminalSize(newRows, 24, 'rows') }
        if (ws.readyState === WebSocket.CONNECTING) {
          queuedResize = frame
          return
        }
        if (ws.readyState !== WebSocket.OPEN) throw new Error('interactive websocket is not open')
        ws.send(JSON.stringify(frame))
      },
      abort() {
        if (settled) return
        aborted = true
        settle(true, { reason: 'aborted' })
        close()
      },
    }
  }

  // ---- the object ----

  const QUORDA = {
    currentServerId,
    request,
    servers: {
      list: () => get('/api/servers'),
      get: (id) => get('/api/servers/' + encodeURIComponent(id)),
    },
    monitor: {
      get: async (id) => get(serverPath(id, '/monitor')),
      history: async (id) => get(serverPath(id, '/monitor/history')),
    },
    processes: {
      list: async (id, limit, search) =>
        get(serverPath(id, '/processes?limit=' + (given(limit) ? limit : 100) + (search ? '&search=' + encodeURIComponent(search) : ''))),
      detail: async (id, pid) => get(serverPath(id, '/processes/' + encodeURIComponent(pid))),
      kill: async (id, pid, signal) =>
        post(serverPath(id, '/processes/' + encodeURIComponent(pid) + '/kill'), { signal: given(signal) ? signal : 'TERM' }),
    },
    command: {
      // The plugin session fixes the server; the id is not used.
      run: (_serverId, command, timeoutSeconds) =>
        post('/api/plugins/exec', { session_id: sessionId, command, timeout_seconds: wholeSeconds(timeoutSeconds) }),
      batch: (serverIds, command) => post('/api/servers/batch-run-command', { server_ids: serverIds, command }),
      runInteractive,
      runStream,
    },
    services: {
      list: async (id) => get(serverPath(id, '/services')),
      action: async (id, name, action) => post(serverPath(id, '/services/' + encodeURIComponent(name) + '/action'), { action }),
      status: async (id, name) => get(serverPath(id, '/services/' + encodeURIComponent(name) + '/status')),
      logs: async (id, name, tail) =>
        get(serverPath(id, '/services/' + encodeURIComponent(name) + '/logs?tail=' + (given(tail) ? tail : 200))),
    },
    firewall: {
      rules: async (id) => get(serverPath(id, '/firewall')),
      install: async (id) => post(serverPath(id, '/firewall/install')),
      start: async (id) => post(serverPath(id, '/firewall/start')),
      stop: async (id) => post(serverPath(id, '/firewall/stop')),
    },
    docker: {
      list: async (id) => get(serverPath(id, '/docker/containers')),
      images: async (id) => get(serverPath(id, '/docker/images')),
      networks: async (id) => get(serverPath(id, '/docker/networks')),
    },
    disks: {
      status: async (id) => get(serverPath(id, '/disks')),
      mounts: async (id) => get(serverPath(id, '/disks')),
      partitions: async (id) => get(serverPath(id, '/disks')),
    },
    sftp: {
      list: async (id, path) => get(filePath(id, '/list?path=' + encodeURIComponent(given(path) ? path : '/'))),
      read: async (id, path) => textRequest('GET', filePath(id, '/read?path=' + encodeURIComponent(path))),
      write: async (id, path, content, options) => {
        const opts = options || {}
        return post(filePath(id, '/write'), { path, content, encoding: opts.encoding || 'utf-8', bom: Boolean(opts.bom) })
      },
      mkdir: async (id, path) => post(filePath(id, '/mkdir'), { path }),
      rename: async (id, oldPath, newPath) => post(filePath(id, '/rename'), { old_path: oldPath, new_path: newPath }),
      remove: async (id, path) => post(filePath(id, '/remove'), { path }),
      chmod: async (id, path, mode) => post(filePath(id, '/chmod'), { path, mode }),
      copy: async (id, src, dst, overwrite) => post(filePath(id, '/copy'), { src, dst, overwrite: Boolean(overwrite) }),
      move: async (id, src, dst, overwrite) => post(filePath(id, '/move'), { src, dst, overwrite: Boolean(overwrite) }),
      download: (id, path, options) => {
        try {
          return blobRequest(filePath(id, '/download?path=' + encodeURIComponent(path)), options)
        } catch (err) {
          return { promise: Promise.reject(err), abort() {} }
        }
      },
      uploadStart: async (id, path, size) => post(filePath(id, '/upload/start'), { path, size }),
      uploadChunk: async (id, uploadId, offset, chunk) => sendChunk(id, uploadId, offset, chunk),
      uploadCommit: async (id, uploadId) => post(filePath(id, '/upload/commit'), { upload_id: uploadId }),
      uploadCancel: async (id, uploadId) => post(filePath(id, '/upload/cancel'), { upload_id: uploadId }),
      upload: (id, remotePath, file, options) => {
        try {
          // The server id is checked before anything is sent.
          filePath(id, '')
          return upload(id, remotePath, file, options)
        } catch (err) {
          return { promise: Promise.reject(err), abort() {} }
        }
      },
    },
    crontab: {
      list: async (id) => get(serverPath(id, '/crontab')),
      append: async (id, line) => post(serverPath(id, '/crontab'), { line }),
      replace: async (id, index, line) => request('PUT', serverPath(id, '/crontab/' + encodeURIComponent(index)), { line }),
      remove: async (id, index) => request('DELETE', serverPath(id, '/crontab/' + encodeURIComponent(index))),
    },
    quickCommands: {
      list: () => get('/api/quick-commands'),
    },
  }

  window.QUORDA = QUORDA
})()
