// The disk operations: mount, unmount, format, a new partition table, and
// partition create, grow and delete; with the rules and command lines they
// share.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/disk/disk.h"
#include "internal/disk/disk_internal.h"

namespace varnok::disk {

namespace {

using base::Errorf;
using base::Fail;
using base::ShellQuote;

constexpr auto kMountTimeout = std::chrono::seconds(60);
constexpr auto kFormatTimeout = std::chrono::seconds(120);
constexpr auto kTableTimeout = std::chrono::seconds(120);
constexpr auto kResizeTimeout = std::chrono::seconds(180);
constexpr auto kSizeTimeout = std::chrono::seconds(20);

constexpr std::string_view kNoSudoText = "当前用户无免密 sudo，无法执行磁盘操作";

// Ends the commands that change mounts or fstab; it never fails them.
constexpr std::string_view kReloadSuffix = " && { systemctl daemon-reload 2>/dev/null || true; }";

std::string devicePath(std::string_view name) { return "/dev/" + std::string(name); }

// Each extended-regular-expression special character preceded by "\".
std::string escapeRegex(std::string_view s) {
  static constexpr std::string_view special = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A path as fstab writes it: a blank, a tab, a line feed and a backslash as
// "\" and three octal digits.
std::string fstabEncode(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') out += "\\040";
    else if (c == '\t') out += "\\011";
    else if (c == '\n') out += "\\012";
    else if (c == '\\') out += "\\134";
    else out += c;
  }
  return out;
}

// Appends line to /etc/fstab unless fstab already holds that exact text.
std::string fstabAppendCommand(std::string_view line) {
  std::string q = ShellQuote(line);
  return " && { grep -qF -- " + q + " /etc/fstab || printf '%s\\n' " + q + " >> /etc/fstab; }";
}

std::string mountCommand(std::string_view name, std::string_view mountPoint) {
  std::string mp = ShellQuote(mountPoint);
  return "mkdir -p " + mp + " && mount " + ShellQuote(devicePath(name)) + " " + mp;
}

std::string fdiskCommand(std::string_view script, std::string_view disk) {
  return "printf " + ShellQuote(script) + " | fdisk " + ShellQuote(devicePath(disk));
}

// x rounded to the nearest integer (halves away from zero), saturated to
// the unsigned 64-bit range.
uint64_t roundToUnsigned(double x) {
  double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

uint64_t decimalGBToBytes(double gb) { return roundToUnsigned(gb * 1e9); }

bool anyChildMounted(const Status& st, std::string_view disk) {
  for (const auto& d : st.Devices) {
    if (d.Parent == disk && !d.MountPoint.empty()) return true;
  }
  return false;
}

bool hasPartitions(const Status& st, std::string_view disk) {
  for (const auto& d : st.Devices) {
    if (d.Parent == disk && d.Type == "part") return true;
  }
  return false;
}

// The refusal for a disk that carries a signature of its own (fsType, when
// the probe named it) and no partition table.
std::string wholeDiskSignatureText(std::string_view disk, std::string_view fsType) {
  std::string kind = fsType.empty() ? "" : " " + std::string(fsType) + " ";
  return fmt::format("磁盘 {} 整盘带有{}签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；"
                     "如确需分区，请先备份数据，再用“还原分区表”清除该签名",
                     disk, kind);
}

// What the console knows of each file system it makes. The smallest
// devices were measured on sparse files of growing size with the tools of
// Debian 12 (xfsprogs 6.1, btrfs-progs 6.2, e2fsprogs 1.47):
//   mkfs.xfs    314572800 bytes (300 MiB) passes, one byte less is refused
//               ("Filesystem must be larger than 300MB.");
//   mkfs.btrfs  114294784 bytes (109 MiB) with its default single-device
//               profiles ("minimum size for each btrfs device is 114294784");
//   mkfs.ext4   106496 bytes (104 KiB) passes, 106495 is refused ("Not
//               enough space to build proposed filesystem").
// Older xfsprogs took smaller devices; refusing them is the safe side.
struct fileSystem {
  std::string_view type;     // as requests name it
  std::string_view shown;    // as a sentence names it
  std::string_view mkfs;     // the tool and the option that lets it overwrite
  std::string_view package;  // the Debian and Red Hat package that has the tool
  uint64_t minBytes;
};

constexpr fileSystem kFileSystems[] = {
    {"ext4", "ext4", "mkfs.ext4 -F", "e2fsprogs", 106496},
    {"xfs", "XFS", "mkfs.xfs -f", "xfsprogs", 314572800},
    {"btrfs", "Btrfs", "mkfs.btrfs -f", "btrfs-progs", 114294784},
};

const fileSystem* findFileSystem(std::string_view type) {
  for (const auto& fs : kFileSystems) {
    if (fs.type == type) return &fs;
  }
  return nullptr;
}

std::string_view toolOf(const fileSystem& fs) { return fs.mkfs.substr(0, fs.mkfs.find(' ')); }

// Whole MiB, or whole KiB below one MiB; rounded down, so that a device a
// little short of a minimum never reads as large as it.
std::string sizeText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20)) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} KiB", bytes >> 10);
}

std::string missingToolText(const fileSystem& fs) {
  return fmt::format("目标主机缺少 {}，请先安装 {}", toolOf(fs), fs.package);
}

std::string tooSmallText(std::string_view name, uint64_t bytes, const fileSystem& fs) {
  return fmt::format("{} 只有 {}，{} 至少需要 {}", name, sizeText(bytes), fs.shown, sizeText(fs.minBytes));
}

// A probe without a tools section reports every mkfs tool as missing.
base::Status toolReported(const Status& st, const fileSystem& fs) {
  auto tool = st.FormatTools.find(std::string(fs.type));
  if (tool == st.FormatTools.end() || !tool->second) return Fail(missingToolText(fs));
  return base::Ok();
}

// The marker lines the host prints when the format stops (see formatGuard
// and mkfsStep); they become sentences in formatFailure.
constexpr std::string_view kNoMkfsMarker = ">>NO-MKFS<<";
constexpr std::string_view kTooSmallMarker = ">>TOO-SMALL<<";
constexpr std::string_view kMkfsFailedMarker = ">>MKFS-FAILED<<";

// The line the host prints when it has no blockdev to read a size with
// (see deviceSize).
constexpr std::string_view kNoBlockdevMarker = ">>NO-BLOCKDEV<<";

// Whether a line of mkfs's output tells nothing about the failure: its
// version banner, its usage text, a pointer to its web site.
bool mkfsChatter(std::string_view line) {
  static const RE2 banner(R"(^[\w.-]+ (version )?v?\d+(\.\d+)+\b.*$)");
  return line.starts_with("Usage:") || line.starts_with("See http") || RE2::FullMatch(line, banner);
}

// The first line of mkfs's output that says what went wrong, without an
// "ERROR: " of its own; empty when there is none.
std::string mkfsReason(std::string_view output) {
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || mkfsChatter(line)) continue;
    for (std::string_view prefix : {"ERROR: ", "Error: ", "error: "}) {
      if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    }
    return std::string(line);
  }
  return "";
}

}  // namespace

// A check that could not look is no proof of an empty disk: only a host
// without wipefs at all goes on with what the probe saw.
std::string noSignatureGuard(std::string_view disk) {
  std::string dev = ShellQuote(devicePath(disk));
  std::string cannotCheck = fmt::format("无法检查磁盘 {} 上的已有签名，已停止创建分区: ", disk);
  return "if command -v wipefs >/dev/null 2>&1; then "
         "if ! sig=$(wipefs --noheadings --output TYPE " + dev + " 2>&1); then "
         "printf '%s%s\\n' " + ShellQuote(cannotCheck) + " \"$sig\"; exit 1; fi; "
         "if [ -n \"$sig\" ]; then echo " + ShellQuote(wholeDiskSignatureText(disk, "")) + "; exit 1; fi; fi";
}

namespace {

// The partitions of disk numbered 1 to 4 (the primary slots of a DOS table).
int primaryPartitions(const Status& st, std::string_view disk) {
  int n = 0;
  for (const auto& d : st.Devices) {
    if (d.Parent != disk || d.Type != "part") continue;
    auto number = partitionNumber(d.Name);
    if (number && *number >= 1 && *number <= 4) ++n;
  }
  return n;
}

constexpr uint64_t kGiB = uint64_t{1} << 30;
// fdisk's alignment of a new partition's first sector: 1 MiB.
constexpr uint64_t kAlignSectors = 2048;

uint64_t alignUp(uint64_t sector) { return (sector + kAlignSectors - 1) / kAlignSectors * kAlignSectors; }

// The most sectors fdisk accepts as the "+size" of a new partition on disk,
// in the free run where it puts it. Measured with util-linux 2.38 fdisk on
// disk images of many layouts: a GPT puts it in its largest free run from
// sector 34 to the last usable sector, 34 before the end (the backup header
// and entries lie behind it); a DOS table in the first free run that holds
// a 1 MiB-aligned sector, up to sector 2^32 - 1. The first sector is
// aligned up to 1 MiB, and a size passes while first + size does not go
// beyond the run's last sector. Partitions without a known start are not
// counted; what fdisk refuses anyway is told as fdisk said it (see
// createFailure and noNewPartition).
uint64_t roomForNewPartition(const Status& st, const Device& disk, bool gpt) {
  uint64_t sectors = disk.SizeBytes / 512;
  if (sectors < (gpt ? 68 : 2)) return 0;
  uint64_t low = gpt ? 34 : 1;
  uint64_t high = gpt ? sectors - 34 : std::min<uint64_t>(sectors - 1, 0xFFFFFFFF);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const auto& d : st.Devices) {
    if (d.Parent != disk.Name || d.Type != "part" || d.StartSector == 0 || d.SizeBytes < 512) continue;
    used.emplace_back(d.StartSector, d.StartSector + d.SizeBytes / 512);
  }
  std::sort(used.begin(), used.end());
  std::optional<std::pair<uint64_t, uint64_t>> run;  // first and last sector
  auto consider = [&](uint64_t first, uint64_t last) {
    if (first > last) return;
    if (gpt ? !run || last - first > run->second - run->first : !run && alignUp(first) <= last) run = {first, last};
  };
  uint64_t cursor = low;
  for (auto [start, end] : used) {
    if (start > cursor) consider(cursor, std::min(start - 1, high));
    cursor = std::max(cursor, end);
  }
  consider(cursor, high);
  if (!run) return 0;
  uint64_t first = alignUp(run->first);
  return first < run->second ? run->second - first : 0;
}

// The first line of fdisk's output that says what went wrong: its banner,
// its prompts (printed without a line end, so a complaint on standard error
// may follow one on the same line), its menus and its reports of what it did
// are left out, and so are the commands it was fed after it had refused an
// answer. Empty when there is no such line.
std::string fdiskReason(std::string_view output) {
  static const RE2 prompt(
      R"((?:Command|Partition number|First sector|Last sector[^(\n]*|Select|Hex code[^(\n]*|Partition type[^(\n]*) )"
      R"(\([^()\n]*\): ?)");
  static const RE2 menu(R"(^[a-z]   \S)");
  static constexpr std::string_view chatter[] = {
      "Welcome to fdisk", "Changes will remain in memory only", "Be careful before using the write command",
      "Device does not contain a recognized partition table", "Created a new ", "The partition table has been altered",
      "Calling ioctl() to re-read partition table", "Syncing disks", "Using default response", "Partition type",
      "The device contains ",
  };
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line(raw);
    RE2::GlobalReplace(&line, prompt, "");
    std::string_view text = base::TrimSpace(line);
    if (text.empty() || text.ends_with("unknown command") || RE2::PartialMatch(text, menu)) continue;
    bool known = false;
    for (std::string_view c : chatter) known = known || text.starts_with(c);
    if (!known) return std::string(text);
  }
  return "";
}

bool fdiskRan(std::string_view output) {
  return base::Contains(output, "Welcome to fdisk") || base::Contains(output, "Command (m for help)");
}

bool fdiskWrote(std::string_view output) { return base::Contains(output, "The partition table has been altered"); }

// The friendly text for what fdisk or the kernel said of a partition table;
// empty when none fits.
std::string_view partitionTableText(std::string_view text) {
  if (base::Contains(text, "Device or resource busy") || base::Contains(text, "kernel still uses the old table")) {
    return "内核无法重新读取分区表，通常是磁盘上仍有分区被挂载；请先卸载该磁盘所有分区后再操作";
  }
  // A full GPT has fdisk 2.38 say "No enough free sectors available."
  if (base::Contains(text, "Value out of range") || base::Contains(text, "free sectors available")) {
    return "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”";
  }
  return "";
}

// A failed create in one sentence: the friendly text where one fits, else,
// once fdisk has run, its first reason after what it had done by then;
// words of the steps before fdisk (the signature check, sudo) unchanged.
base::Status createFailure(base::Status st) {
  st = friendlyPartitionError(std::move(st));
  if (st) return st;
  const std::string& text = st.error().Message();
  if (!fdiskRan(text)) return st;
  std::string reason = fdiskReason(text);
  if (reason.empty()) reason = "fdisk 没有说明原因";
  if (fdiskWrote(text)) return Fail(Errorf("分区表已写入，但之后的步骤失败: {}", reason));
  return Fail(Errorf("fdisk 未能创建分区: {}", reason));
}

// What to say when fdisk ended well and the disk shows no new partition:
// fdisk's own complaint when it made one, else what the disk holds now.
base::Status noNewPartition(std::string_view output, const Status& after, std::string_view disk) {
  if (auto friendly = partitionTableText(output); !friendly.empty()) return Fail(std::string(friendly));
  if (std::string reason = fdiskReason(output); !reason.empty()) return Fail(Errorf("fdisk 未能创建分区: {}", reason));
  std::vector<std::string> parts;
  for (const auto& d : after.Devices) {
    if (d.Parent == disk && d.Type == "part") parts.push_back(d.Name);
  }
  std::string found = parts.empty() ? "磁盘上没有任何分区" : "现有分区为 " + base::Join(parts, "、");
  if (fdiskWrote(output)) return Fail(Errorf("fdisk 已写入分区表，但重新读取后磁盘 {} 上没有出现新分区，{}", disk, found));
  return Fail(Errorf("fdisk 没有写入分区表，磁盘 {} 上没有出现新分区，{}", disk, found));
}

}  // namespace

// ---- Requests ----

base::Status MountRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", Name}, {"mount_point", MountPoint}, {"persistent", Persistent}});
}

base::Status UnmountRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", Name}, {"mount_point", MountPoint}});
}

base::Status FormatRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(
      j, {{"name", Name}, {"fstype", FSType}, {"mount_point", MountPoint}, {"persistent", Persistent}});
}

base::Status InitPartitionTableRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"disk", Disk}, {"part_table", PartTable}});
}

base::Status CreatePartitionRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"disk", Disk},
                                {"size_gb", SizeGB},
                                {"size_mode", SizeMode},
                                {"part_table", PartTable},
                                {"fstype", FSType},
                                {"mount_point", MountPoint},
                                {"persistent", Persistent}});
}

base::Status ResizePartitionRequest::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", Name}, {"size_mode", SizeMode}, {"size_gb", SizeGB}});
}

// ---- Rules ----

base::Status validateMountPoint(std::string_view mp) {
  if (mp.empty() || mp.front() != '/') return Fail("挂载点必须是绝对路径");
  bool control = false;
  for (unsigned char c : mp) control = control || c <= 0x20 || c == 0x7f;
  if (mp.size() > 4096 || control) return Fail("挂载点不能包含空白或控制字符");
  if (isProtectedMountPoint(mp)) return Fail(Errorf("挂载点 {} 是系统关键路径，不允许操作", mp));
  return base::Ok();
}

base::Status validateFSType(std::string_view fs, bool allowEmpty) {
  if (fs == "ext4" || fs == "xfs" || fs == "btrfs" || (allowEmpty && fs.empty())) return base::Ok();
  return Fail(Errorf("不支持的文件系统: {}", base::Quote(fs)));
}

base::Status validatePartTable(std::string_view table) {
  if (table == "gpt" || table == "dos") return base::Ok();
  return Fail(Errorf("不支持的分区表类型: {}", base::Quote(table)));
}

std::string normalizePartTable(std::string_view table) {
  std::string t = base::ToLowerASCII(table);
  return t == "mbr" ? "dos" : t;
}

base::Result<int64_t> partitionNumber(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  if (i == name.size()) return Fail(Errorf("无法从设备名解析分区号: {}", name));
  int64_t n = 0;
  for (char c : name.substr(i)) {
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return Fail(Errorf("无效分区号: {}", name));
    n = n * 10 + (c - '0');
  }
  if (n == 0) return Fail(Errorf("无效分区号: {}", name));
  return n;
}

// ---- Command lines ----

std::string fstabEntry(const Device& d, std::string_view mountPoint) {
  std::string source = d.UUID.empty() ? devicePath(d.Name) : "UUID=" + d.UUID;
  std::string fs = d.FSType.empty() ? "auto" : d.FSType;
  return source + " " + std::string(mountPoint) + " " + fs + " defaults 0 2";
}

// grep exits 1 when it keeps no line, which still is a complete result; any
// other failure (a read error) leaves fstab as it was and fails the command.
// A host without /etc/fstab has no line to remove.
std::string removeFstabCommand(const Device& d) {
  std::vector<std::string> patterns;
  if (!d.MountPoint.empty()) {
    patterns.push_back("(^|[[:space:]])" + escapeRegex(fstabEncode(d.MountPoint)) + "([[:space:]]|$)");
  }
  patterns.push_back("^/dev/" + escapeRegex(d.Name) + "([[:space:]]|$)");
  if (!d.UUID.empty()) patterns.push_back("^UUID=" + escapeRegex(d.UUID) + "([[:space:]]|$)");
  return "{ if [ -e /etc/fstab ]; then tmp=$(mktemp) && { grep -vE " + ShellQuote(base::Join(patterns, "|")) +
         " /etc/fstab > \"$tmp\"; [ $? -le 1 ]; } && cp \"$tmp\" /etc/fstab; rc=$?; rm -f \"$tmp\"; "
         "[ $rc -eq 0 ]; fi; }";
}

std::string mkfsCommand(std::string_view fsType, std::string_view name) {
  const fileSystem* fs = findFileSystem(fsType);
  if (fs == nullptr) return "";
  return std::string(fs->mkfs) + " " + ShellQuote(devicePath(name));
}

// The host checks the tool and the device's size again, as root and before
// anything is erased: sudo's PATH is not the login's, and a device may have
// changed since the probe. A host without blockdev is left to mkfs: the
// size the probe read has been checked (one it could not read was asked of
// blockdev before, see deviceSize).
std::string formatGuard(std::string_view fsType, std::string_view name) {
  const fileSystem* fs = findFileSystem(fsType);
  if (fs == nullptr) return "false";
  return fmt::format(
      "if ! command -v {0} >/dev/null 2>&1; then echo '{1}'; exit 1; fi; "
      "if size=$(blockdev --getsize64 {2} 2>/dev/null) && [ \"$size\" -lt {3} ]; then "
      "echo \"{4} $size\"; exit 1; fi",
      toolOf(*fs), kNoMkfsMarker, ShellQuote(devicePath(name)), fs->minBytes, kTooSmallMarker);
}

// mkfs's output is kept back unless it fails; then it follows a marker, so
// that its reason is told apart from what the steps before it printed.
std::string mkfsStep(std::string_view fsType, std::string_view name) {
  return "if ! out=$(" + mkfsCommand(fsType, name) + " 2>&1); then printf '" + std::string(kMkfsFailedMarker) +
         "\\n%s\\n' \"$out\"; exit 1; fi";
}

base::Status formatFailure(base::Status st, const Device& d, std::string_view fsType) {
  const fileSystem* fs = findFileSystem(fsType);
  if (st || fs == nullptr) return st;
  const base::Error& err = st.error();
  std::string_view text = err.Message();
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line == kNoMkfsMarker) return Fail(base::Error(missingToolText(*fs), err));
    if (line.starts_with(kTooSmallMarker)) {
      uint64_t bytes = 0;
      std::string_view digits = base::TrimSpace(line.substr(kTooSmallMarker.size()));
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        return Fail(base::Error(tooSmallText(d.Name, bytes, *fs), err));
      }
    }
  }
  size_t at = text.find(kMkfsFailedMarker);
  if (at == std::string_view::npos) return st;
  std::string reason = mkfsReason(text.substr(at + kMkfsFailedMarker.size()));
  if (reason.empty()) reason = "mkfs 没有说明原因";
  // What the steps before mkfs already changed stays changed.
  std::string left;
  if (d.Type == "disk") left = "，整盘原有签名已被清除";
  else if (d.InFstab) left = "，/etc/fstab 中它的挂载行已移除";
  return Fail(base::Error(fmt::format("格式化 {} 为 {} 失败{}: {}", d.Name, fs->shown, left, reason), err));
}

std::string rereadPartitionTableCommand(std::string_view disk) {
  std::string path = ShellQuote(devicePath(disk));
  return "{ blockdev --rereadpt " + path + " || partx -u " + path + "; }";
}

std::string resizePartitionCommand(std::string_view disk, int64_t number, uint64_t end, bool toEnd) {
  std::string d = ShellQuote(devicePath(disk));
  std::string n = std::to_string(number);
  std::string parted = "parted -s " + d + " unit s resizepart " + n + " " + std::to_string(end - 1) + "s";
  if (toEnd) {
    return "if command -v growpart >/dev/null 2>&1; then growpart " + d + " " + n +
           "; elif command -v parted >/dev/null 2>&1; then " + parted +
           "; else echo '目标主机缺少 growpart/parted，无法扩容'; exit 1; fi";
  }
  return "if command -v parted >/dev/null 2>&1; then " + parted +
         "; else echo '目标主机缺少 parted，无法按指定大小扩容'; exit 1; fi";
}

std::string resizeFilesystemCommand(const Device& part) {
  if (part.FSType == "ext4") {
    return "if command -v resize2fs >/dev/null 2>&1; then resize2fs -f " + ShellQuote(devicePath(part.Name)) +
           "; else echo '目标主机缺少 resize2fs，无法扩容文件系统'; exit 1; fi";
  }
  if (part.FSType == "xfs") {
    return "if command -v xfs_growfs >/dev/null 2>&1; then xfs_growfs " + ShellQuote(part.MountPoint) +
           "; else echo '目标主机缺少 xfs_growfs，无法扩容文件系统'; exit 1; fi";
  }
  if (part.FSType == "btrfs") {
    return "if command -v btrfs >/dev/null 2>&1; then btrfs filesystem resize max " + ShellQuote(part.MountPoint) +
           "; else echo '目标主机缺少 btrfs，无法扩容文件系统'; exit 1; fi";
  }
  return "false";
}

// ---- Running ----

base::Status commandError(const sshx::RunResult& res) {
  if (res.status) return base::Ok();
  std::string_view out = base::TrimSpace(res.output);
  if (!out.empty()) return Fail(std::string(out));
  return res.status;
}

base::Result<std::string> runPrivilegedOutput(const base::Context& ctx, CommandRunner& r, const Status& st,
                                              const std::string& command, base::Clock::duration timeout) {
  sshx::RunResult res;
  if (st.User == "root") {
    res = r.RunCommand(ctx, command, timeout);
  } else if (st.CanSudo) {
    res = r.RunCommand(ctx, "sudo -n sh -c " + ShellQuote(command), timeout);
  } else {
    return Fail(std::string(kNoSudoText));
  }
  if (auto ok = commandError(res); !ok) return std::unexpected(ok.error());
  return std::move(res.output);
}

base::Status runPrivileged(const base::Context& ctx, CommandRunner& r, const Status& st, const std::string& command,
                           base::Clock::duration timeout) {
  auto out = runPrivilegedOutput(ctx, r, st, command, timeout);
  if (!out) return std::unexpected(out.error());
  return base::Ok();
}

namespace {

// The size in bytes of a device as root reads it with blockdev on the host;
// refused, with what stood in the way, when it cannot be read.
base::Result<uint64_t> deviceSize(const base::Context& ctx, CommandRunner& r, const Status& st, std::string_view name) {
  if (st.User != "root" && !st.CanSudo) return Fail(std::string(kNoSudoText));
  std::string cmd = fmt::format(
      "if ! command -v blockdev >/dev/null 2>&1; then echo '{}'; exit 1; fi; blockdev --getsize64 {}",
      kNoBlockdevMarker, ShellQuote(devicePath(name)));
  auto out = runPrivilegedOutput(ctx, r, st, cmd, kSizeTimeout);
  std::string cannot = fmt::format("无法读取 {} 的大小，未做任何改动", name);
  std::string_view text = out ? std::string_view(*out) : std::string_view(out.error().Message());
  std::string said;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line == kNoBlockdevMarker) return Fail(cannot + "：目标主机缺少 blockdev，请先安装 util-linux");
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), bytes);
    if (out && !line.empty() && ec == std::errc() && end == line.data() + line.size()) return bytes;
    if (said.empty()) said = line;
  }
  if (out || said.empty()) said = "blockdev 没有给出大小";
  std::string sentence = cannot + "：" + said;
  if (!out) return Fail(base::Error(std::move(sentence), out.error()));
  return Fail(std::move(sentence));
}

}  // namespace

base::Status friendlyPartitionError(base::Status st) {
  if (st) return st;
  if (auto friendly = partitionTableText(st.error().Message()); !friendly.empty()) return Fail(std::string(friendly));
  return st;
}

base::Status friendlyResizeError(base::Status st) {
  if (st) return st;
  const std::string& text = st.error().Message();
  if (base::Contains(text, "Device or resource busy")) return Fail("内核无法在线更新分区大小，请卸载该分区后重试");
  if (base::Contains(text, "growpart/parted") || base::Contains(text, "缺少 parted")) {
    return Fail("目标主机缺少分区扩容工具（growpart/parted），无法在线扩容");
  }
  if (base::Contains(text, "缺少 resize2fs") || base::Contains(text, "缺少 xfs_growfs") ||
      base::Contains(text, "缺少 btrfs")) {
    return Fail("目标主机缺少文件系统扩容工具，分区已调整但文件系统未扩展");
  }
  return st;
}

// ---- Mount, unmount, format, partition table ----

base::Status Mount(const base::Context& ctx, CommandRunner& r, const Status& st, const MountRequest& req) {
  const Device* d = findDevice(st, req.Name);
  if (d == nullptr) return Fail(Errorf("设备不存在: {}", req.Name));
  if (!d->MountPoint.empty()) return Fail(Errorf("设备 {} 已挂载", d->Name));
  if (!d->Mountable) return Fail(Errorf("设备 {} 未格式化或不可挂载", d->Name));
  if (auto ok = validateMountPoint(req.MountPoint); !ok) return ok;
  std::string cmd = mountCommand(d->Name, req.MountPoint);
  if (req.Persistent) cmd += fstabAppendCommand(fstabEntry(*d, req.MountPoint));
  cmd += kReloadSuffix;
  return runPrivileged(ctx, r, st, cmd, kMountTimeout);
}

base::Status Unmount(const base::Context& ctx, CommandRunner& r, const Status& st, const UnmountRequest& req) {
  const Device* d = findDevice(st, req.Name);
  if (d == nullptr) return Fail(Errorf("设备不存在: {}", req.Name));
  if (d->MountPoint.empty()) return Fail(Errorf("设备 {} 未挂载", d->Name));
  if (d->Protected) return Fail(Errorf("挂载点 {} 是系统关键路径，禁止卸载", d->MountPoint));
  std::string cmd = "umount -- " + ShellQuote(d->MountPoint) + " && " + removeFstabCommand(*d) + std::string(kReloadSuffix);
  return runPrivileged(ctx, r, st, cmd, kMountTimeout);
}

base::Status Format(const base::Context& ctx, CommandRunner& r, const Status& st, const FormatRequest& req) {
  const Device* found = findDevice(st, req.Name);
  if (found == nullptr) return Fail(Errorf("设备不存在: {}", req.Name));
  if (!found->MountPoint.empty()) return Fail(Errorf("设备 {} 已挂载，不能格式化", found->Name));
  if (found->Protected) return Fail(Errorf("设备 {} 属于系统关键分区，禁止格式化", found->Name));
  if (auto ok = validateFSType(req.FSType, false); !ok) return ok;
  const fileSystem& fs = *findFileSystem(req.FSType);
  if (auto ok = toolReported(st, fs); !ok) return ok;
  // Nothing is erased for a file system the device cannot hold.
  if (found->SizeBytes != 0 && found->SizeBytes < fs.minBytes) {
    return Fail(tooSmallText(found->Name, found->SizeBytes, fs));
  }
  if (found->Type == "disk" && hasDescendant(st.Devices, found->Name)) {
    return Fail(Errorf("磁盘 {} 上存在分区或 LVM，不能整盘格式化", found->Name));
  }
  if (!req.MountPoint.empty()) {
    if (auto ok = validateMountPoint(req.MountPoint); !ok) return ok;
  }
  // A size the probe could not read is read on the host before anything is
  // erased; one that cannot be read there either stops the format.
  if (found->SizeBytes == 0) {
    auto size = deviceSize(ctx, r, st, found->Name);
    if (!size) return std::unexpected(size.error());
    if (*size < fs.minBytes) return Fail(tooSmallText(found->Name, *size, fs));
  }
  Device d = *found;
  std::string cmd = formatGuard(req.FSType, d.Name) + "; ";
  if (d.Type == "disk") {
    cmd += "wipefs --all --force " + ShellQuote(devicePath(d.Name)) + " && " + rereadPartitionTableCommand(d.Name) +
           " && " + mkfsStep(req.FSType, d.Name);
  } else {
    cmd += removeFstabCommand(d) + " && " + mkfsStep(req.FSType, d.Name);
  }
  if (!req.MountPoint.empty()) {
    // The new file system replaces the old one and its UUID.
    d.FSType = req.FSType;
    d.UUID.clear();
    cmd += " && " + mountCommand(d.Name, req.MountPoint);
    if (req.Persistent) cmd += fstabAppendCommand(fstabEntry(d, req.MountPoint));
  }
  cmd += kReloadSuffix;
  return formatFailure(runPrivileged(ctx, r, st, cmd, kFormatTimeout), *found, req.FSType);
}

base::Status InitPartitionTable(const base::Context& ctx, CommandRunner& r, const Status& st,
                                const InitPartitionTableRequest& req) {
  const Device* d = findDevice(st, req.Disk);
  if (d == nullptr || d->Type != "disk") return Fail(Errorf("目标磁盘不存在: {}", req.Disk));
  if (!d->MountPoint.empty()) return Fail(Errorf("磁盘 {} 已挂载，不能还原分区表", d->Name));
  if (hasDescendant(st.Devices, d->Name)) return Fail(Errorf("磁盘 {} 上存在分区或 LVM，不能还原分区表", d->Name));
  std::string table = normalizePartTable(req.PartTable);
  if (table.empty()) table = "gpt";
  if (auto ok = validatePartTable(table); !ok) return ok;
  std::string reread = rereadPartitionTableCommand(d->Name);
  std::string cmd = "wipefs --all --force " + ShellQuote(devicePath(d->Name)) + " && " + reread + " && " +
                    fdiskCommand(table == "dos" ? "o\nw\n" : "g\nw\n", d->Name) + " && " + reread + " && sleep 1";
  return friendlyPartitionError(runPrivileged(ctx, r, st, cmd, kTableTimeout));
}

// ---- Partitions ----

base::Status CreatePartition(const base::Context& ctx, CommandRunner& r, const Status& st,
                             const CreatePartitionRequest& req) {
  const Device* disk = findDevice(st, req.Disk);
  if (disk == nullptr || disk->Type != "disk") return Fail(Errorf("目标磁盘不存在: {}", req.Disk));
  if (anyChildMounted(st, disk->Name)) return Fail(Errorf("磁盘 {} 上存在已挂载分区，禁止创建分区", disk->Name));
  if (!disk->MountPoint.empty()) return Fail(Errorf("磁盘 {} 已挂载，不能创建分区", disk->Name));

  bool hasTable = !disk->PartTable.empty();
  // Partitions without a known table mean the probe could not read it;
  // writing a new table would drop them.
  if (!hasTable && hasPartitions(st, disk->Name)) {
    return Fail(Errorf("无法识别磁盘 {} 的分区表类型，为避免覆盖现有分区，已停止创建", disk->Name));
  }
  // A file system, volume or array member on the whole disk: a new table
  // would be written over it.
  if (!hasTable && (!disk->FSType.empty() || hasDescendant(st.Devices, disk->Name))) {
    return Fail(wholeDiskSignatureText(disk->Name, disk->FSType));
  }
  std::string table = base::ToLowerASCII(disk->PartTable);
  if (table.empty()) table = normalizePartTable(req.PartTable);
  if (table.empty()) table = "gpt";
  if (auto ok = validatePartTable(table); !ok) return ok;
  if (auto ok = validateFSType(req.FSType, true); !ok) return ok;
  if (!req.MountPoint.empty()) {
    if (req.FSType.empty()) return Fail("创建后挂载时必须选择文件系统");
    if (auto ok = validateMountPoint(req.MountPoint); !ok) return ok;
  }
  if (!req.PartTable.empty() && normalizePartTable(req.PartTable) != table) {
    return Fail(Errorf("目标磁盘分区表为 {}，与请求不一致", table));
  }
  // A partition that its file system could not be made on is not written
  // either. A size asked for is at least one GiB, more than any minimum;
  // all the free space is at most FreeBytes (less its alignment).
  if (const fileSystem* fs = findFileSystem(req.FSType)) {
    if (auto ok = toolReported(st, *fs); !ok) return ok;
    if (req.SizeMode == "remaining" && disk->FreeBytes < fs->minBytes) {
      return Fail(fmt::format("磁盘 {} 的未分配空间只有 {}，{} 至少需要 {}", disk->Name, sizeText(disk->FreeBytes),
                              fs->shown, sizeText(fs->minBytes)));
    }
  }

  std::string size;
  if (req.SizeMode != "remaining") {
    if (!(req.SizeGB > 0)) return Fail("分区大小必须大于 0");
    uint64_t bytes = decimalGBToBytes(req.SizeGB);
    if (disk->FreeBytes < bytes) {
      return Fail(Errorf("分区大小超过剩余空间 {:.2f} GB", static_cast<double>(disk->FreeBytes) / 1e9));
    }
    // fdisk is asked for whole GiB: that, not the decimal size, must fit
    // where it will put the partition.
    uint64_t gibs = bytes / kGiB + (bytes % kGiB != 0);
    uint64_t room = roomForNewPartition(st, *disk, table == "gpt");
    if (gibs > room / (kGiB / 512)) {
      return Fail(Errorf("分区按整 GiB 写入为 {} GiB，超过磁盘 {} 上可用的连续空间 {}，请减小大小或选择“剩余全部”", gibs,
                         disk->Name, sizeText(room * 512)));
    }
    size = "+" + std::to_string(gibs) + "G";
  }

  std::string script;
  if (!hasTable) script = table == "dos" ? "o\n" : "g\n";
  script += table == "dos" ? "n\np\n" : "n\n";
  // fdisk picks the last free primary slot of a DOS table without asking
  // for its number; an answer for it would be taken as the first sector and
  // the size as a command, giving the partition all the free space.
  if (table != "dos" || primaryPartitions(st, disk->Name) != 3) script += "\n";
  script += "\n" + size + "\nw\n";
  std::string cmd = fdiskCommand(script, disk->Name) + " && " + rereadPartitionTableCommand(disk->Name) + " && sleep 1";
  // The probe sees signatures only where the login user may read the disk
  // or udev recorded them; the host looks again, as root, before a table
  // is written.
  if (!hasTable) cmd = noSignatureGuard(disk->Name) + " && " + cmd;
  auto output = runPrivilegedOutput(ctx, r, st, cmd, kTableTimeout);
  if (!output) return createFailure(std::unexpected(output.error()));

  auto after = List(ctx, r);
  if (!after) return std::unexpected(after.error());
  std::set<std::string, std::less<>> before;
  for (const auto& d : st.Devices) before.insert(d.Name);
  const Device* created = nullptr;
  for (const auto& d : after->Devices) {
    if (d.Parent == disk->Name && !before.contains(d.Name)) {
      created = &d;
      break;
    }
  }
  if (created == nullptr) return noNewPartition(*output, *after, disk->Name);
  if (req.FSType.empty()) return base::Ok();
  return Format(ctx, r, *after, {created->Name, req.FSType, req.MountPoint, req.Persistent});
}

base::Status ResizePartition(const base::Context& ctx, CommandRunner& r, const Status& st,
                             const ResizePartitionRequest& req) {
  const Device* part = findDevice(st, req.Name);
  if (part == nullptr || part->Type != "part") return Fail(Errorf("分区不存在: {}", req.Name));
  if (part->Protected) return Fail(Errorf("分区 {} 属于系统关键分区，禁止扩容", part->Name));
  if (part->FSType != "ext4" && part->FSType != "xfs" && part->FSType != "btrfs") {
    return Fail(Errorf("分区 {} 的文件系统 {} 不支持在线扩容", part->Name, base::Quote(part->FSType)));
  }
  if (part->FSType != "ext4" && part->MountPoint.empty()) {
    return Fail(Errorf("{} 文件系统需要在挂载后在线扩容，请先挂载该分区", part->FSType));
  }
  const Device* disk = findDevice(st, part->Parent);
  if (disk == nullptr || disk->Type != "disk" || disk->SizeBytes == 0) {
    return Fail(Errorf("无法确定分区 {} 所属磁盘", part->Name));
  }
  if (part->StartSector == 0 || part->SizeBytes == 0) {
    return Fail(Errorf("无法确定分区 {} 的起始扇区或当前大小", part->Name));
  }
  uint64_t end = part->StartSector + part->SizeBytes / 512;
  uint64_t limit = disk->SizeBytes / 512;
  for (const auto& d : st.Devices) {
    if (d.Type != "part" || d.Parent != part->Parent || d.Name == part->Name || d.StartSector == 0) continue;
    if (d.StartSector >= end && d.StartSector < limit) limit = d.StartSector;
  }
  if (end >= limit) return Fail(Errorf("分区 {} 后面没有相邻的未分配空间，无法扩容", part->Name));

  uint64_t target = 0;
  if (req.SizeMode == "remaining") {
    target = limit;
  } else if (req.SizeMode == "specified") {
    if (!(req.SizeGB > 0)) return Fail("扩容后大小必须大于 0");
    uint64_t bytes = decimalGBToBytes(req.SizeGB);
    uint64_t sectors = bytes / 512 + (bytes % 512 != 0);
    if (sectors == 0) return Fail("扩容后大小无效");
    uint64_t newEnd = sectors > std::numeric_limits<uint64_t>::max() - part->StartSector
                          ? std::numeric_limits<uint64_t>::max()
                          : part->StartSector + sectors;
    if (newEnd <= end) {
      return Fail(Errorf("扩容后大小必须大于当前分区大小 {:.2f} GB", static_cast<double>(part->SizeBytes) / 1e9));
    }
    if (newEnd > limit) {
      return Fail(Errorf("扩容后大小超过可扩容上限，最多可扩容 {:.2f} GB",
                         static_cast<double>((limit - end) * 512) / 1e9));
    }
    target = newEnd;
  } else {
    return Fail("扩容模式必须是 remaining 或 specified");
  }
  auto number = partitionNumber(part->Name);
  if (!number) return std::unexpected(number.error());

  std::string cmd = resizePartitionCommand(disk->Name, *number, target, req.SizeMode == "remaining") + " && { " +
                    rereadPartitionTableCommand(disk->Name) + " || true; } && sleep 1 && " +
                    resizeFilesystemCommand(*part);
  return friendlyResizeError(runPrivileged(ctx, r, st, cmd, kResizeTimeout));
}

base::Status DeletePartition(const base::Context& ctx, CommandRunner& r, const Status& st, std::string_view name) {
  const Device* part = findDevice(st, name);
  if (part == nullptr || part->Type != "part") return Fail(Errorf("分区不存在: {}", name));
  if (!part->MountPoint.empty()) return Fail(Errorf("分区 {} 已挂载，不能删除", part->Name));
  if (part->Protected) return Fail(Errorf("分区 {} 属于系统关键分区，禁止删除", part->Name));
  if (anyChildMounted(st, part->Parent)) {
    return Fail(Errorf("磁盘 {} 上存在已挂载分区，内核无法安全更新分区表；请先卸载该磁盘所有分区", part->Parent));
  }
  auto number = partitionNumber(part->Name);
  if (!number) return std::unexpected(number.error());
  std::string cmd = fdiskCommand("d\n" + std::to_string(*number) + "\nw\n", part->Parent) + " && " +
                    rereadPartitionTableCommand(part->Parent) + " && sleep 1";
  return friendlyPartitionError(runPrivileged(ctx, r, st, cmd, kTableTimeout));
}

}  // namespace varnok::disk
