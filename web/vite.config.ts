/// <reference types="vitest/config" />
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// index.html carries a small inline script that applies the stored look
// (theme, custom colours, background) before the first paint. Its code is
// src/lib/look.js itself, so the page and the application share one
// implementation; it is wrapped in a function so nothing leaks into window.
function inlineLookScript(): Plugin {
  return {
    name: 'varnok-inline-look',
    transformIndexHtml(html) {
      const src = readFileSync(new URL('./src/lib/look.js', import.meta.url), 'utf8')
        .replace(/\/\*\*[\s\S]*?\*\//g, '')
        .replace(/^\s*\/\/.*$/gm, '')
        .replace(/^export /gm, '')
        .replace(/\n\s*\n/g, '\n')
      const script =
        '<script>(function () {' +
        src +
        'try { var l = readStoredLook(window.localStorage); applyLook(document.documentElement, l.theme, l.custom, l.bg) }' +
        " catch (e) { document.documentElement.classList.add('dark') }" +
        '})()</script>'
      if (!html.includes('<!-- look -->')) throw new Error('index.html lost its <!-- look --> marker')
      return html.replace('<!-- look -->', script)
    },
  }
}

// Every text file of the build also gets a gzip-compressed copy beside it
// ("<name>.gz"), made once here; the server sends that copy to browsers that
// accept gzip. Small files are left alone: their header costs more than it saves.
function precompress(): Plugin {
  return {
    name: 'varnok-precompress',
    apply: 'build',
    writeBundle(options, bundle) {
      const dir = options.dir ?? 'dist'
      for (const [fileName, item] of Object.entries(bundle)) {
        if (!/\.(js|css|html|svg|json)$/.test(fileName)) continue
        const bytes = item.type === 'chunk' ? Buffer.from(item.code) : Buffer.from(item.source)
        if (bytes.length < 1024) continue
        writeFileSync(join(dir, fileName + '.gz'), gzipSync(bytes, { level: 9 }))
      }
    },
  }
}

// The executable embeds dist/ as it is: one page, one script bundle and one
// style sheet with content-hash names (each with its .gz copy), and no
// inlined assets.
export default defineConfig({
  plugins: [vue(), inlineLookScript(), precompress()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:8080',
      '/ws': { target: 'ws://127.0.0.1:8080', ws: true },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
})
