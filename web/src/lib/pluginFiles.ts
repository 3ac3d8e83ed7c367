// Pure helpers of the plugin manager: the file tree of a plugin, the order
// of the plugin list after a move, and the checks of a new file's path.

/** One node of a plugin's file tree: a folder with children, or a file. */
export interface FileNode {
  /** The path from the plugin's folder, "/" between segments. */
  path: string
  label: string
  children?: FileNode[]
}

/**
 * The tree of a plugin's file paths: folders first, then files, each sorted
 * by name. "js/app.js" and "index.html" give the folder "js" holding
 * "app.js", then "index.html".
 */
export function buildFileTree(paths: string[]): FileNode[] {
  const root: FileNode = { path: '', label: '', children: [] }
  for (const p of paths) {
    const parts = p.split('/').filter((s) => s !== '')
    let node = root
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join('/')
      const isFile = i === parts.length - 1
      let child = node.children!.find((c) => c.label === part && (isFile ? !c.children : !!c.children))
      if (!child) {
        child = isFile ? { path, label: part } : { path, label: part, children: [] }
        node.children!.push(child)
      }
      node = child
    })
  }
  const sort = (nodes: FileNode[]) => {
    nodes.sort((a, b) => Number(!a.children) - Number(!b.children) || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0))
    for (const n of nodes) if (n.children) sort(n.children)
  }
  sort(root.children!)
  return root.children!
}

/** A plugin as far as its place in the list goes. */
export interface Ordered {
  id: string
  sort_order: number
}

/**
 * The sort orders that put the plugin at `from` to `to` in a list shown in
 * its order: every plugin gets its position as sort order, and only those
 * whose stored order changes are answered.
 */
export function reorder(list: Ordered[], from: number, to: number): Ordered[] {
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) return []
  const moved = list.slice()
  const [item] = moved.splice(from, 1)
  moved.splice(to, 0, item)
  return moved.map((p, i) => ({ id: p.id, sort_order: i })).filter((p, i) => moved[i].sort_order !== p.sort_order)
}

/**
 * Why a path typed for a new plugin file cannot be used, or "" when it can:
 * the server refuses the same paths (and says so), this only saves a trip.
 */
export function newFilePathProblem(path: string, existing: string[]): string {
  const p = path.trim().replace(/\\/g, '/')
  if (!p) return '请输入文件路径'
  const segs = p.split('/').filter((s) => s !== '' && s !== '.')
  if (p.startsWith('/') || segs.includes('..') || segs.length === 0) return '文件路径不合法'
  const clean = segs.join('/')
  if (clean === 'plugin.json') return 'plugin.json 由插件信息生成，不能直接编辑'
  if (existing.includes(clean)) return '文件已存在'
  return ''
}
