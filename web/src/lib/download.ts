// Hands a fetched file to the browser as a download.

/** Saves the bytes under the given name through a temporary object URL. */
export function saveBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = filename
  a.rel = 'noopener'
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
  // The click starts the download synchronously; the URL is kept a moment for
  // browsers that read it later.
  setTimeout(() => URL.revokeObjectURL(url), 30_000)
}
