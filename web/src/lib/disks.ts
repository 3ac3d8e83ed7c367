// The disks tab's logic: the device tree, what each device allows, sizes and
// the warnings shown before a destructive action.
import type { DiskDevice } from '../api/disks'
import { formatBytes } from './bytes'

export interface DeviceNode {
  device: DiskDevice
  children: DeviceNode[]
}

/**
 * The devices as a tree: each under its parent when the parent is listed,
 * in the host's order; anything else (disks, an unlisted parent) is a root.
 */
export function deviceTree(devices: DiskDevice[] | null): DeviceNode[] {
  const list = devices ?? []
  const nodes = new Map<string, DeviceNode>()
  for (const d of list) if (!nodes.has(d.name)) nodes.set(d.name, { device: d, children: [] })
  const roots: DeviceNode[] = []
  for (const d of list) {
    const node = nodes.get(d.name)
    if (!node || node.device !== d) continue // a repeated name: the first one counts
    const parent = d.parent ? nodes.get(d.parent) : undefined
    if (parent && parent !== node && !isAncestor(node, parent)) parent.children.push(node)
    else roots.push(node)
  }
  return roots
}

// Whether node is above other in the tree built so far (a loop of parent
// links in a malformed listing must not hide devices).
function isAncestor(node: DeviceNode, other: DeviceNode): boolean {
  return node.children.some((c) => c === other || isAncestor(c, other))
}

/** Bytes as decimal gigabytes (the unit the size fields take), rounded down to two decimals. */
export function decimalGB(bytes: number | undefined): number {
  return Math.floor(((bytes ?? 0) / 1e9) * 100) / 100
}

/** Growth below this is the room GPT keeps for its backup table, not worth offering. */
export const MIN_GROW_BYTES = 1 << 20

const GIB = 2 ** 30
/** What a new partition cannot use of the free space: the 1 MiB alignment in front and GPT's backup table behind. */
const TABLE_RESERVE_BYTES = 2 << 20

/**
 * The largest partition, in whole GiB, that fits the free space. The host
 * rounds a size up to whole GiB, so this is the most a size may ask for.
 */
export function wholeGiBThatFit(freeBytes: number | undefined): number {
  return Math.max(0, Math.floor(((freeBytes ?? 0) - TABLE_RESERVE_BYTES) / GIB))
}

/** The largest size in decimal GB (two decimals) that still rounds up to `gib` whole GiB. */
export function largestGBFor(gib: number): number {
  return Math.floor(((gib * GIB) / 1e9) * 100) / 100
}

/**
 * The smallest total size, in decimal GB with two decimals, that grows a
 * partition of `sizeBytes`: the host refuses a total that is not above the
 * current size.
 */
export function smallestGrowGB(sizeBytes: number | undefined): number {
  return (Math.floor((sizeBytes ?? 0) / 1e7) + 1) / 100
}

/**
 * The size the host makes of a new partition asked as `gb` decimal GB: its
 * bytes taken up to whole GiB, said in decimal GB with two decimals (1 gives
 * 1.07).
 */
export function writtenGB(gb: number): number {
  return decimalGB(Math.ceil(Math.round(gb * 1e9) / GIB) * GIB)
}

/** The size a new partition starts with: 1 GB (1 GiB) where that fits, else nothing (only "all the rest" fits). */
export function defaultPartitionGB(freeBytes: number | undefined): number {
  return wholeGiBThatFit(freeBytes) >= 1 ? 1 : 0
}

/** Whether a disk carries a file system or other signature of its own and no table: a new table would overwrite it. */
export function hasWholeDiskSignature(d: DiskDevice): boolean {
  return d.type === 'disk' && !!d.fstype && !d.part_table
}

// A whole disk that holds something other than a file system.
const WHOLE_DISK_KINDS: Record<string, string> = {
  swap: '整盘为交换空间',
  LVM2_member: '整盘为 LVM 物理卷',
  linux_raid_member: '整盘为 RAID 成员',
  crypto_LUKS: '整盘为 LUKS 加密卷',
}

/**
 * What a disk that holds a file system (or another signature) directly says
 * in place of its unallocated space, which it has none of: "整盘为 ext4
 * 文件系统，无分区表". '' for any other device.
 */
export function wholeDiskNote(d: DiskDevice): string {
  if (!hasWholeDiskSignature(d)) return ''
  const fs = d.fstype ?? ''
  return `${WHOLE_DISK_KINDS[fs] ?? `整盘为 ${fs} 文件系统`}，无分区表`
}

export type DiskAction = 'mount' | 'unmount' | 'format' | 'table' | 'create' | 'resize' | 'delete'
/** The actions that open a dialog for their input. */
export type DialogAction = Exclude<DiskAction, 'unmount' | 'delete'>

/** What the user may do to a device; nothing without root rights on the host. */
export function deviceActions(node: DeviceNode, canSudo: boolean): DiskAction[] {
  if (!canSudo) return []
  const d = node.device
  const out: DiskAction[] = []
  if (d.mountable) out.push('mount')
  if (d.mount_point && !d.protected) out.push('unmount')
  if (d.formattable) out.push('format')
  if (d.type === 'disk' && !d.mount_point) {
    const childMounted = node.children.some((c) => !!c.device.mount_point)
    const tableOrEmpty = d.part_table || (node.children.length === 0 && !hasWholeDiskSignature(d))
    if ((d.free_bytes ?? 0) >= MIN_GROW_BYTES && !childMounted && tableOrEmpty) {
      out.push('create')
    }
    if (node.children.length === 0) out.push('table')
  }
  if (d.extendable && (d.max_extend_bytes ?? 0) >= MIN_GROW_BYTES) out.push('resize')
  if (d.deletable) out.push('delete')
  return out
}

/** "loop0p1（1.00 GiB，ext4「data」）": a device as the confirmations name it. */
export function deviceLabel(d: DiskDevice): string {
  const facts = [formatBytes(d.size_bytes)]
  if (d.fstype) facts.push(d.label ? `${d.fstype}「${d.label}」` : d.fstype)
  return `${d.name}（${facts.join('，')}）`
}

export function formatWarning(d: DiskDevice): string {
  let text = `格式化将抹掉 ${deviceLabel(d)}上的全部数据`
  if (d.type === 'disk') text += '，并清除整块磁盘上的所有签名'
  return `${text}。此操作无法撤销。`
}

export function tableWarning(d: DiskDevice, table: 'gpt' | 'dos'): string {
  const name = table === 'gpt' ? 'GPT' : 'MBR'
  return `将清除磁盘 ${deviceLabel(d)}上的所有签名并写入新的空 ${name} 分区表，磁盘上现有的数据将无法访问。此操作无法撤销。`
}

export function deleteWarning(d: DiskDevice): string {
  let text = `删除分区 ${deviceLabel(d)}后，其中的数据将无法访问。此操作无法撤销。`
  if (d.in_fstab) {
    text +=
      '\n/etc/fstab 中有指向该分区的挂载行，删除分区不会移除这一行；主机重启时可能因找不到该分区而无法正常启动，请随后手动清理 /etc/fstab。'
  }
  return text
}

export function unmountNote(d: DiskDevice): string {
  const text = `卸载 ${d.name}（挂载于 ${d.mount_point}）？`
  return d.in_fstab ? `${text}/etc/fstab 中它的挂载行也会一并移除，重启后不再自动挂载。` : text
}

/** The mount-point rules the host applies, checked before asking it: '' when fine. */
export function mountPointProblem(mp: string): string {
  if (!mp.startsWith('/')) return '挂载点必须是绝对路径'
  // eslint-disable-next-line no-control-regex
  if (/[\x00-\x20\x7f]/.test(mp)) return '挂载点不能包含空白或控制字符'
  return ''
}

export const defaultMountPoint = (name: string) => `/mnt/${name}`

/**
 * The first partition of `disk` in `devices` whose name was not among
 * `before`: the one a create added, once the host lists it.
 */
export function newPartitionOf(devices: DiskDevice[] | null, disk: string, before: ReadonlySet<string>): DiskDevice | undefined {
  return (devices ?? []).find((d) => d.parent === disk && d.type === 'part' && !before.has(d.name))
}
