/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs'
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

// The executable embeds dist/ as it is: one page, one script bundle and one
// style sheet with content-hash names, and no inlined assets.
export default defineConfig({
  plugins: [vue(), inlineLookScript()],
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
