import { describe, expect, it } from 'vitest'
import type { DiskDevice } from '../api/disks'
import {
  decimalGB,
  defaultPartitionGB,
  deleteWarning,
  deviceActions,
  deviceTree,
  largestGBFor,
  mountPointProblem,
  newPartitionOf,
  smallestGrowGB,
  wholeDiskNote,
  wholeGiBThatFit,
  writtenGB,
} from './disks'
import { formatBytes } from './bytes'

const dev = (d: Partial<DiskDevice> & { name: string }): DiskDevice => ({
  type: 'part',
  size_bytes: 1 << 30,
  mountable: false,
  formattable: false,
  deletable: false,
  protected: false,
  in_fstab: false,
  ...d,
})

describe('disk helpers', () => {
  it('builds the tree in the host’s order, roots for unlisted parents and broken links', () => {
    const tree = deviceTree([
      dev({ name: 'sda', type: 'disk' }),
      dev({ name: 'sda1', parent: 'sda' }),
      dev({ name: 'vg-data', type: 'lvm', parent: 'sda2' }),
      dev({ name: 'sda2', parent: 'sda' }),
      dev({ name: 'sr0', type: 'rom' }),
      dev({ name: 'x1', parent: 'gone' }),
      dev({ name: 'a', parent: 'b' }),
      dev({ name: 'b', parent: 'a' }),
    ])
    const names = (ns: ReturnType<typeof deviceTree>): unknown[] =>
      ns.map((n) => (n.children.length ? [n.device.name, names(n.children)] : n.device.name))
    expect(names(tree)).toEqual([['sda', ['sda1', ['sda2', ['vg-data']]]], 'sr0', 'x1', ['b', ['a']]])
    expect(deviceTree(null)).toEqual([])
  })

  it('offers what the flags allow, and nothing without sudo', () => {
    const disk = (children: DiskDevice[], d: Partial<DiskDevice> = {}) => ({
      device: dev({ name: 'sdb', type: 'disk', free_bytes: 5e9, part_table: 'gpt', formattable: true, ...d }),
      children: children.map((c) => ({ device: c, children: [] })),
    })
    const cases: [string, ReturnType<typeof disk>, string[]][] = [
      ['empty disk', disk([], { part_table: undefined }), ['format', 'create', 'table']],
      ['disk with an unmounted partition', disk([dev({ name: 'sdb1' })], { formattable: false }), ['create']],
      ['disk with a mounted partition', disk([dev({ name: 'sdb1', mount_point: '/d' })], { formattable: false }), []],
      ['partitions but no known table', disk([dev({ name: 'sdb1' })], { part_table: undefined, formattable: false }), []],
      ['full disk', disk([dev({ name: 'sdb1' })], { free_bytes: 1000, formattable: false }), []],
      ['whole-disk file system mounted', disk([], { mount_point: '/srv', formattable: false }), ['unmount']],
      // A new table would be written over what the disk holds: only a deliberate restore of the table.
      ['whole-disk file system', disk([], { part_table: undefined, fstype: 'ext4' }), ['format', 'table']],
      ['whole-disk LVM volume', disk([], { part_table: undefined, fstype: 'LVM2_member' }), ['format', 'table']],
    ]
    for (const [what, node, want] of cases) expect(deviceActions(node, true), what).toEqual(want)

    const part = (d: Partial<DiskDevice>) => ({ device: dev({ name: 'sdb1', ...d }), children: [] })
    expect(deviceActions(part({ mountable: true, formattable: true, deletable: true, extendable: true, max_extend_bytes: 5e9 }), true)).toEqual(
      ['mount', 'format', 'resize', 'delete'],
    )
    expect(deviceActions(part({ extendable: true, max_extend_bytes: 17408 }), true)).toEqual([])
    expect(deviceActions(part({ mount_point: '/boot', protected: true }), true)).toEqual([])
    expect(deviceActions(part({ mountable: true, deletable: true }), false)).toEqual([])
  })

  it('says what a whole disk holds where it has no table, in place of its unallocated space', () => {
    const disk = (d: Partial<DiskDevice>) => dev({ name: 'sdb', type: 'disk', free_bytes: 256 * 2 ** 20, ...d })
    const cases: [string, DiskDevice, string][] = [
      ['ext4 on the whole disk', disk({ fstype: 'ext4' }), '整盘为 ext4 文件系统，无分区表'],
      ['mounted', disk({ fstype: 'xfs', mount_point: '/srv' }), '整盘为 xfs 文件系统，无分区表'],
      ['an LVM volume', disk({ fstype: 'LVM2_member' }), '整盘为 LVM 物理卷，无分区表'],
      ['swap', disk({ fstype: 'swap' }), '整盘为交换空间，无分区表'],
      ['an empty disk', disk({}), ''],
      ['a disk with a table', disk({ fstype: 'ext4', part_table: 'gpt' }), ''],
      ['a partition', dev({ name: 'sdb1', fstype: 'ext4' }), ''],
    ]
    for (const [what, d, want] of cases) expect(wholeDiskNote(d), what).toBe(want)
  })

  it('sizes a new partition so that whole GiB still fit', () => {
    const GiB = 2 ** 30
    // [free bytes, whole GiB that fit, largest GB the field takes, default GB]
    const cases: [number, number, number, number][] = [
      [512 * 2 ** 20, 0, 0, 0], // the 512 MiB disk: only "all the rest"
      [GiB, 0, 0, 0], // the table's own room leaves less than 1 GiB
      [2 * GiB, 1, 1.07, 1],
      [10 * GiB, 9, 9.66, 1],
      [20e9, 18, 19.32, 1],
    ]
    for (const [free, gib, maxGB, def] of cases) {
      expect(wholeGiBThatFit(free), `${free}`).toBe(gib)
      expect(largestGBFor(gib), `${free}`).toBe(maxGB)
      expect(defaultPartitionGB(free), `${free}`).toBe(def)
      // The largest size, rounded up to whole GiB as the host does, is the GiB that fit.
      if (gib) expect(Math.ceil((maxGB * 1e9) / GiB)).toBe(gib)
      if (gib) expect(writtenGB(maxGB), `${free}`).toBe(decimalGB(gib * GiB))
    }
    expect(wholeGiBThatFit(undefined)).toBe(0)
  })

  it('says what the host makes of a size typed for a new partition', () => {
    // [typed GB, GB the partition has once rounded up to whole GiB]
    const cases: [number, number][] = [
      [1, 1.07],
      [0.01, 1.07],
      [1.07, 1.07],
      [1.08, 2.14],
      [2.14, 2.14],
      [10, 10.73],
    ]
    for (const [typed, made] of cases) expect(writtenGB(typed), `${typed}`).toBe(made)
  })

  it('offers as the smallest grow the first total the host takes as larger', () => {
    // The host grows to round(GB x 10^9) bytes and refuses a total not above the current size.
    for (const size of [1 << 30, 2_140_000_000, 2_139_999_744, 10e9, 512]) {
      const least = smallestGrowGB(size)
      expect(Math.round(least * 1e9), `${size}`).toBeGreaterThan(size)
      expect(Math.round((least - 0.01) * 1e9), `${size}`).toBeLessThanOrEqual(size)
      expect(least * 100, `${size}`).toBeCloseTo(Math.round(least * 100), 9)
    }
    expect(smallestGrowGB(2_140_000_000)).toBe(2.15)
  })

  it('finds the partition a create added', () => {
    const before = new Set(['sdb', 'sdb1', 'sdc1'])
    const list = [dev({ name: 'sdb', type: 'disk' }), dev({ name: 'sdb1', parent: 'sdb' }), dev({ name: 'sdc2', parent: 'sdc' })]
    expect(newPartitionOf(list, 'sdb', before)).toBeUndefined()
    const later = [...list, dev({ name: 'vg-x', type: 'lvm', parent: 'sdb' }), dev({ name: 'sdb2', parent: 'sdb' })]
    expect(newPartitionOf(later, 'sdb', before)?.name).toBe('sdb2')
    expect(newPartitionOf(null, 'sdb', before)).toBeUndefined()
  })

  it('writes sizes', () => {
    expect(formatBytes(0)).toBe('0 B')
    expect(formatBytes(512)).toBe('512 B')
    expect(formatBytes(1536)).toBe('1.50 KiB')
    expect(formatBytes(3 * 2 ** 30)).toBe('3.00 GiB')
    expect(formatBytes(undefined)).toBe('0 B')
    expect(decimalGB(10736369664)).toBe(10.73)
    expect(decimalGB(undefined)).toBe(0)
  })

  it('warns that a deleted partition’s fstab line stays', () => {
    expect(deleteWarning(dev({ name: 'sdb1', fstype: 'ext4', label: 'data' }))).toBe(
      '删除分区 sdb1（1.00 GiB，ext4「data」）后，其中的数据将无法访问。此操作无法撤销。',
    )
    expect(deleteWarning(dev({ name: 'sdb1', in_fstab: true }))).toContain('/etc/fstab 中有指向该分区的挂载行')
  })

  it('checks mount points as the host does', () => {
    expect(mountPointProblem('/mnt/data')).toBe('')
    expect(mountPointProblem("/mnt/it's")).toBe('')
    expect(mountPointProblem('mnt')).toBe('挂载点必须是绝对路径')
    expect(mountPointProblem('/a b')).toBe('挂载点不能包含空白或控制字符')
    expect(mountPointProblem('/a\x7f')).toBe('挂载点不能包含空白或控制字符')
  })
})
