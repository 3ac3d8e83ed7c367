// Disks and partitions of a managed server.
//
// List runs one probe script over a sshx::CommandRunner and turns its reply
// into a Status: every block device with its sizes, file system, mount point,
// usage and the flags that say what may be done to it. Nothing is kept between
// calls: every operation takes a Status probed within the same request,
// refuses what the probed facts forbid before anything runs, and then runs one
// command line with root rights (directly for the login user "root", else
// through password-less "sudo -n sh -c"). Device names come from the probe
// only; every value placed into a command line is one shell-quoted word.
//
// All sector arithmetic is in 512-byte sectors. Sizes asked for by users are
// decimal gigabytes (10^9 bytes).
//
// All functions may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"

namespace varnok::disk {

using sshx::CommandRunner;

// One block device: a disk, a partition or any other type lsblk lists. The
// JSON leaves out the optional facts when they are empty or zero.
struct Device {
  std::string Name;  // kernel name without "/dev/"
  std::string Type;  // lsblk's TYPE: "disk", "part", "lvm", "loop", "rom" ...
  uint64_t SizeBytes = 0;
  uint64_t StartSector = 0;  // first sector of a partition
  std::string PartTable;     // "gpt" or "dos" for a disk with a table
  uint64_t FreeBytes = 0;    // unpartitioned bytes of a disk
  std::string Model;
  std::string FSType;  // file system or signature ("ext4", "swap", "LVM2_member")
  std::string Label;
  std::string UUID;
  std::string Parent;      // lsblk's PKNAME
  std::string MountPoint;  // "" when not mounted
  double TotalGB = 0, UsedGB = 0, FreeGB = 0, UsedPercent = 0;  // of the mounted file system, GiB
  bool Mountable = false;
  bool Formattable = false;
  bool Deletable = false;
  bool Extendable = false;
  uint64_t MaxExtendBytes = 0;  // how far an extendable partition may grow
  bool Protected = false;       // mounted at a system path
  bool InFstab = false;         // /etc/fstab names it
  base::Json ToJson() const;
};

// The result of one probe.
struct Status {
  std::string User;  // the login user
  bool CanSudo = false;  // uid 0, or password-less sudo works
  std::map<std::string, bool> FormatTools;  // "ext4", "xfs", "btrfs": the host has mkfs.<type>
  std::vector<Device> Devices;  // in lsblk's order; null in JSON when none
  base::Json ToJson() const;
};

// ---- Requests (the JSON bodies of the disk routes) ----

struct MountRequest {
  std::string Name, MountPoint;
  bool Persistent = false;  // also add an /etc/fstab line
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct UnmountRequest {
  std::string Name;
  std::string MountPoint;  // accepted, unused: the probed mount point is unmounted
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct FormatRequest {
  std::string Name, FSType;
  std::string MountPoint;  // "" to leave it unmounted
  bool Persistent = false;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct InitPartitionTableRequest {
  std::string Disk;
  std::string PartTable;  // "gpt" (also ""), "dos" or "mbr", any letter case
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct CreatePartitionRequest {
  std::string Disk;
  double SizeGB = 0;
  std::string SizeMode;   // "remaining" for all free space, anything else for SizeGB
  std::string PartTable;  // the table to write when the disk has none
  std::string FSType;     // "" to leave it unformatted
  std::string MountPoint;
  bool Persistent = false;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct ResizePartitionRequest {
  std::string Name;
  std::string SizeMode;  // "remaining" or "specified"
  double SizeGB = 0;     // "specified": the total size after growing
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// ---- Operations ----

// Probes the host once (20 s). Fails only when the run fails with no output
// at all (SSH failure, time-out before anything came); a reply cut short
// still gives the devices it names.
[[nodiscard]] base::Result<Status> List(const base::Context& ctx, CommandRunner& r);

// Each operation checks the request against st and refuses with a Chinese
// text before any command runs; a failed command reports its own output (or
// the run's error when it printed nothing). A success returns nothing: list
// again to see the result.

// Mounts a device with a file system (60 s); Persistent adds its fstab line
// unless fstab already has that exact text.
[[nodiscard]] base::Status Mount(const base::Context& ctx, CommandRunner& r, const Status& st, const MountRequest& req);
// Unmounts the probed mount point and removes the device's fstab lines (60 s).
[[nodiscard]] base::Status Unmount(const base::Context& ctx, CommandRunner& r, const Status& st,
                                   const UnmountRequest& req);
// Makes a new ext4, xfs or btrfs file system (120 s), optionally mounting it;
// a whole disk is wiped first and must carry no partitions or volumes. A
// device smaller than the file system's minimum, or a host without its mkfs
// tool, is refused in one sentence before anything is erased (checked from
// the probe, and again on the host before wipefs); a mkfs that refuses
// anyway is told by its own first reason.
[[nodiscard]] base::Status Format(const base::Context& ctx, CommandRunner& r, const Status& st,
                                  const FormatRequest& req);
// Writes a new, empty GPT or DOS table on an unused disk (120 s).
[[nodiscard]] base::Status InitPartitionTable(const base::Context& ctx, CommandRunner& r, const Status& st,
                                              const InitPartitionTableRequest& req);
// Adds a partition in a disk's free space (writing a table first when the
// disk has none), probes again to find it, then formats and mounts it when
// asked (120 s for the table, then Format's own limit).
[[nodiscard]] base::Status CreatePartition(const base::Context& ctx, CommandRunner& r, const Status& st,
                                           const CreatePartitionRequest& req);
// Grows a partition into the free space behind it, then its file system (180 s).
[[nodiscard]] base::Status ResizePartition(const base::Context& ctx, CommandRunner& r, const Status& st,
                                           const ResizePartitionRequest& req);
// Deletes an unmounted partition from its disk's table (120 s); /etc/fstab
// is left as it is.
[[nodiscard]] base::Status DeletePartition(const base::Context& ctx, CommandRunner& r, const Status& st,
                                           std::string_view name);

}  // namespace varnok::disk
