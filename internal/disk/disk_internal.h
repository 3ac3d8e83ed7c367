// The pieces of the disk package that its tests reach: the probe's parsers,
// the status builder, the rules and the command builders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/disk/disk.h"

namespace varnok::disk {

// The probe script (section markers ">>USER<<" ... ">>SYSBLOCK<<").
extern const std::string kProbeScript;

// A shell statement that fails, before a partition table is written on disk,
// when wipefs finds a signature on it ("磁盘 %s 整盘带有签名且没有分区表…")
// or cannot look at it ("无法检查磁盘 %s 上的已有签名，已停止创建分区: "
// and wipefs's own words). A host without wipefs passes.
std::string noSignatureGuard(std::string_view disk);

// The nine mount points that no operation touches ("/", "/boot", ...).
bool isProtectedMountPoint(std::string_view mountPoint);

// ---- Parsers ----

// One line of /etc/fstab: its first two fields.
struct fstabLine {
  std::string Source, Mount;
};

// One line of the SYSBLOCK section: size and start in sectors; HasStart when
// the device has a start file (a partition).
struct sysBlock {
  uint64_t Size = 0;
  uint64_t Start = 0;
  bool HasStart = false;
};

// Usage of one mounted file system, in GiB.
struct dfRow {
  double TotalGB = 0, UsedGB = 0, FreeGB = 0, UsedPercent = 0;
};

std::vector<Device> parseLSBLK(std::string_view text);
std::map<std::string, std::string> parsePTType(std::string_view text);
std::map<std::string, bool> parseFormatTools(std::string_view text);
std::map<std::string, dfRow> parseDF(std::string_view text);
std::vector<fstabLine> parseFSTAB(std::string_view text);
bool fstabMatches(const std::vector<fstabLine>& lines, const Device& d);
std::map<std::string, sysBlock> parseSysBlock(std::string_view text);
// Unpartitioned bytes of disk, from the extents of its partitions.
uint64_t freeBytes(const std::vector<const Device*>& partitions, const std::map<std::string, sysBlock>& sys,
                   const Device& disk);
// The Status of a probe reply already split into sections.
Status buildStatus(const std::map<std::string, std::string, std::less<>>& sections);

// ---- Rules ----

[[nodiscard]] base::Status validateMountPoint(std::string_view mountPoint);
[[nodiscard]] base::Status validateFSType(std::string_view fsType, bool allowEmpty);
[[nodiscard]] base::Status validatePartTable(std::string_view table);
// Lower case, with "mbr" read as "dos"; not trimmed.
std::string normalizePartTable(std::string_view table);
// The first device named exactly name.
const Device* findDevice(const Status& st, std::string_view name);
// Whether any listed device descends (through its parents) from disk.
bool hasDescendant(const std::vector<Device>& devices, std::string_view disk);
// The trailing decimal number of a partition name (sdb3 -> 3).
[[nodiscard]] base::Result<int64_t> partitionNumber(std::string_view name);

// ---- Command lines ----

// The fstab line written for d mounted at mountPoint.
std::string fstabEntry(const Device& d, std::string_view mountPoint);
// Removes every fstab line naming d (by mount point, /dev path or UUID);
// fstab is replaced only by a complete filtered copy.
std::string removeFstabCommand(const Device& d);
std::string mkfsCommand(std::string_view fsType, std::string_view name);
// The shell statement that stops a format before anything is erased when the
// host lacks the file system's mkfs tool or the device is smaller than the
// file system's minimum (blockdev's size); it prints a marker line that
// formatFailure turns into a sentence.
std::string formatGuard(std::string_view fsType, std::string_view name);
// mkfs with its output held back unless it fails; then the output follows a
// marker line.
std::string mkfsStep(std::string_view fsType, std::string_view name);
// The error of a failed format command in one sentence: a missing tool (with
// its package), a device too small ("loop0 只有 256 MiB，XFS 至少需要 300
// MiB"), or mkfs's own first line that says why, after what the steps
// before it already changed; any other error unchanged.
[[nodiscard]] base::Status formatFailure(base::Status st, const Device& d, std::string_view fsType);
std::string rereadPartitionTableCommand(std::string_view disk);
// Grows partition number of disk to end (exclusive sector); toEnd lets
// growpart choose the end.
std::string resizePartitionCommand(std::string_view disk, int64_t number, uint64_t end, bool toEnd);
std::string resizeFilesystemCommand(const Device& part);

// ---- Running ----

// Runs command as root: unchanged for the login user "root", else through
// "sudo -n sh -c"; refused without password-less sudo.
[[nodiscard]] base::Status runPrivileged(const base::Context& ctx, CommandRunner& r, const Status& st,
                                         const std::string& command, base::Clock::duration timeout);
// The same, answering the command's output when it succeeds.
[[nodiscard]] base::Result<std::string> runPrivilegedOutput(const base::Context& ctx, CommandRunner& r, const Status& st,
                                                            const std::string& command, base::Clock::duration timeout);
// A failed run reports the command's own output when it printed any.
[[nodiscard]] base::Status commandError(const sshx::RunResult& res);
[[nodiscard]] base::Status friendlyPartitionError(base::Status st);
[[nodiscard]] base::Status friendlyResizeError(base::Status st);

}  // namespace varnok::disk
