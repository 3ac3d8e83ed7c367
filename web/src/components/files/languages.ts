// The CodeMirror colouring of each language the editor knows (languageFor in
// lib/remoteFiles.ts picks one by file name), imported piece by piece.
import type { Extension } from '@codemirror/state'
import { StreamLanguage } from '@codemirror/language'
import { javascript } from '@codemirror/lang-javascript'
import { json } from '@codemirror/lang-json'
import { python } from '@codemirror/lang-python'
import { markdown } from '@codemirror/lang-markdown'
import { yaml } from '@codemirror/lang-yaml'
import { xml } from '@codemirror/lang-xml'
import { html } from '@codemirror/lang-html'
import { css } from '@codemirror/lang-css'
import { sql } from '@codemirror/lang-sql'
import { shell } from '@codemirror/legacy-modes/mode/shell'
import { nginx } from '@codemirror/legacy-modes/mode/nginx'
import { toml } from '@codemirror/legacy-modes/mode/toml'
import { properties } from '@codemirror/legacy-modes/mode/properties'
import { dockerFile } from '@codemirror/legacy-modes/mode/dockerfile'
import { lua } from '@codemirror/legacy-modes/mode/lua'
import { go } from '@codemirror/legacy-modes/mode/go'
import type { LanguageName } from '../../lib/remoteFiles'

export function languageExtension(lang: LanguageName): Extension {
  switch (lang) {
    case 'javascript': return javascript()
    case 'typescript': return javascript({ typescript: true })
    case 'json': return json()
    case 'python': return python()
    case 'markdown': return markdown()
    case 'yaml': return yaml()
    case 'xml': return xml()
    case 'html': return html()
    case 'css': return css()
    case 'sql': return sql()
    case 'shell': return StreamLanguage.define(shell)
    case 'nginx': return StreamLanguage.define(nginx)
    case 'toml': return StreamLanguage.define(toml)
    case 'ini': return StreamLanguage.define(properties)
    case 'dockerfile': return StreamLanguage.define(dockerFile)
    case 'lua': return StreamLanguage.define(lua)
    case 'go': return StreamLanguage.define(go)
    default: return []
  }
}

export const LANGUAGE_LABELS: Record<LanguageName, string> = {
  javascript: 'JavaScript', typescript: 'TypeScript', json: 'JSON', python: 'Python', markdown: 'Markdown',
  yaml: 'YAML', xml: 'XML', html: 'HTML', css: 'CSS', sql: 'SQL', shell: 'Shell', nginx: 'Nginx', toml: 'TOML',
  ini: 'INI', dockerfile: 'Dockerfile', lua: 'Lua', go: 'Go', text: '纯文本',
}
