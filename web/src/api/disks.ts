// The block devices of a host and what may be done to them: mount, unmount,
// format, a new partition table, and partition create, grow and delete.
import { request } from './client'
import { hostPath, type HostTarget } from './target'

export type FSType = 'ext4' | 'xfs' | 'btrfs'
export type PartTableType = 'gpt' | 'dos'

/** One block device as the host's probe reports it; the optional facts are absent when empty or zero. */
export interface DiskDevice {
  name: string
  /** lsblk's type: "disk", "part", "lvm", "loop", "rom" ... */
  type: string
  size_bytes: number
  start_sector?: number
  part_table?: string
  /** Unpartitioned bytes of a disk. */
  free_bytes?: number
  model?: string
  fstype?: string
  label?: string
  uuid?: string
  parent?: string
  mount_point?: string
  total_gb?: number
  used_gb?: number
  free_gb?: number
  used_percent?: number
  mountable: boolean
  formattable: boolean
  deletable: boolean
  extendable?: boolean
  max_extend_bytes?: number
  protected: boolean
  in_fstab: boolean
}

export interface DiskStatus {
  user: string
  can_sudo: boolean
  /** Whether the host has mkfs.<type>. */
  format_tools: Record<string, boolean>
  devices: DiskDevice[] | null
}

export interface MountInput {
  name: string
  mount_point: string
  /** Also add a line to /etc/fstab, so that it is mounted again after a reboot. */
  persistent: boolean
}

export interface FormatInput {
  name: string
  fstype: FSType
  /** "" to leave it unmounted. */
  mount_point: string
  persistent: boolean
}

export interface CreatePartitionInput {
  disk: string
  /** Decimal gigabytes (10^9 bytes); the partition is rounded up to whole GiB. */
  size_gb: number
  size_mode: 'remaining' | 'size'
  /** The table to write when the disk has none. */
  part_table: PartTableType | ''
  /** "" for no file system. */
  fstype: FSType | ''
  mount_point: string
  persistent: boolean
}

export interface ResizePartitionInput {
  size_mode: 'remaining' | 'specified'
  /** "specified": the partition's total size afterwards, in decimal gigabytes. */
  size_gb: number
}

type OK = { ok: boolean }

export const getDisks = (t: HostTarget, signal?: AbortSignal) =>
  request<DiskStatus>('GET', hostPath(t, 'disks'), { signal })

export const mountDevice = (t: HostTarget, body: MountInput) =>
  request<OK>('POST', hostPath(t, 'disks/mount'), { json: body })

export const unmountDevice = (t: HostTarget, name: string, mountPoint: string) =>
  request<OK>('POST', hostPath(t, 'disks/unmount'), { json: { name, mount_point: mountPoint } })

export const formatDevice = (t: HostTarget, body: FormatInput) =>
  request<OK>('POST', hostPath(t, 'disks/format'), { json: body })

export const initPartitionTable = (t: HostTarget, disk: string, partTable: PartTableType) =>
  request<OK>('POST', hostPath(t, 'disks/partition-table'), { json: { disk, part_table: partTable } })

export const createPartition = (t: HostTarget, body: CreatePartitionInput) =>
  request<OK>('POST', hostPath(t, 'disks/partitions'), { json: body })

export const resizePartition = (t: HostTarget, name: string, body: ResizePartitionInput) =>
  request<OK>('POST', hostPath(t, `disks/partitions/${encodeURIComponent(name)}/resize`), { json: body })

export const deletePartition = (t: HostTarget, name: string) =>
  request<OK>('DELETE', hostPath(t, `disks/partitions/${encodeURIComponent(name)}`))
