/*
 * Checks the disk operations by the shell text they send and the error sentences they return. The
 * operation tests build a Status from a recorded probe reply, hand it to an operation with a
 * ScriptedRunner, and then look at the recorded commands, timeouts and error; the runner gives
 * back its scripted replies in order, so no disk is touched. The tests near the end run generated
 * shell text through /bin/sh in a temporary directory, with small scripts in place of the disk
 * tools. The rest call the naming, descendant and JSON decoding helpers directly. Much of the
 * expected shell text is written out again by the helpers below.
 */
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/disk/disk.h"
#include "internal/disk/disk_internal.h"
#include "internal/disk/testrunner.h"
#include "internal/base/testing/shell.h"

namespace varnok::disk {
namespace {

using testing::readTestdata;

using testing::freshDir;
using testing::ScriptedRunner;

// The recorded server plus a few disks for rules it does not show.
std::string serverReply() {
  std::string text = readTestdata("probe-server.txt");
  // The marker is put back after the new rows, so they land at the end of the section before it,
  // among the other device rows. Later cases depend on what the rows leave out: sdh has partitions
  // but no PTTYPE, sdj, sdk and sdl are in use without a table, and sdi1 gets no sector row below.
  text = base::ReplaceAll(text, ">>PTTYPE<<\n",
                          "NAME=\"sdf\" TYPE=\"disk\" SIZE=\"1073741824\" FSTYPE=\"ext4\" MOUNTPOINT=\"/mnt/f\"\n"
                          "NAME=\"sdg\" TYPE=\"disk\" SIZE=\"2147483648\" PTTYPE=\"dos\"\n"
                          "NAME=\"sdg1\" TYPE=\"part\" SIZE=\"104857600\" FSTYPE=\"ext4\" PKNAME=\"sdg\"\n"
                          "NAME=\"sdh\" TYPE=\"disk\" SIZE=\"1073741824\"\n"
                          "NAME=\"sdhx\" TYPE=\"part\" PKNAME=\"sdh\"\n"
                          "NAME=\"sdh0\" TYPE=\"part\" PKNAME=\"sdh\"\n"
                          "NAME=\"loop7\" TYPE=\"loop\" SIZE=\"1073741824\"\n"
                          "NAME=\"loop7p1\" TYPE=\"part\" FSTYPE=\"ext4\" SIZE=\"1048576\" PKNAME=\"loop7\"\n"
                          "NAME=\"sdi\" TYPE=\"disk\" SIZE=\"1073741824\" PTTYPE=\"gpt\"\n"
                          "NAME=\"sdi1\" TYPE=\"part\" FSTYPE=\"ext4\" SIZE=\"1048576\" PKNAME=\"sdi\"\n"
                          "NAME=\"sdj\" TYPE=\"disk\" SIZE=\"1073741824\" FSTYPE=\"ext4\"\n"
                          "NAME=\"sdk\" TYPE=\"disk\" SIZE=\"1073741824\" FSTYPE=\"LVM2_member\"\n"
                          "NAME=\"vg-k\" TYPE=\"lvm\" SIZE=\"1069547520\" PKNAME=\"sdk\"\n"
                          "NAME=\"sdl\" TYPE=\"disk\" SIZE=\"1073741824\"\n"
                          "NAME=\"md1\" TYPE=\"raid1\" SIZE=\"1072693248\" PKNAME=\"sdl\"\n"
                          "NAME=\"sdm\" TYPE=\"disk\" SIZE=\"1073741824\" FSTYPE=\"ext4\" MOUNTPOINT=\"/mnt/my\\x20disk\"\n"
                          ">>PTTYPE<<\n");
  // These rows read name|sectors|start and join whatever section ends the recording, so the
  // recording must end with the sector section and a newline. For sdg1, 204800 sectors of 512
  // bytes are the 104857600 bytes given in its row above.
  text += "sdg1|204800|2048\nloop7p1|2048|2048\n";
  return text;
}

// Goes through the same splitting and parsing as a live probe, so the operations get their sizes,
// mounts, UUIDs and tools from reply text and not from hand-filled fields.
Status server() { return buildStatus(base::SplitSections(serverReply())); }

// Quoting makes the whole chain one argument of sh -c. Without that the calling shell would split
// it at && and >>, and only the first command would run under sudo.
std::string sudo(std::string_view inner) { return "sudo -n sh -c " + base::ShellQuote(inner); }

// The static keeps the returned reference valid for the whole run, so each lambda can pass the
// same context without capturing one.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The leading && reloads only after the earlier steps succeeded. The braces with || true keep a
// missing systemctl or a failed reload from turning a finished operation into a failure.
constexpr std::string_view kReload = " && { systemctl daemon-reload 2>/dev/null || true; }";

// Expected text of the fstab rewrite. The pattern goes between single quotes as it is, so a caller
// passes it already escaped for grep -E, and a quote inside it would end the string early.
std::string removeFstab(std::string_view pattern) {
  // grep -v exits with 1 when it keeps no line and with 2 or more on an error, so a status up to 1
  // counts as a complete result and only then is the file overwritten. The status is saved in rc
  // because rm would replace it. Without an /etc/fstab the if has nothing to run and yields 0.
  return "{ if [ -e /etc/fstab ]; then tmp=$(mktemp) && { grep -vE '" + std::string(pattern) +
         "' /etc/fstab > \"$tmp\"; [ $? -le 1 ]; } && cp \"$tmp\" /etc/fstab; rc=$?; rm -f \"$tmp\"; [ $rc -eq 0 ]; "
         "fi; }";
}

// What a format sends before it erases anything: the host looks for the
// tool and at the device's size, and stops with a marker line.
std::string formatGuardText(std::string_view tool, std::string_view dev, uint64_t minBytes) {
  // The tool is looked for first, then the size. If blockdev is missing or fails, the && makes the
  // condition false and the script goes on; only a size that was read and is below the minimum
  // stops it. The text ends in "; " so that the first changing step can be appended directly.
  return "if ! command -v " + std::string(tool) + " >/dev/null 2>&1; then echo '>>NO-MKFS<<'; exit 1; fi; "
         "if size=$(blockdev --getsize64 '/dev/" + std::string(dev) + "' 2>/dev/null) && [ \"$size\" -lt " +
         std::to_string(minBytes) + " ]; then echo \">>TOO-SMALL<< $size\"; exit 1; fi; ";
}

// mkfs, its output held back unless it fails.
std::string mkfsStepText(std::string_view mkfs, std::string_view dev) {
  // mkfs comes with its flags, as in "mkfs.xfs -f". Capturing both streams keeps a successful run
  // quiet, and the marker on a line of its own separates mkfs's words from what earlier steps
  // printed, which the failure sentences rely on.
  return "if ! out=$(" + std::string(mkfs) + " '/dev/" + std::string(dev) +
         "' 2>&1); then printf '>>MKFS-FAILED<<\\n%s\\n' \"$out\"; exit 1; fi";
}

using Op = std::function<base::Status(CommandRunner&, const Status&)>;

// Compares the full command line and timeout of accepted calls. The texts are exact, so a change
// in quoting, step order or spacing shows up here even where a shell would treat both forms alike.
TEST(Operations, CommandLines) {
  // Must equal the UUID of sdd1 in the recorded reply. A persistent mount names the device by this
  // UUID, while a format removes lines with it and writes the /dev path instead, since mkfs gives
  // the file system a new UUID.
  const std::string uuidSdd1 = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  // partx is the fallback when the kernel refuses to read the whole table again. Growing a
  // partition wraps this in another group with || true and goes on after a failure; delete and
  // table creation do not.
  const std::string rereadSdd = "{ blockdev --rereadpt '/dev/sdd' || partx -u '/dev/sdd'; }";
  const std::string rereadSdb = "{ blockdev --rereadpt '/dev/sdb' || partx -u '/dev/sdb'; }";
  struct Case {
    const char* what;
    Op op;
    // The chain before sudo() wraps it. Formatting a partition first drops its fstab lines, while
    // formatting a whole disk runs wipefs and a re-read first; both send the guard before either
    // step, so a refusal there leaves the host unchanged.
    std::string inner;
    // Mount and unmount get 60 seconds, mkfs and fdisk work 120, and growing a partition together
    // with its file system 180.
    base::Clock::duration timeout;
  };
  // Sizes in requests are decimal GB, sectors are 512 bytes. Growing sde1 to 5 GB gives 5000000000
  // / 512 = 9765625 sectors, and from start sector 2048 the last one is 2048 + 9765625 - 1 =
  // 9767672, the end handed to parted. ext4 is then grown through its device, btrfs through its
  // mount point. The unmount cases show that the mount point comes from the Status: "/ignored" in
  // the request has no effect.
  const Case cases[] = {
      {"persistent mount by UUID",
       [](auto& r, auto& st) { return Mount(bg(), r, st, {"sdd1", "/data2", true}); },
       "mkdir -p '/data2' && mount '/dev/sdd1' '/data2' && { grep -qF -- 'UUID=" + uuidSdd1 +
           " /data2 ext4 defaults 0 2' /etc/fstab || printf '%s\\n' 'UUID=" + uuidSdd1 +
           " /data2 ext4 defaults 0 2' >> /etc/fstab; }" + std::string(kReload),
       std::chrono::seconds(60)},
      {"mount at a path with a quote",
       [](auto& r, auto& st) { return Mount(bg(), r, st, {"sdc2", "/mnt/it's", false}); },
       "mkdir -p '/mnt/it'\\''s' && mount '/dev/sdc2' '/mnt/it'\\''s'" + std::string(kReload),
       std::chrono::seconds(60)},
      {"unmount removes the lines by mount point, path and UUID",
       [](auto& r, auto& st) { return Unmount(bg(), r, st, {"sdc1", "/ignored"}); },
       "umount -- '/data' && " +
           removeFstab("(^|[[:space:]])/data([[:space:]]|$)|^/dev/sdc1([[:space:]]|$)|"
                       "^UUID=2b7e3c55-8f41-4e0a-b3d2-5c6a7e8f9a01([[:space:]]|$)") +
           std::string(kReload),
       std::chrono::seconds(60)},
      {"unmount of a mount point with a blank matches fstab's escaped form",
       [](auto& r, auto& st) { return Unmount(bg(), r, st, {"sdm", ""}); },
       "umount -- '/mnt/my disk' && " + removeFstab("(^|[[:space:]])/mnt/my\\\\040disk([[:space:]]|$)|^/dev/sdm([[:space:]]|$)") +
           std::string(kReload),
       std::chrono::seconds(60)},
      {"unmount escapes regular-expression characters",
       [](auto& r, auto& st) {
         // A copy, because the cases share one Status and a device added here must not be seen by
         // the later ones.
         Status s = st;
         // The dot, plus and brackets would match other text if they reached grep unescaped. They
         // are escaped in the fstab pattern only; umount gets the path as it is, inside quotes.
         s.Devices.push_back({.Name = "sdx1", .Type = "part", .MountPoint = "/mnt/a.b+c[1]"});
         return Unmount(bg(), r, s, {"sdx1", ""});
       },
       "umount -- '/mnt/a.b+c[1]' && " +
           removeFstab("(^|[[:space:]])/mnt/a\\.b\\+c\\[1\\]([[:space:]]|$)|^/dev/sdx1([[:space:]]|$)") +
           std::string(kReload),
       std::chrono::seconds(60)},
      {"format a partition, mount it and name it by path",
       [](auto& r, auto& st) { return Format(bg(), r, st, {"sdc2", "xfs", "/x", true}); },
       formatGuardText("mkfs.xfs", "sdc2", 314572800) +
           removeFstab("^/dev/sdc2([[:space:]]|$)|^UUID=6d0c9e1f-2a3b-4c5d-8e9f-0a1b2c3d4e5f([[:space:]]|$)") +
           " && " + mkfsStepText("mkfs.xfs -f", "sdc2") + " && mkdir -p '/x' && mount '/dev/sdc2' '/x' && { grep -qF -- "
           "'/dev/sdc2 /x xfs defaults 0 2' /etc/fstab || printf '%s\\n' '/dev/sdc2 /x xfs defaults 0 2' >> "
           "/etc/fstab; }" +
           std::string(kReload),
       std::chrono::seconds(120)},
      {"persistent without a mount point does nothing more",
       [](auto& r, auto& st) { return Format(bg(), r, st, {"sdd1", "ext4", "", true}); },
       formatGuardText("mkfs.ext4", "sdd1", 106496) +
           removeFstab("^/dev/sdd1([[:space:]]|$)|^UUID=" + uuidSdd1 + "([[:space:]]|$)") + " && " +
           mkfsStepText("mkfs.ext4 -F", "sdd1") + std::string(kReload),
       std::chrono::seconds(120)},
      {"format a whole disk",
       [](auto& r, auto& st) { return Format(bg(), r, st, {"sdb", "ext4", "", false}); },
       formatGuardText("mkfs.ext4", "sdb", 106496) + "wipefs --all --force '/dev/sdb' && " + rereadSdb + " && " +
           mkfsStepText("mkfs.ext4 -F", "sdb") + std::string(kReload),
       std::chrono::seconds(120)},
      {"a new DOS table for MBR in any case",
       [](auto& r, auto& st) { return InitPartitionTable(bg(), r, st, {"sdb", "Mbr"}); },
       "wipefs --all --force '/dev/sdb' && " + rereadSdb + " && printf 'o\nw\n' | fdisk '/dev/sdb' && " +
           rereadSdb + " && sleep 1",
       std::chrono::seconds(120)},
      {"a new GPT when none is named",
       [](auto& r, auto& st) { return InitPartitionTable(bg(), r, st, {"sdb", ""}); },
       "wipefs --all --force '/dev/sdb' && " + rereadSdb + " && printf 'g\nw\n' | fdisk '/dev/sdb' && " +
           rereadSdb + " && sleep 1",
       std::chrono::seconds(120)},
      {"grow to the end with growpart, else parted",
       [](auto& r, auto& st) { return ResizePartition(bg(), r, st, {"sdd1", "remaining", 0}); },
       "if command -v growpart >/dev/null 2>&1; then growpart '/dev/sdd' 1; elif command -v parted >/dev/null "
       "2>&1; then parted -s '/dev/sdd' unit s resizepart 1 41943039s; else echo '目标主机缺少 growpart/parted，无法"
       "扩容'; exit 1; fi && { " +
           rereadSdd +
           " || true; } && sleep 1 && if command -v resize2fs >/dev/null 2>&1; then resize2fs -f '/dev/sdd1'; else "
           "echo '目标主机缺少 resize2fs，无法扩容文件系统'; exit 1; fi",
       std::chrono::seconds(180)},
      {"grow btrfs to a total size",
       [](auto& r, auto& st) { return ResizePartition(bg(), r, st, {"sde1", "specified", 5}); },
       "if command -v parted >/dev/null 2>&1; then parted -s '/dev/sde' unit s resizepart 1 9767672s; else echo "
       "'目标主机缺少 parted，无法按指定大小扩容'; exit 1; fi && { { blockdev --rereadpt '/dev/sde' || partx -u "
       "'/dev/sde'; } || true; } && sleep 1 && if command -v btrfs >/dev/null 2>&1; then btrfs filesystem resize "
       "max '/boot/'; else echo '目标主机缺少 btrfs，无法扩容文件系统'; exit 1; fi",
       std::chrono::seconds(180)},
      {"delete",
       [](auto& r, auto& st) { return DeletePartition(bg(), r, st, "sdd1"); },
       "printf 'd\n1\nw\n' | fdisk '/dev/sdd' && " + rereadSdd + " && sleep 1", std::chrono::seconds(120)},
  };
  Status st = server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runner for each case, so that Commands() holds this call alone. With no replies
    // scripted, its runs have to count as successful for the operation to succeed.
    ScriptedRunner r;
    auto res = c.op(r, st);
    ASSERT_TRUE(res) << res.error().Message();
    // The whole operation travels as one shell run. The && chain then stops on the host at the
    // first failing step, with no connection loss possible between two separate commands.
    ASSERT_EQ(r.Commands().size(), 1u);
    EXPECT_EQ(r.Commands()[0], sudo(c.inner));
    EXPECT_EQ(r.Timeouts()[0], c.timeout);
  }
}

// Each case breaks one rule and expects its exact sentence with no command sent. Where a request
// breaks several rules the sentence also fixes which check comes first: "sideways" on sdc1 reports
// the missing free space, and on sdd1 the unknown mode.
TEST(Operations, RefusedBeforeAnythingRuns) {
  struct Case {
    Op op;
    std::string want;
  };
  // The inner lambda copies the name and path, because it runs long after these parameters are
  // gone. The path cases cover a relative path, an empty one, blanks, the control character 0x7f,
  // and a path of 4097 characters, which gets the same sentence as a blank.
  auto mount = [](std::string name, std::string mp) -> Op {
    return [=](auto& r, auto& st) { return Mount(bg(), r, st, {name, mp, false}); };
  };
  // File system names must match exactly, so "EXT4" is refused, unlike table types, where "Mbr" is
  // accepted. A missing tool is reported before the device is found too small, as sdp needs
  // mkfs.btrfs enabled to reach its size sentence.
  auto format = [](std::string name, std::string fs, std::string mp = "") -> Op {
    return [=](auto& r, auto& st) { return Format(bg(), r, st, {name, fs, mp, false}); };
  };
  // In the size cases sdd has 10 GiB free, which is 10.74 in decimal GB: 11 is refused, and 1e30
  // must give the same sentence and not overflow in the conversion to bytes. Zero and negative
  // sizes count as errors unless the mode is "remaining".
  auto create = [](CreatePartitionRequest req) -> Op {
    return [=](auto& r, auto& st) { return CreatePartition(bg(), r, st, req); };
  };
  // The size limits on sdd1 are checked at their edges. 10.73741824 GB is exactly its present 10
  // GiB, and equal is not enough; 1e-12 GB is a thousandth of a byte and leaves no whole sector;
  // 1e300 must end at the upper limit and not overflow.
  auto resize = [](std::string name, std::string mode, double gb) -> Op {
    return [=](auto& r, auto& st) { return ResizePartition(bg(), r, st, {name, mode, gb}); };
  };
  // sdc2 is not mounted itself, but sdc1 on the same disk is, and that alone blocks the delete
  // because the table could not be read again. The number is taken from the name: sdhx has none,
  // and sdh0 has one that no partition can have.
  auto remove = [](std::string name) -> Op {
    return [=](auto& r, auto& st) { return DeletePartition(bg(), r, st, name); };
  };
  // A new table needs a whole disk that is neither mounted itself, as sdf is, nor has partitions
  // or LVM on it, as sda does.
  auto table = [](std::string disk, std::string type) -> Op {
    return [=](auto& r, auto& st) { return InitPartitionTable(bg(), r, st, {disk, type}); };
  };
  // The host's disks plus a small empty one (just under 256 MiB, as a
  // table and its alignment leave it), a tiny one, and every mkfs tool.
  auto withSmallDisk = [](Op op) -> Op {
    return [=](auto& r, const Status& st) {
      Status s = st;
      // The recorded host has no mkfs.btrfs. Without this entry the btrfs case on sdp would stop
      // at the missing tool and not reach the size check.
      s.FormatTools["btrfs"] = true;
      // 268435456 - 512 = 268434944 bytes. The sentence says 255 MiB because sizes are rounded
      // down, so a device is not described as larger than it is.
      constexpr uint64_t size = (256 << 20) - 512;
      // Format compares SizeBytes with the minimum and create compares the unpartitioned space, so
      // both fields are set for sdn to serve both cases.
      s.Devices.push_back({.Name = "sdn", .Type = "disk", .SizeBytes = size, .PartTable = "gpt", .FreeBytes = size});
      // 102400 bytes, 4 KiB below the 106496 that ext4 needs.
      s.Devices.push_back({.Name = "sdp", .Type = "disk", .SizeBytes = 100 << 10});
      return op(r, s);
    };
  };
  const Case cases[] = {
      {mount("sdz", "/x"), "设备不存在: sdz"},
      {mount("sdc1", "/x"), "设备 sdc1 已挂载"},
      {mount("sdc3", "/x"), "设备 sdc3 未格式化或不可挂载"},
      {mount("nvme0n1p1", "/x"), "设备 nvme0n1p1 未格式化或不可挂载"},
      {mount("sdb", "/x"), "设备 sdb 未格式化或不可挂载"},
      {mount("vg-data", "/x"), "设备 vg-data 已挂载"},
      {mount("sdd1", "/"), "挂载点 / 是系统关键路径，不允许操作"},
      {mount("sdd1", "/usr"), "挂载点 /usr 是系统关键路径，不允许操作"},
      {mount("sdd1", "data"), "挂载点必须是绝对路径"},
      {mount("sdd1", ""), "挂载点必须是绝对路径"},
      {mount("sdd1", "/a b"), "挂载点不能包含空白或控制字符"},
      {mount("sdd1", "/a\tb"), "挂载点不能包含空白或控制字符"},
      {mount("sdd1", "/a\x7f"), "挂载点不能包含空白或控制字符"},
      {mount("sdd1", "/" + std::string(4096, 'a')), "挂载点不能包含空白或控制字符"},
      {[](auto& r, auto& st) { return Unmount(bg(), r, st, {"sdd1", ""}); }, "设备 sdd1 未挂载"},
      {[](auto& r, auto& st) { return Unmount(bg(), r, st, {"sda1", ""}); }, "挂载点 /boot/efi 是系统关键路径，禁止卸载"},
      {[](auto& r, auto& st) { return Unmount(bg(), r, st, {"nope", ""}); }, "设备不存在: nope"},
      {format("sdc1", "ext4"), "设备 sdc1 已挂载，不能格式化"},
      {format("sdd1", ""), "不支持的文件系统: \"\""},
      {format("sdd1", "ntfs"), "不支持的文件系统: \"ntfs\""},
      {format("sdd1", "EXT4"), "不支持的文件系统: \"EXT4\""},
      {format("sdd1", "btrfs"), "目标主机缺少 mkfs.btrfs，请先安装 btrfs-progs"},
      {format("sdg1", "xfs"), "sdg1 只有 100 MiB，XFS 至少需要 300 MiB"},
      {format("sdi1", "xfs"), "sdi1 只有 1 MiB，XFS 至少需要 300 MiB"},
      {withSmallDisk(format("sdn", "xfs")), "sdn 只有 255 MiB，XFS 至少需要 300 MiB"},
      {withSmallDisk(format("sdp", "btrfs")), "sdp 只有 100 KiB，Btrfs 至少需要 109 MiB"},
      {withSmallDisk(format("sdp", "ext4")), "sdp 只有 100 KiB，ext4 至少需要 104 KiB"},
      {withSmallDisk(create({.Disk = "sdn", .SizeMode = "remaining", .FSType = "xfs"})),
       "磁盘 sdn 的未分配空间只有 255 MiB，XFS 至少需要 300 MiB"},
      {create({.Disk = "sdb", .SizeMode = "remaining", .FSType = "btrfs"}), "目标主机缺少 mkfs.btrfs，请先安装 btrfs-progs"},
      {format("sda", "ext4"), "磁盘 sda 上存在分区或 LVM，不能整盘格式化"},
      {format("nvme0n1", "ext4"), "磁盘 nvme0n1 上存在分区或 LVM，不能整盘格式化"},
      {format("sdc2", "xfs", "/usr"), "挂载点 /usr 是系统关键路径，不允许操作"},
      {table("sdc1", "gpt"), "目标磁盘不存在: sdc1"},
      {table("sdf", "gpt"), "磁盘 sdf 已挂载，不能还原分区表"},
      {table("sda", "gpt"), "磁盘 sda 上存在分区或 LVM，不能还原分区表"},
      {table("sdb", "msdos"), "不支持的分区表类型: \"msdos\""},
      {create({.Disk = "sdc1"}), "目标磁盘不存在: sdc1"},
      {create({.Disk = "sdc", .SizeGB = 1}), "磁盘 sdc 上存在已挂载分区，禁止创建分区"},
      {create({.Disk = "sdf", .SizeGB = 1}), "磁盘 sdf 已挂载，不能创建分区"},
      {create({.Disk = "sdh", .SizeGB = 1}), "无法识别磁盘 sdh 的分区表类型，为避免覆盖现有分区，已停止创建"},
      {create({.Disk = "sdj", .SizeMode = "remaining"}),
       "磁盘 sdj 整盘带有 ext4 签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；如确需分区，请先备份数据，再用“还原分区表”清除该签名"},
      {create({.Disk = "sdk", .SizeGB = 1}),
       "磁盘 sdk 整盘带有 LVM2_member 签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；如确需分区，请先备份数据，再用“还原分区表”清除该签名"},
      {create({.Disk = "sdl", .SizeGB = 1}),
       "磁盘 sdl 整盘带有签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；如确需分区，请先备份数据，再用“还原分区表”清除该签名"},
      {create({.Disk = "sdd", .SizeGB = 0}), "分区大小必须大于 0"},
      {create({.Disk = "sdd", .SizeGB = -1}), "分区大小必须大于 0"},
      {create({.Disk = "sdd", .SizeGB = 11}), "分区大小超过剩余空间 10.74 GB"},
      {create({.Disk = "sdd", .SizeGB = 1e30}), "分区大小超过剩余空间 10.74 GB"},
      {create({.Disk = "sdd", .SizeGB = 1, .PartTable = "dos"}), "目标磁盘分区表为 gpt，与请求不一致"},
      {create({.Disk = "sdg", .SizeGB = 1, .PartTable = "gpt"}), "目标磁盘分区表为 dos，与请求不一致"},
      {create({.Disk = "sdb", .SizeGB = 1, .PartTable = "msdos"}), "不支持的分区表类型: \"msdos\""},
      {create({.Disk = "sdd", .SizeGB = 1, .FSType = "zfs"}), "不支持的文件系统: \"zfs\""},
      {create({.Disk = "sdd", .SizeGB = 1, .MountPoint = "/x"}), "创建后挂载时必须选择文件系统"},
      {create({.Disk = "sdd", .SizeGB = 1, .FSType = "ext4", .MountPoint = "/run"}),
       "挂载点 /run 是系统关键路径，不允许操作"},
      {resize("sdd", "remaining", 0), "分区不存在: sdd"},
      {resize("sda2", "remaining", 0), "分区 sda2 属于系统关键分区，禁止扩容"},
      {resize("sdc3", "remaining", 0), "分区 sdc3 的文件系统 \"swap\" 不支持在线扩容"},
      {resize("sdc2", "remaining", 0), "xfs 文件系统需要在挂载后在线扩容，请先挂载该分区"},
      {resize("loop7p1", "remaining", 0), "无法确定分区 loop7p1 所属磁盘"},
      {resize("sdi1", "remaining", 0), "无法确定分区 sdi1 的起始扇区或当前大小"},
      {resize("sdc1", "remaining", 0), "分区 sdc1 后面没有相邻的未分配空间，无法扩容"},
      {resize("sdc1", "sideways", 0), "分区 sdc1 后面没有相邻的未分配空间，无法扩容"},
      {resize("sdd1", "sideways", 0), "扩容模式必须是 remaining 或 specified"},
      {resize("sdd1", "specified", 0), "扩容后大小必须大于 0"},
      {resize("sdd1", "specified", 1e-12), "扩容后大小无效"},
      {resize("sdd1", "specified", 10.73741824), "扩容后大小必须大于当前分区大小 10.74 GB"},
      {resize("sdd1", "specified", 30), "扩容后大小超过可扩容上限，最多可扩容 10.74 GB"},
      {resize("sdd1", "specified", 1e300), "扩容后大小超过可扩容上限，最多可扩容 10.74 GB"},
      {remove("sdd"), "分区不存在: sdd"},
      {remove("sdc1"), "分区 sdc1 已挂载，不能删除"},
      {remove("sdc2"), "磁盘 sdc 上存在已挂载分区，内核无法安全更新分区表；请先卸载该磁盘所有分区"},
      {remove("sdhx"), "无法从设备名解析分区号: sdhx"},
      {remove("sdh0"), "无效分区号: sdh0"},
  };
  Status st = server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScriptedRunner r;
    auto res = c.op(r, st);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
    // The main point of the test: a refusal that still sent something would already have acted on
    // the host.
    EXPECT_TRUE(r.Commands().empty());
  }

  // A probe whose reply had no tools section knows of no mkfs tool.
  Status noTools = st;
  // An empty tool list means that nothing is installed, not that the tools are unknown, so even
  // ext4 is refused.
  noTools.FormatTools.clear();
  ScriptedRunner r;
  auto res = Format(bg(), r, noTools, {"sdd1", "ext4", "", false});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "目标主机缺少 mkfs.ext4，请先安装 e2fsprogs");
  EXPECT_TRUE(r.Commands().empty());
}

// Checks how the login user decides the form of the command: refused without sudo, sent bare for
// root, wrapped for anyone else.
TEST(Operations, PrivilegeRule) {
  Status st = server();
  // One call for each operation, with requests that pass the other checks on this host, so that
  // the missing sudo is the only reason left to refuse them.
  std::vector<Op> ops = {
      [](auto& r, auto& s) { return Mount(bg(), r, s, {"sdd1", "/d", false}); },
      [](auto& r, auto& s) { return Unmount(bg(), r, s, {"sdc1", ""}); },
      [](auto& r, auto& s) { return Format(bg(), r, s, {"sdd1", "ext4", "", false}); },
      [](auto& r, auto& s) { return InitPartitionTable(bg(), r, s, {"sdb", "gpt"}); },
      [](auto& r, auto& s) { return CreatePartition(bg(), r, s, {.Disk = "sdb", .SizeMode = "remaining"}); },
      [](auto& r, auto& s) { return ResizePartition(bg(), r, s, {"sdd1", "remaining", 0}); },
      [](auto& r, auto& s) { return DeletePartition(bg(), r, s, "sdd1"); },
  };
  Status noSudo = st;
  noSudo.CanSudo = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    // The index is the position in ops, as these entries carry no name of their own.
    SCOPED_TRACE(i);
    ScriptedRunner r;
    auto res = ops[i](r, noSudo);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "当前用户无免密 sudo，无法执行磁盘操作");
    EXPECT_TRUE(r.Commands().empty());
  }

  // The login user "root" runs the command as it is; uid 0 under another
  // name goes through sudo like everyone else.
  Status root = st;
  root.User = "root";
  // CanSudo is turned off to show that root does not depend on it: the same flag made the calls
  // above fail.
  root.CanSudo = false;
  ScriptedRunner r;
  ASSERT_TRUE(Mount(bg(), r, root, {"sdd1", "/d", false}));
  // The bare chain, without sudo or sh -c around it, since the user needs no change of privileges.
  EXPECT_EQ(r.Commands().at(0), "mkdir -p '/d' && mount '/dev/sdd1' '/d'" + std::string(kReload));
  Status toor = st;
  // CanSudo keeps the value from the recorded reply, which lets this user through to the sudo
  // form.
  toor.User = "toor";
  ScriptedRunner r2;
  ASSERT_TRUE(Mount(bg(), r2, toor, {"sdd1", "/d", false}));
  EXPECT_TRUE(r2.Commands().at(0).starts_with("sudo -n sh -c 'mkdir -p "));
}

// Feeds one scripted reply to each operation and checks how output and status become a sentence.
// Known texts are translated, other output is passed on trimmed, and the run's own error is used
// only when the output is blank.
TEST(Operations, CommandFailures) {
  Status st = server();
  // Needed for the btrfs case, which would otherwise be refused for a missing tool before the
  // scripted reply is used.
  st.FormatTools["btrfs"] = true;
  auto formatAs = [](std::string name, std::string fs) -> Op {
    return [=](auto& r, auto& s) { return Format(bg(), r, s, {name, fs, "", false}); };
  };
  struct Case {
    const char* what;
    Op op;
    // Output first, then the status of the run. Both matter, since the sentence comes from the
    // output while the status says whether there is a failure to explain.
    sshx::RunResult reply;
    std::string want;
  };
  // A status message that tells a user nothing. No case expects it back, so a sentence containing
  // it means that the output was overlooked.
  auto exit1 = base::Fail("Process exited with status 1");
  // The same kernel text can need different advice: "Device or resource busy" asks to unmount the
  // whole disk after a delete, but only the partition after a resize. For a failed mkfs the
  // sentence also tells what had already changed: the signatures of sdb were wiped, the fstab
  // lines of sdd1 were removed, and for sdc2 nothing is added. Banner, link and usage lines are
  // skipped to reach the reason.
  const Case cases[] = {
      {"own output", [](auto& r, auto& s) { return Mount(bg(), r, s, {"sdd1", "/d", false}); },
       {"\n mount: /d: wrong fs type.\n", exit1}, "mount: /d: wrong fs type."},
      {"blank output keeps the run's error", [](auto& r, auto& s) { return Mount(bg(), r, s, {"sdd1", "/d", false}); },
       {"  ", base::Fail("context deadline exceeded")}, "context deadline exceeded"},
      {"busy table", [](auto& r, auto& s) { return DeletePartition(bg(), r, s, "sdd1"); },
       {"Re-reading the partition table failed.: Device or resource busy", exit1},
       "内核无法重新读取分区表，通常是磁盘上仍有分区被挂载；请先卸载该磁盘所有分区后再操作"},
      {"old table", [](auto& r, auto& s) { return InitPartitionTable(bg(), r, s, {"sdb", ""}); },
       {"The kernel still uses the old table.", exit1},
       "内核无法重新读取分区表，通常是磁盘上仍有分区被挂载；请先卸载该磁盘所有分区后再操作"},
      {"out of range", [](auto& r, auto& s) { return CreatePartition(bg(), r, s, {.Disk = "sdb", .SizeGB = 1}); },
       {"Last sector: Value out of range.", exit1}, "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”"},
      {"no free sectors", [](auto& r, auto& s) { return CreatePartition(bg(), r, s, {.Disk = "sdb", .SizeGB = 1}); },
       {"No free sectors available.", exit1}, "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”"},
      {"other fdisk text", [](auto& r, auto& s) { return CreatePartition(bg(), r, s, {.Disk = "sdb", .SizeGB = 1}); },
       {"fdisk: cannot open /dev/sdb: Permission denied", exit1}, "fdisk: cannot open /dev/sdb: Permission denied"},
      {"grow busy", [](auto& r, auto& s) { return ResizePartition(bg(), r, s, {"sdd1", "remaining", 0}); },
       {"BLKPG: Device or resource busy", exit1}, "内核无法在线更新分区大小，请卸载该分区后重试"},
      {"no growpart or parted", [](auto& r, auto& s) { return ResizePartition(bg(), r, s, {"sdd1", "remaining", 0}); },
       {"目标主机缺少 growpart/parted，无法扩容", exit1}, "目标主机缺少分区扩容工具（growpart/parted），无法在线扩容"},
      {"no parted", [](auto& r, auto& s) { return ResizePartition(bg(), r, s, {"sdd1", "specified", 11}); },
       {"目标主机缺少 parted，无法按指定大小扩容", exit1}, "目标主机缺少分区扩容工具（growpart/parted），无法在线扩容"},
      {"no resize2fs", [](auto& r, auto& s) { return ResizePartition(bg(), r, s, {"sdd1", "remaining", 0}); },
       {"CHANGED: partition=1\n目标主机缺少 resize2fs，无法扩容文件系统", exit1},
       "目标主机缺少文件系统扩容工具，分区已调整但文件系统未扩展"},
      // What the host found before anything was erased.
      {"no mkfs under sudo", formatAs("sdc2", "xfs"), {">>NO-MKFS<<", exit1}, "目标主机缺少 mkfs.xfs，请先安装 xfsprogs"},
      {"smaller than the probe said", formatAs("sdc2", "xfs"), {">>TOO-SMALL<< 268435456", exit1},
       "sdc2 只有 256 MiB，XFS 至少需要 300 MiB"},
      // mkfs refused anyway: its reason, not its usage text, and what the
      // steps before it changed.
      {"mkfs usage text", formatAs("sdc2", "xfs"),
       {">>MKFS-FAILED<<\nFilesystem must be larger than 300MB.\nUsage: mkfs.xfs\n/* blocksize */\t\t[-b size=num]", exit1},
       "格式化 sdc2 为 XFS 失败: Filesystem must be larger than 300MB."},
      {"mke2fs banner, whole disk", formatAs("sdb", "ext4"),
       {"/dev/sdb: 2 bytes were erased at offset 0x00000438 (ext4): 53 ef\n>>MKFS-FAILED<<\nmke2fs 1.47.0 (5-Feb-2023)\n\n"
        "Filesystem too small for a journal",
        exit1},
       "格式化 sdb 为 ext4 失败，整盘原有签名已被清除: Filesystem too small for a journal"},
      {"btrfs banner, a partition in fstab", formatAs("sdd1", "btrfs"),
       {">>MKFS-FAILED<<\nbtrfs-progs v6.2\nSee http://btrfs.wiki.kernel.org for more information.\n\n"
        "ERROR: '/dev/sdd1' is too small to make a usable filesystem\nERROR: minimum size for each btrfs device is 114294784",
        exit1},
       "格式化 sdd1 为 Btrfs 失败，/etc/fstab 中它的挂载行已移除: '/dev/sdd1' is too small to make a usable filesystem"},
      {"mkfs silent", formatAs("sdc2", "xfs"), {">>MKFS-FAILED<<\n\n", exit1}, "格式化 sdc2 为 XFS 失败: mkfs 没有说明原因"},
      {"a step before mkfs", formatAs("sdd1", "ext4"), {"cp: cannot create regular file '/etc/fstab': Read-only file system", exit1},
       "cp: cannot create regular file '/etc/fstab': Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply answers the first run, which for these cases is the operation itself, as the
    // device sizes are already known from the probe.
    ScriptedRunner r({c.reply});
    auto res = c.op(r, st);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
  }
}

// Follows a create through its three runs: fdisk, a new probe to find the partition, then the
// format with its mount. After that it checks the fdisk input for several tables and the ways in
// which the sequence can end early.
TEST(CreatePartition, TableSizeThenFormat) {
  Status st = server();
  // The second probe's reply: the same host with sdb1 added just ahead of sdc. Its size is 1 GiB
  // although 0.5 GB was asked for, because sizes are rounded up to whole GiB.
  std::string after = base::ReplaceAll(
      serverReply(), "NAME=\"sdc\" TYPE=\"disk\"",
      "NAME=\"sdb1\" TYPE=\"part\" SIZE=\"1073741824\" FSTYPE=\"\" PKNAME=\"sdb\"\nNAME=\"sdc\" TYPE=\"disk\"");
  // The replies are used in order, so they must follow the sequence fdisk, probe, format. A
  // further run inserted between them would shift each later reply to the wrong step.
  ScriptedRunner r({{"", base::Ok()}, {after, base::Ok()}, {"", base::Ok()}});
  auto res = CreatePartition(bg(), r, st,
                             {.Disk = "sdb", .SizeGB = 0.5, .PartTable = "MBR", .FSType = "ext4",
                              .MountPoint = "/srv2", .Persistent = true});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(r.Commands().size(), 3u);
  // A disk without a table is looked at again on the host before the table
  // is written: a signature the probe could not see stops it.
  EXPECT_EQ(r.Commands()[0], sudo(noSignatureGuard("sdb") +
                                  " && printf 'o\nn\np\n\n\n+1G\nw\n' | fdisk '/dev/sdb' && { blockdev --rereadpt "
                                  "'/dev/sdb' || partx -u '/dev/sdb'; } && sleep 1"));
  EXPECT_EQ(r.Timeouts()[0], std::chrono::seconds(120));
  // The probe goes out as it is, without the sudo wrapping of the commands before and after it.
  EXPECT_EQ(r.Commands()[1], kProbeScript);
  // sdb1 has no UUID in the second probe, so the fstab pattern has the path part alone. The 106496
  // is the ext4 minimum of 104 KiB.
  EXPECT_EQ(r.Commands()[2],
            sudo(formatGuardText("mkfs.ext4", "sdb1", 106496) + removeFstab("^/dev/sdb1([[:space:]]|$)") + " && " +
                 mkfsStepText("mkfs.ext4 -F", "sdb1") + " && mkdir -p '/srv2' && mount '/dev/sdb1' '/srv2' && { grep -qF -- "
                 "'/dev/sdb1 /srv2 ext4 defaults 0 2' /etc/fstab || printf '%s\\n' '/dev/sdb1 /srv2 ext4 defaults 0 "
                 "2' >> /etc/fstab; }" +
                 std::string(kReload)));

  struct Case {
    const char* what;
    CreatePartitionRequest req;
    // What fdisk reads, one answer a line: g or o for a new table, n for a partition, p for
    // primary on DOS, then number, first sector and size, and w to write. An empty line accepts
    // the default, so an empty size takes the rest of the run.
    std::string script;
  };
  // GB are turned into GiB and rounded up: 10 GB is 9.31 GiB and becomes +10G, 9 GB is 8.38 and
  // becomes +9G, 0.2 becomes +1G. With "remaining" the size is ignored, even -5. "mbr" is read as
  // "dos" before it is compared with the disk's table.
  const Case scripts[] = {
      {"gpt when nothing is asked, rest of the disk", {.Disk = "sdb", .SizeGB = -5, .SizeMode = "remaining"},
       "g\nn\n\n\n\nw\n"},
      {"10 GB on a disk of 20 GiB asks for 10 GiB", {.Disk = "sdb", .SizeGB = 10}, "g\nn\n\n\n+10G\nw\n"},
      {"an existing GPT: no new table, whole GiB", {.Disk = "sdd", .SizeGB = 9}, "n\n\n\n+9G\nw\n"},
      {"mbr on a dos disk proceeds", {.Disk = "sdg", .SizeGB = 0.2, .PartTable = "mbr"}, "n\np\n\n\n+1G\nw\n"},
  };
  for (const auto& c : scripts) {
    SCOPED_TRACE(c.what);
    // The results below are dropped on purpose: the second reply adds a partition to sdb only, so
    // a create on sdd or sdg finds nothing new. Only the first command is of interest.
    ScriptedRunner r2({{"", base::Ok()}, {after, base::Ok()}});
    (void)CreatePartition(bg(), r2, st, c.req);
    ASSERT_FALSE(r2.Commands().empty());
    std::string disk = "'/dev/" + c.req.Disk + "'";
    // The signature check is expected only for a disk without a table. One that has a table
    // already gets no new one, so there is nothing for the check to protect.
    std::string guard = findDevice(st, c.req.Disk)->PartTable.empty() ? noSignatureGuard(c.req.Disk) + " && " : "";
    EXPECT_EQ(r2.Commands()[0], sudo(guard + "printf " + base::ShellQuote(c.script) + " | fdisk " + disk +
                                     " && { blockdev --rereadpt " + disk + " || partx -u " + disk +
                                     "; } && sleep 1"));
  }

  // The last free primary slot of a DOS table is taken without a number.
  Status threeUsed = st;
  // With sdg1 from the reply, sdg2 and sdg3 make three primaries in use. sdg5 must not count as a
  // fourth, since numbers from 5 up are logical partitions, or the disk would look full.
  threeUsed.Devices.push_back({.Name = "sdg2", .Type = "part", .Parent = "sdg"});
  threeUsed.Devices.push_back({.Name = "sdg5", .Type = "part", .Parent = "sdg"});  // a logical one
  threeUsed.Devices.push_back({.Name = "sdg3", .Type = "part", .Parent = "sdg"});
  ScriptedRunner r6({{"", base::Ok()}, {after, base::Ok()}});
  (void)CreatePartition(bg(), r6, threeUsed, {.Disk = "sdg", .SizeGB = 0.2});
  ASSERT_FALSE(r6.Commands().empty());
  // One empty line fewer than in the dos script above. With a single slot left fdisk does not ask
  // for the number, and an extra line would be taken as the first sector and push each later
  // answer one prompt on.
  EXPECT_EQ(r6.Commands()[0], sudo("printf 'n\np\n\n+1G\nw\n' | fdisk '/dev/sdg' && { blockdev --rereadpt "
                                   "'/dev/sdg' || partx -u '/dev/sdg'; } && sleep 1"));

  // The second probe's failure is returned as it is.
  ScriptedRunner r4({{"", base::Ok()}, {"", base::Fail("连接失败")}});
  auto lost = CreatePartition(bg(), r4, st, {.Disk = "sdb", .SizeMode = "remaining"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "连接失败");
  // Without a file system the operation ends after finding the partition.
  ScriptedRunner r5({{"", base::Ok()}, {after, base::Ok()}});
  ASSERT_TRUE(CreatePartition(bg(), r5, st, {.Disk = "sdb", .SizeMode = "remaining"}));
  // The fdisk run and the probe that looks for the new partition; no format follows.
  EXPECT_EQ(r5.Commands().size(), 2u);
}

// A size is written as whole GiB into the free run fdisk puts the partition
// in (a GPT's largest, a DOS table's first), from its first 1 MiB-aligned
// sector; what does not fit there is refused before anything runs, even
// where the unpartitioned bytes of the whole disk would hold it.
TEST(CreatePartition, WholeGiBMustFitTheFreeRun) {
  // 2097152 sectors of 512 bytes are 1 GiB.
  constexpr uint64_t gib = 2097152;  // sectors
  struct Part {
    uint64_t start, sectors;
  };
  struct Case {
    const char* what;
    // At the end of the disk a GPT needs 34 sectors beyond the partition, of which its backup
    // table takes 33, and a DOS table needs one. With the first 2048 sectors left for alignment,
    // 2048 + 2097152 + 34 is the smallest GPT disk that takes 1 GiB, and 2048 + 2097152 + 1 the
    // smallest DOS disk.
    uint64_t diskSectors;
    std::string table;  // "" for none yet
    // In order of start sector, as the loop below numbers them sdq1, sdq2 and so on. The free runs
    // are what these leave between them and up to the end of the disk.
    std::vector<Part> parts;
    CreatePartitionRequest req;
    std::string refusal;  // "" when fdisk is asked
  };
  // The room is rounded down to whole MiB, so a run one sector short of 1 GiB reads as 1023 MiB.
  auto tooBig = [](int gibs, std::string_view disk, std::string_view room) {
    return fmt::format("分区按整 GiB 写入为 {} GiB，超过磁盘 {} 上可用的连续空间 {}，请减小大小或选择“剩余全部”", gibs, disk,
                       room);
  };
  // In the unaligned case the gap is exactly 1 GiB long but starts at sector 1002048. The next
  // multiple of 2048 is 1003520, so 1472 sectors are lost and 1023 MiB remain. In the two-run GPT
  // case the larger gap is 3979264 - 2099200 = 1880064 sectors, 918 MiB, and the sector kept back
  // at its end brings the text to 917.
  const Case cases[] = {
      {"1 GB on a 1000 MiB GPT disk", 2048000, "gpt", {}, {.Disk = "sdq", .SizeGB = 1, .FSType = "ext4"},
       tooBig(1, "sdq", "998 MiB")},
      {"the same disk without a table", 2048000, "", {}, {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "998 MiB")},
      {"and as a DOS disk", 2048000, "dos", {}, {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "998 MiB")},
      {"a GPT that holds exactly 1 GiB behind its alignment", 2048 + gib + 34, "gpt", {}, {.Disk = "sdq", .SizeGB = 1},
       ""},
      {"one sector less", 2048 + gib + 33, "gpt", {}, {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "1023 MiB")},
      {"a DOS disk that holds exactly 1 GiB", 2048 + gib + 1, "dos", {}, {.Disk = "sdq", .SizeGB = 1}, ""},
      {"one sector less", 2048 + gib, "dos", {}, {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "1023 MiB")},
      {"0.5 GB is written as 1 GiB", 2048 + gib, "gpt", {}, {.Disk = "sdq", .SizeGB = 0.5}, tooBig(1, "sdq", "1023 MiB")},
      {"an unaligned gap loses its start", 1002048 + gib + 1000000 + 1034, "gpt",
       {{2048, 1000000}, {1002048 + gib, 1000000}}, {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "1023 MiB")},
      // 1.76 GB unpartitioned in two runs of 0.9 and 0.85 GiB.
      {"a GPT takes the largest run, which is too small", 3 * gib, "gpt", {{2048, gib}, {3979264, 524288}},
       {.Disk = "sdq", .SizeGB = 1}, tooBig(1, "sdq", "917 MiB")},
      // 100 MiB after the first partition, 1.8 GiB after the second.
      {"a DOS table takes the first run", 3 * gib, "dos", {{2048, gib}, {2304000, 204800}}, {.Disk = "sdq", .SizeGB = 1},
       tooBig(1, "sdq", "99 MiB")},
      {"where a GPT takes the larger one", 3 * gib, "gpt", {{2048, gib}, {2304000, 204800}}, {.Disk = "sdq", .SizeGB = 1},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = server();
    Device disk{.Name = "sdq", .Type = "disk", .SizeBytes = c.diskSectors * 512, .PartTable = c.table};
    std::map<std::string, sysBlock> sys;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      std::string name = "sdq" + std::to_string(i + 1);
      // Start and length are given twice, here on the device and below in sys, because freeBytes
      // takes the sector data as a separate map. The two must agree for the free space to fit the
      // layout.
      st.Devices.push_back({.Name = name, .Type = "part", .SizeBytes = c.parts[i].sectors * 512,
                            .StartSector = c.parts[i].start, .Parent = "sdq"});
      sys[name] = {.Size = c.parts[i].sectors, .Start = c.parts[i].start, .HasStart = true};
    }
    // The pointers are collected only after the partitions have been added, since push_back can
    // move the vector's elements and leave earlier pointers dangling.
    std::vector<const Device*> parts;
    for (const auto& d : st.Devices) {
      if (d.Parent == "sdq") parts.push_back(&d);
    }
    // Has to come before the disk itself is pushed into st.Devices, for the same reason: that push
    // may invalidate the pointers in parts.
    disk.FreeBytes = freeBytes(parts, sys, disk);
    st.Devices.push_back(disk);
    // The scripted failure ends an accepted create right after its first run. Each case therefore
    // fails, and whether a command was sent tells an accepted size from a refused one.
    ScriptedRunner r({{"", base::Fail("stop here")}});
    auto res = CreatePartition(bg(), r, st, c.req);
    ASSERT_FALSE(res);
    if (c.refusal.empty()) {
      ASSERT_EQ(r.Commands().size(), 1u) << res.error().Message();
      // The size line directly followed by w: the request was rounded to 1 GiB and nothing else is
      // asked of fdisk after it.
      EXPECT_TRUE(base::Contains(r.Commands()[0], "\n+1G\nw\n")) << r.Commands()[0];
      continue;
    }
    EXPECT_EQ(res.error().Message(), c.refusal);
    EXPECT_TRUE(r.Commands().empty());
  }

  // The 20 GiB GPT disk with 10 GiB in use: 10.74 GB unpartitioned, but 10 GiB
  // do not fit behind the partition and before the backup table.
  ScriptedRunner r;
  // 10 GB is 9.31 GiB and is rounded up to 10 GiB, or 10240 MiB. Behind sdd1, which ends before
  // sector 20973568, the disk's 41943040 sectors leave 10239 MiB, and the backup table takes that
  // just below, hence 10238.
  auto res = CreatePartition(bg(), r, server(), {.Disk = "sdd", .SizeGB = 10});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), tooBig(10, "sdd", "10238 MiB"));
  EXPECT_TRUE(r.Commands().empty());
}

// What a create says when fdisk made no partition, from fdisk's own words
// in whichever order its two output streams arrived: never that it made one.
TEST(CreatePartition, SaysWhatFdiskDidWhenNoPartitionAppears) {
  // Recorded chatter that holds no reason for a failure. It is put around the telling lines so
  // that the cases also prove it is skipped.
  const std::string banner =
      "\nWelcome to fdisk (util-linux 2.38.1).\nChanges will remain in memory only, until you decide to write them.\n"
      "Be careful before using the write command.\n\n\n";
  const std::string lastSector =
      "Last sector, +/-sectors or +/-size{K,M,G,T,P} (2048-41943006, default 41940991): ";
  // fdisk prints its prompts without a newline when its input is a pipe, so several of them run
  // together on one line and a complaint may follow directly behind.
  const std::string asked = "Command (m for help): Partition number (2-128, default 2): First sector (20973568-41943006, "
                            "default 20973568): " + lastSector;
  // This sentence is the sign that the table was written. It alone is no proof of a new partition:
  // two cases below contain it although fdisk had refused the partition.
  const std::string altered = "\nCommand (m for help): The partition table has been altered.\nSyncing disks.\n\n";
  auto exit1 = base::Fail("Process exited with status 1");
  struct Case {
    const char* what;
    // Most refusals here carry a successful status: fdisk read its script to the end and left
    // normally, so the text has to show that no partition was made.
    sshx::RunResult fdisk;
    std::string want;
  };
  // A known complaint about space wins wherever it stands in the output. Otherwise fdisk's own
  // reason is used, without the "unknown command" noise from script lines read as commands. Only
  // when no reason is found does the sentence depend on whether the table was written.
  const Case cases[] = {
      {"the size refused, its complaint after the prompts",
       {banner + asked + lastSector + lastSector + "\nCommand (m for help): \nValue out of range.\n", base::Ok()},
       "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”"},
      {"the size refused, its complaint first", {"Value out of range.\n" + banner + asked + "\n", base::Ok()},
       "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”"},
      {"a full GPT", {banner + "Command (m for help): Partition number (2-128, default 2): " + altered +
                          "No enough free sectors available.\n\n+: unknown command\n", base::Ok()},
       "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”"},
      // A full DOS table: the rest of the script was read as commands, and
      // what fdisk said of them may come first.
      {"no primary slot left",
       {"+: unknown command\n" + banner +
            "Command (m for help): To create more partitions, first replace a primary with an extended partition.\n\n"
            "Command (m for help): Disk /dev/sdd: 20 GiB, 21474836480 bytes, 41943040 sectors\n" + altered,
        base::Ok()},
       "fdisk 未能创建分区: To create more partitions, first replace a primary with an extended partition."},
      {"written, and nothing new read back", {banner + asked + "\nCreated a new partition 2 of type 'Linux filesystem' and of "
                                                          "size 9 GiB.\n" + altered, base::Ok()},
       "fdisk 已写入分区表，但重新读取后磁盘 sdd 上没有出现新分区，现有分区为 sdd1"},
      {"nothing said, nothing written", {banner + asked + "\nCommand (m for help): \n", base::Ok()},
       "fdisk 没有写入分区表，磁盘 sdd 上没有出现新分区，现有分区为 sdd1"},
      // fdisk failed: its first reason, after what it had done.
      {"fdisk cannot open the disk", {banner + "fdisk: cannot open /dev/sdd: Permission denied\n", exit1},
       "fdisk 未能创建分区: fdisk: cannot open /dev/sdd: Permission denied"},
      {"the re-read after the write", {banner + asked + "\nCreated a new partition 2 of type 'Linux filesystem' and of size "
                                                       "9 GiB.\n" + altered + "blockdev: ioctl error on BLKRRPART: Invalid "
                                                       "argument\npartx: /dev/sdd: failed to read partition table\n", exit1},
       "分区表已写入，但之后的步骤失败: blockdev: ioctl error on BLKRRPART: Invalid argument"},
  };
  Status st = server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second reply is the host exactly as before, so comparing the two probes finds no new
    // partition whatever fdisk claimed.
    ScriptedRunner r({c.fdisk, {serverReply(), base::Ok()}});
    auto res = CreatePartition(bg(), r, st, {.Disk = "sdd", .SizeGB = 9});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
    // The new probe is sent only after a run that succeeded. A failed one is explained from its
    // own output, so a single command is seen.
    EXPECT_EQ(r.Commands().size(), c.fdisk.status ? 2u : 1u);
  }
  // A disk that still has no partition says so.
  ScriptedRunner r({{banner + asked + "\n", base::Ok()}, {serverReply(), base::Ok()}});
  auto res = CreatePartition(bg(), r, st, {.Disk = "sdb", .SizeMode = "remaining"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "fdisk 没有写入分区表，磁盘 sdb 上没有出现新分区，磁盘上没有任何分区");
}

// A device whose size the probe could not read has it read on the host
// before anything else is sent; when it cannot be read there either, the
// format stops in one sentence and nothing that erases is sent.
TEST(Format, ASizeThatCannotBeReadErasesNothing) {
  Status st = server();
  // No SizeBytes is given, and a size of zero in the Status is taken as not known, which leads to
  // the query on the host.
  st.Devices.push_back({.Name = "sdx", .Type = "disk"});
  // The size query is a run of its own, so its answer can be checked here before the command that
  // erases is even built.
  const std::string query =
      sudo("if ! command -v blockdev >/dev/null 2>&1; then echo '>>NO-BLOCKDEV<<'; exit 1; fi; blockdev --getsize64 "
           "'/dev/sdx'");
  auto exit1 = base::Fail("Process exited with status 1");
  struct Case {
    const char* what;
    std::string fs;
    sshx::RunResult reply;
    std::string want;
  };
  // The number is found even below a warning from sudo: 268435456 bytes are 256 MiB. A 0 from the
  // host is different from the missing size in the Status; it is a real answer and is refused as
  // too small.
  const Case cases[] = {
      {"no blockdev", "ext4", {">>NO-BLOCKDEV<<\n", exit1},
       "无法读取 sdx 的大小，未做任何改动：目标主机缺少 blockdev，请先安装 util-linux"},
      {"blockdev fails", "ext4", {"blockdev: cannot open /dev/sdx: No such device or address\n", exit1},
       "无法读取 sdx 的大小，未做任何改动：blockdev: cannot open /dev/sdx: No such device or address"},
      {"the run fails", "ext4", {"", base::Fail("context deadline exceeded")},
       "无法读取 sdx 的大小，未做任何改动：context deadline exceeded"},
      {"no number", "ext4", {"\n", base::Ok()}, "无法读取 sdx 的大小，未做任何改动：blockdev 没有给出大小"},
      {"read, and too small", "xfs", {"sudo: unable to resolve host h\n268435456\n", base::Ok()},
       "sdx 只有 256 MiB，XFS 至少需要 300 MiB"},
      {"an empty device", "ext4", {"0\n", base::Ok()}, "sdx 只有 0 KiB，ext4 至少需要 104 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second, successful reply is kept ready. Should the format go on by mistake, it would
    // succeed and fail the check below, not stop for want of a reply.
    ScriptedRunner r({c.reply, {"", base::Ok()}});
    auto res = Format(bg(), r, st, {"sdx", c.fs, "", false});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
    ASSERT_EQ(r.Commands().size(), 1u);
    EXPECT_EQ(r.Commands()[0], query);
    // A short limit for a plain query, against the 120 seconds of the format itself.
    EXPECT_EQ(r.Timeouts()[0], std::chrono::seconds(20));
    EXPECT_FALSE(base::Contains(r.Commands()[0], "wipefs"));
  }

  // A size read there is checked and the format goes on.
  ScriptedRunner r({{"1073741824\n", base::Ok()}, {"", base::Ok()}});
  ASSERT_TRUE(Format(bg(), r, st, {"sdx", "ext4", "", false}));
  ASSERT_EQ(r.Commands().size(), 2u);
  EXPECT_EQ(r.Commands()[0], query);
  EXPECT_TRUE(base::Contains(r.Commands()[1], "wipefs --all --force")) << r.Commands()[1];

  // Without sudo nothing is asked.
  Status noSudo = st;
  noSudo.CanSudo = false;
  ScriptedRunner r2;
  // The sudo check has to come ahead of the size query, as that query needs sudo too.
  auto denied = Format(bg(), r2, noSudo, {"sdx", "ext4", "", false});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "当前用户无免密 sudo，无法执行磁盘操作");
  EXPECT_TRUE(r2.Commands().empty());
}

TEST(Rules, PartitionNumbersAndDescendants) {
  struct Case {
    const char* name;
    int64_t want;
  };
  // Disk names that end in a digit put a p before the partition number, so only the digits behind
  // it count: nvme0n1p12 is 12. Leading zeros are dropped, and loop0p007 gives 7.
  for (const auto& c : {Case{"sdb3", 3}, Case{"nvme0n1p12", 12}, Case{"mmcblk0p2", 2}, Case{"loop0p007", 7}}) {
    SCOPED_TRACE(c.name);
    auto n = partitionNumber(c.name);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.want);
  }
  // Twenty digits do not fit into int64_t. The number has to be refused as invalid and not wrapped
  // around to some other partition.
  EXPECT_EQ(partitionNumber("sdb99999999999999999999").error().Message(), "无效分区号: sdb99999999999999999999");

  Status st = server();
  EXPECT_TRUE(hasDescendant(st.Devices, "nvme0n1"));  // through the volume group's partition
  EXPECT_TRUE(hasDescendant(st.Devices, "nvme0n1p1"));
  EXPECT_FALSE(hasDescendant(st.Devices, "sdb"));
  EXPECT_FALSE(hasDescendant(st.Devices, "vg-data"));
  // Each of the two names the other as its parent, and neither leads to z. A search that only
  // follows parents upwards would go round forever here.
  std::vector<Device> cycle = {{.Name = "a", .Parent = "b"}, {.Name = "b", .Parent = "a"}};
  EXPECT_FALSE(hasDescendant(cycle, "z"));  // ends despite the loop
  EXPECT_EQ(normalizePartTable("MBR"), "dos");
  // Spaces are not trimmed, so a padded name stays unknown and is refused later as an unsupported
  // type.
  EXPECT_EQ(normalizePartTable(" gpt"), " gpt");
}

// The fstab rewrite run for real: it keeps every other line, empties the
// file when every line was the device's, leaves a file it cannot read as
// it was and fails, and does nothing without a file.
TEST(RemoveFstab, RewritesOnlyFromACompleteRead) {
  namespace fs = std::filesystem;
  fs::path dir = freshDir("disk-fstab");
  ASSERT_FALSE(dir.empty());
  fs::path fstab = dir / "fstab";
  Device d{.Name = "sdb1", .UUID = "abc", .MountPoint = "/data"};
  auto run = [&] {
    // The generated command names /etc/fstab, so the path is replaced throughout before it runs.
    // TMPDIR below sends the mktemp file into the same directory, where a leftover can be counted.
    std::string cmd = base::ReplaceAll(removeFstabCommand(d), "/etc/fstab", fstab.string());
    std::string sh = "cd " + base::ShellQuote(dir.string()) + " && TMPDIR=" + base::ShellQuote(dir.string()) +
                     " /bin/sh -c " + base::ShellQuote(cmd) + " >/dev/null 2>&1";
    // Gives the shell's wait status, not the bare exit code. Zero still means success, and the
    // checks use no more than zero or not zero.
    return std::system(sh.c_str());
  };
  auto read = [&] {
    std::ifstream in(fstab);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the shell reads it.
  auto write = [&](std::string_view text) { std::ofstream(fstab) << text; };

  // The first line goes by UUID, the second by path although its mount point differs. sdb10 stays
  // because the pattern wants a blank or the line's end after sdb1. The comment line goes too, as
  // /data stands in it as a word of its own.
  write("UUID=abc /data ext4 defaults 0 2\n/dev/sdb1 /x ext4 defaults 0 2\n/dev/sdb10 /y ext4 defaults 0 2\n"
        "# /dev/sdc1 /data\nLABEL=root / ext4 defaults 0 1\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read(), "/dev/sdb10 /y ext4 defaults 0 2\nLABEL=root / ext4 defaults 0 1\n");

  write("/dev/sdb1 /data ext4 defaults 0 2\n");
  EXPECT_EQ(run(), 0);  // grep keeps nothing: still a complete result
  EXPECT_EQ(read(), "");

  fs::remove(fstab);
  fs::create_directory(fstab);  // grep cannot read it
  // The directory exists, so the rewrite is tried; grep then fails with a status above 1 and the
  // copy is skipped.
  EXPECT_NE(run(), 0);
  EXPECT_TRUE(fs::is_directory(fstab));
  fs::remove(fstab);

  // No fstab at all counts as success, and the command must not create one.
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fs::exists(fstab));
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++left;
  EXPECT_EQ(left, 0u);  // no temporary file stays behind
  fs::remove_all(dir);
}

// The signature check before a new table, run for real in a POSIX shell with
// a stand-in wipefs: a signature refuses, a wipefs that cannot look stops
// with its own words, and only a host without wipefs goes on unchecked.
TEST(NoSignatureGuard, StopsUnlessWipefsLookedAndFoundNothing) {
  namespace fs = std::filesystem;
  fs::path dir = freshDir("disk-wipefs");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "empty");
  struct Case {
    const char* what;
    // The body can use $4 because the guard passes the device as the fourth argument. The expected
    // output with /dev/sdb in it fixes that order.
    const char* wipefs;  // the stand-in's body; nullptr: no wipefs on PATH
    int status;
    std::string output;
  };
  const std::string cannot = "无法检查磁盘 sdb 上的已有签名，已停止创建分区: ";
  // Any output with status 0 counts as a signature. A failing status stops with wipefs's own
  // words, and with an empty reason if it gave none, which leaves the bare prefix and a newline.
  const Case cases[] = {
      {"nothing found", "exit 0", 0, "went on\n"},
      {"a signature", "echo dos", 1,
       "磁盘 sdb 整盘带有签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；如确需分区，请先备份数据，再用“还原分区表”清除该签名\n"},
      {"wipefs refused", "echo \"wipefs: error: $4: probing initialization failed: Permission denied\" >&2; exit 1", 1,
       cannot + "wipefs: error: /dev/sdb: probing initialization failed: Permission denied\n"},
      {"wipefs failed silently", "exit 2", 1, cannot + "\n"},
      {"no wipefs on the host", nullptr, 0, "went on\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path bin = dir / "bin";
    // The script of the previous case has to go first, or the case with nullptr would still find a
    // wipefs.
    fs::remove(bin / "wipefs");
    if (c.wipefs != nullptr) {
      std::ofstream(bin / "wipefs") << "#!/bin/sh\n" << c.wipefs << "\n";
      fs::permissions(bin / "wipefs", fs::perms::owner_all);
    }
    // The echo stands for the fdisk step that follows the guard, so "went on" in the output means
    // that a table would have been written.
    std::string script = noSignatureGuard("sdb") + " && echo 'went on'";
    std::string cmd = "PATH=" + base::ShellQuote(bin.string()) + " /bin/sh -c " + base::ShellQuote(script) + " 2>&1";
    auto r = base::testing::RunShell(cmd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
  }
  fs::remove_all(dir);
}

// The format's guard and mkfs step run for real in a POSIX shell with
// stand-ins for the tools, and their output read back as the operation
// reads it: a missing tool or a small device stops before anything that
// erases, a host without blockdev goes on, and a failing mkfs is told in
// its own first words.
TEST(FormatGuard, StopsBeforeAnythingIsErased) {
  namespace fs = std::filesystem;
  fs::path dir = freshDir("disk-format");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir / "bin");
  struct Case {
    const char* what;
    const char* mkfs;      // the stand-in mkfs.xfs; nullptr: none
    const char* blockdev;  // the stand-in blockdev; nullptr: none
    bool passed;           // the guard let the erasing step run
    std::string want;      // the sentence of the failure; "" for none
  };
  // The minimum is 314572800 bytes, 300 MiB, and is itself enough. One byte less is refused and
  // shown as 299 MiB because of rounding down. A blockdev that is missing or fails lets the format
  // go on, as the size is then unknown and mkfs itself has the last word.
  const Case cases[] = {
      {"no mkfs.xfs", nullptr, "echo 268435456", false, "目标主机缺少 mkfs.xfs，请先安装 xfsprogs"},
      {"too small", "exit 0", "echo 268435456", false, "loop9 只有 256 MiB，XFS 至少需要 300 MiB"},
      {"one byte short", "exit 0", "echo 314572799", false, "loop9 只有 299 MiB，XFS 至少需要 300 MiB"},
      {"just large enough", "exit 0", "echo 314572800", true, ""},
      {"no blockdev", "exit 0", nullptr, true, ""},
      {"blockdev fails", "exit 0", "echo 'blockdev: cannot open /dev/loop9' >&2; exit 1", true, ""},
      {"mkfs refuses", "echo 'Filesystem must be larger than 300MB.'; echo 'Usage: mkfs.xfs'; exit 1", "echo 1073741824",
       true, "格式化 loop9 为 XFS 失败: Filesystem must be larger than 300MB."},
  };
  // A partition and not a whole disk, so the sentence after a failed mkfs does not add that the
  // disk's signatures were wiped.
  const Device disk{.Name = "loop9", .Type = "part"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path bin = dir / "bin";
    for (const char* tool : {"mkfs.xfs", "blockdev"}) fs::remove(bin / tool);
    // A null body leaves the tool absent, which works only because both files were removed just
    // before.
    auto standIn = [&](const char* tool, const char* body) {
      if (body == nullptr) return;
      std::ofstream(bin / tool) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(bin / tool, fs::perms::owner_all);
    };
    standIn("mkfs.xfs", c.mkfs);
    standIn("blockdev", c.blockdev);
    // The echo takes the place of the erasing steps between the guard and mkfs. Its word in the
    // output shows that the guard let the script through.
    std::string script = formatGuard("xfs", "loop9") + "; echo erased && " + mkfsStep("xfs", "loop9");
    std::string cmd = "PATH=" + base::ShellQuote(bin.string()) + " /bin/sh -c " + base::ShellQuote(script) + " 2>&1";
    auto r = base::testing::RunShell(cmd);
    // Only the start is compared, because a failing mkfs adds its marker and text after it.
    EXPECT_EQ(r.output.starts_with("erased\n"), c.passed) << r.output;
    EXPECT_EQ(r.status == 0, c.want.empty()) << r.output;
    if (c.want.empty()) continue;
    // The shell output is passed in as the error text, which is how the markers from the guard and
    // the mkfs step are turned into the sentence a user sees.
    auto st = formatFailure(base::Fail(r.output), disk, "xfs");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  fs::remove_all(dir);
}

TEST(Requests, DecodeBodies) {
  // The unknown key "other" is ignored and does not make the body invalid.
  auto c = base::DecodeJSON<CreatePartitionRequest>(
      R"({"disk":"sdb","size_gb":1.5,"size_mode":"x","part_table":"gpt","fstype":"ext4","mount_point":"/m",)"
      R"("persistent":true,"other":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Disk, "sdb");
  EXPECT_DOUBLE_EQ(c->SizeGB, 1.5);
  EXPECT_TRUE(c->Persistent);
  // A number in quotes is refused and not converted, so a client has to send size_gb as a JSON
  // number; the whole 3 in the next body is accepted.
  EXPECT_FALSE(base::DecodeJSON<CreatePartitionRequest>(R"({"size_gb":"10"})"));
  auto r = base::DecodeJSON<ResizePartitionRequest>(R"({"name":"sdb1","size_mode":"specified","size_gb":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SizeMode, "specified");
  auto f = base::DecodeJSON<FormatRequest>(R"({"name":"sdb1","fstype":"xfs","mount_point":"/m","persistent":true})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FSType, "xfs");
  auto t = base::DecodeJSON<InitPartitionTableRequest>(R"({"disk":"sdb","part_table":"mbr"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PartTable, "mbr");
}

}  // namespace
}  // namespace varnok::disk
