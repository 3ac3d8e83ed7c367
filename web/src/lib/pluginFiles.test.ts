import { describe, expect, it } from 'vitest'
import { buildFileTree, newFilePathProblem, reorder } from './pluginFiles'

describe('buildFileTree', () => {
  it('nests folders before files, each by name', () => {
    const tree = buildFileTree(['index.html', 'js/app.js', 'css/site.css', 'js/lib/x.js', 'a.txt'])
    expect(tree.map((n) => n.label)).toEqual(['css', 'js', 'a.txt', 'index.html'])
    const js = tree[1]
    expect(js.path).toBe('js')
    expect(js.children!.map((n) => [n.label, n.path])).toEqual([
      ['lib', 'js/lib'],
      ['app.js', 'js/app.js'],
    ])
    expect(js.children![0].children).toEqual([{ path: 'js/lib/x.js', label: 'x.js' }])
  })
  it('keeps a file and a folder of one name apart', () => {
    const tree = buildFileTree(['a', 'a/b'])
    expect(tree).toEqual([
      { path: 'a', label: 'a', children: [{ path: 'a/b', label: 'b' }] },
      { path: 'a', label: 'a' },
    ])
  })
  it('gives nothing for no files', () => {
    expect(buildFileTree([])).toEqual([])
  })
})

describe('reorder', () => {
  const list = [
    { id: 'a', sort_order: 0 },
    { id: 'b', sort_order: 0 },
    { id: 'c', sort_order: 5 },
  ]
  it('moves one plugin and renumbers only what changed', () => {
    expect(reorder(list, 2, 0)).toEqual([
      { id: 'c', sort_order: 0 },
      { id: 'a', sort_order: 1 },
      { id: 'b', sort_order: 2 },
    ])
    expect(reorder(list, 0, 1)).toEqual([
      { id: 'a', sort_order: 1 },
      { id: 'c', sort_order: 2 },
    ])
  })
  it('ignores moves out of the list or onto itself', () => {
    expect(reorder(list, 0, -1)).toEqual([])
    expect(reorder(list, 2, 3)).toEqual([])
    expect(reorder(list, 1, 1)).toEqual([])
  })
})

describe('newFilePathProblem', () => {
  it.each([
    ['', '请输入文件路径'],
    ['  ', '请输入文件路径'],
    ['/abs.js', '文件路径不合法'],
    ['../x.js', '文件路径不合法'],
    ['a/../../x', '文件路径不合法'],
    ['./', '文件路径不合法'],
    ['plugin.json', 'plugin.json 由插件信息生成，不能直接编辑'],
    ['./plugin.json', 'plugin.json 由插件信息生成，不能直接编辑'],
    ['js\\app.js', '文件已存在'],
    ['js/new.js', ''],
    ['sub/plugin.json', ''],
  ])('%j', (path, want) => {
    expect(newFilePathProblem(path, ['js/app.js', 'index.html'])).toBe(want)
  })
})
