// The CodeMirror 6 editor the console's code fields share (the file panel's
// text editor and the plugin editor): line numbers, folding, undo history,
// bracket matching, search and the active line, in colours that follow the
// console's light or dark theme. Each user adds its own language, keys and
// listeners.
import { onBeforeUnmount, shallowRef, watch } from 'vue'
import { Compartment, EditorState, type Extension } from '@codemirror/state'
import {
  EditorView,
  drawSelection,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  type KeyBinding,
} from '@codemirror/view'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { bracketMatching, defaultHighlightStyle, foldGutter, indentOnInput, syntaxHighlighting, type HighlightStyle } from '@codemirror/language'
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search'

/** The editor's look on the console's panels; `darkHighlight` colours the code on a dark theme, the library's own style on the light one. */
export function editorTheme(dark: boolean, darkHighlight: HighlightStyle): Extension {
  return [
    EditorView.theme(
      {
        '&': { height: '100%', fontSize: '13px', backgroundColor: 'var(--el-fill-color-blank)', color: 'var(--el-text-color-primary)' },
        '.cm-scroller': { fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, 'Liberation Mono', monospace" },
        '.cm-gutters': { backgroundColor: 'var(--app-panel-2)', color: 'var(--el-text-color-secondary)', borderRight: '1px solid var(--app-border)' },
        '.cm-activeLine, .cm-activeLineGutter': { backgroundColor: dark ? 'rgba(255,255,255,0.04)' : 'rgba(0,0,0,0.04)' },
        '&.cm-focused': { outline: 'none' },
        '.cm-cursor': { borderLeftColor: 'var(--el-text-color-primary)' },
      },
      { dark },
    ),
    syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle, { fallback: true }),
  ]
}

export interface CodeEditorOptions {
  /** True while the console shows a dark theme; the editor's colours follow it. */
  dark: () => boolean
  darkHighlight: HighlightStyle
}

export interface EditorParts {
  /** Keys tried before the standard ones. */
  keys?: readonly KeyBinding[]
  extensions?: Extension[]
}

/**
 * Holds one editor at a time for a component: `create` opens it (replacing
 * the one before) and it is destroyed with the component.
 */
export function useCodeEditor(o: CodeEditorOptions) {
  const view = shallowRef<EditorView | null>(null)
  const themeSlot = new Compartment()

  function create(parent: HTMLElement, doc: string, parts: EditorParts = {}): EditorView {
    view.value?.destroy()
    const v = new EditorView({
      parent,
      state: EditorState.create({
        doc,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          highlightSpecialChars(),
          foldGutter(),
          history(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          keymap.of([...(parts.keys ?? []), ...defaultKeymap, ...searchKeymap, ...historyKeymap, indentWithTab]),
          themeSlot.of(editorTheme(o.dark(), o.darkHighlight)),
          ...(parts.extensions ?? []),
        ],
      }),
    })
    view.value = v
    return v
  }

  function destroy() {
    view.value?.destroy()
    view.value = null
  }

  watch(o.dark, (dark) => view.value?.dispatch({ effects: themeSlot.reconfigure(editorTheme(dark, o.darkHighlight)) }))
  onBeforeUnmount(destroy)

  return { view, create, destroy }
}
