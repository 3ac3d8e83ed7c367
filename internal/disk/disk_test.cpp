#include "internal/disk/disk.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/disk/disk_internal.h"
#include "internal/disk/testrunner.h"
#include "internal/base/testing/shell.h"

namespace varnok::disk {
namespace {

using testing::freshDir;
using testing::readTestdata;

Status probeServer() { return buildStatus(base::SplitSections(readTestdata("probe-server.txt"))); }

const Device& dev(const Status& st, std::string_view name) {
  const Device* d = findDevice(st, name);
  if (d == nullptr) ADD_FAILURE() << "no device " << name;
  static const Device none;
  return d ? *d : none;
}

constexpr uint64_t kGiBSectors = 2097152;

TEST(ParseLSBLK, PairsAsPrinted) {
  auto devs = parseLSBLK(
      "NAME=\"sdb1\" TYPE=\"part\" SIZE=\"1024\" FSTYPE=\"ext4\" LABEL=\"my\\x20disk\" UUID=\"u-1\" "
      "MOUNTPOINT=\"/mnt/a\\x20b\\x5cc\\x22\" PKNAME=\"sdb\" MODEL=\"QEMU\\x20HARDDISK\\x2\\xZZ\" PTTYPE=\"gpt\"\n"
      "   \n"
      "TYPE=\"disk\" SIZE=\"5\"\n"                        // no name: skipped
      "NAME=\"sdc\" SIZE=\"12x\" NAME=\"sdd\" FOO=\"bar\"\n"  // a later key wins; unknown keys ignored
      "NAME=\"sr0\" TYPE=\"rom\" SIZE=\"\"");
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].Name, "sdb1");
  EXPECT_EQ(devs[0].Type, "part");
  EXPECT_EQ(devs[0].SizeBytes, 1024u);
  EXPECT_EQ(devs[0].FSType, "ext4");
  // lsblk's escapes are decoded; a backslash that begins none stays.
  EXPECT_EQ(devs[0].Label, "my disk");
  EXPECT_EQ(devs[0].UUID, "u-1");
  EXPECT_EQ(devs[0].MountPoint, "/mnt/a b\\c\"");
  EXPECT_EQ(devs[0].Model, "QEMU HARDDISK\\x2\\xZZ");
  EXPECT_EQ(devs[0].Parent, "sdb");
  EXPECT_EQ(devs[0].PartTable, "gpt");
  EXPECT_EQ(devs[1].Name, "sdd");
  EXPECT_EQ(devs[1].SizeBytes, 0u);
  EXPECT_EQ(devs[2].Name, "sr0");
  EXPECT_TRUE(parseLSBLK("").empty());
}

TEST(ParsePTType, BarLinesAndExportForm) {
  auto m = parsePTType(
      "sda|gpt\n"
      " sdb| \n"
      "PTTYPE=dos\n"  // no device yet: ignored
      "DEVNAME=/dev/sdc\n"
      "PTTYPE=dos\n"
      "noise\n"
      "sda|dos\n"
      "md0|a|b");
  EXPECT_EQ(m.at("sda"), "dos");  // the later line replaces
  EXPECT_EQ(m.at("sdb"), "");
  EXPECT_EQ(m.at("sdc"), "dos");
  EXPECT_EQ(m.at("md0"), "a|b");  // cut at the first bar
  EXPECT_EQ(m.size(), 4u);
}

TEST(ParseFormatTools, OnlyKnownToolsWithTwoFields) {
  auto m = parseFormatTools("ext4 yes\nxfs no\nbtrfs yes extra\nzfs yes\n  btrfs   yes  ");
  EXPECT_EQ(m, (std::map<std::string, bool>{{"ext4", true}, {"xfs", false}, {"btrfs", true}}));
  EXPECT_TRUE(parseFormatTools("").empty());
}

TEST(ParseDF, RowsInGiB) {
  auto m = parseDF(
      "Filesystem 1048576-blocks Used Available Capacity Mounted on\n"
      "/dev/sda1 2048 512 1536 25% /\n"
      "\n"
      "/dev/sdb1 1000 250 750 - /data\n"       // no percentage: computed
      "/dev/sdc1 x 1 2 3%   /mnt/my  disk \n"   // df prints a blank of a mount point as it is
      "short line\n"
      "/dev/sdd1 0 0 0 - /empty\n"
      "/dev/sda1 4096 1024 3072 25% /\n");     // a later row replaces
  ASSERT_EQ(m.size(), 4u);
  EXPECT_DOUBLE_EQ(m.at("/").TotalGB, 4.0);
  EXPECT_DOUBLE_EQ(m.at("/").UsedGB, 1.0);
  EXPECT_DOUBLE_EQ(m.at("/").FreeGB, 3.0);
  EXPECT_DOUBLE_EQ(m.at("/").UsedPercent, 25.0);
  EXPECT_DOUBLE_EQ(m.at("/data").UsedPercent, 25.0);
  EXPECT_DOUBLE_EQ(m.at("/mnt/my  disk").TotalGB, 0.0);
  EXPECT_DOUBLE_EQ(m.at("/mnt/my  disk").UsedPercent, 3.0);
  EXPECT_DOUBLE_EQ(m.at("/empty").UsedPercent, 0.0);
}

TEST(Fstab, LinesAndMatches) {
  auto lines = parseFSTAB(
      "# comment\n"
      "\n"
      "  UUID=ABCD-ef01 /data ext4 defaults 0 2\n"
      "/dev/sdb2 /srv xfs defaults 0 2\n"
      "LABEL=backup /backup ext4 defaults 0 2\n"
      "/dev/sdk1 /mnt/my\\040disk\\134x ext4 defaults 0 2\n"
      "lonely\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].Mount, "/mnt/my disk\\x");  // fstab's octal escapes decoded
  EXPECT_EQ(lines[0].Source, "UUID=ABCD-ef01");
  EXPECT_EQ(lines[0].Mount, "/data");

  struct Case {
    const char* what;
    Device d;
    bool want;
  };
  const Case cases[] = {
      {"uuid in another letter case", {.Name = "sdx1", .UUID = "abcd-EF01"}, true},
      {"by /dev path", {.Name = "sdb2"}, true},
      {"by mount point", {.Name = "sdz9", .MountPoint = "/backup"}, true},
      {"by a mount point with a blank", {.Name = "sdz8", .MountPoint = "/mnt/my disk\\x"}, true},
      {"label source alone never matches", {.Name = "sdy1", .Label = "backup"}, false},
      {"no mount point does not match an empty field", {.Name = "sdq1"}, false},
      {"another uuid", {.Name = "sdx1", .UUID = "abcd-ef02"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fstabMatches(lines, c.d), c.want);
  }
}

TEST(ParseSysBlock, ThreePartsOnly) {
  auto m = parseSysBlock("sda|2000|\nsda1|1000|2048\n|5|6\nsdb|x|y\nsdc|1|2|3\n  sdd|7|  ");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("sda").Size, 2000u);
  EXPECT_FALSE(m.at("sda").HasStart);
  EXPECT_EQ(m.at("sda1").Start, 2048u);
  EXPECT_TRUE(m.at("sda1").HasStart);
  EXPECT_EQ(m.at("sdb").Size, 0u);
  EXPECT_TRUE(m.at("sdb").HasStart);  // a start that is not a number still says it has one
  EXPECT_EQ(m.at("sdb").Start, 0u);
  EXPECT_FALSE(m.at("sdd").HasStart);  // the line is trimmed first
}

TEST(BuildStatus, RecordedServer) {
  Status st = probeServer();
  EXPECT_EQ(st.User, "ops");
  EXPECT_TRUE(st.CanSudo);
  EXPECT_EQ(st.FormatTools, (std::map<std::string, bool>{{"ext4", true}, {"xfs", true}, {"btrfs", false}}));
  ASSERT_EQ(st.Devices.size(), 17u);
  EXPECT_EQ(st.Devices.front().Name, "sda");  // lsblk's order
  EXPECT_EQ(st.Devices.back().Name, "loop0");

  struct Flags {
    const char* name;
    bool mountable, formattable, deletable, extendable, isProtected, inFstab;
  };
  const Flags flags[] = {
      {"sda", false, false, false, false, false, false},   // holds partitions
      {"sda1", false, false, false, false, true, true},    // /boot/efi
      {"sda2", false, false, false, false, true, true},    // / (fstab by UUID in capitals)
      {"sdb", false, true, false, false, false, false},    // empty disk
      {"sdc", false, false, false, false, false, false},   // a disk with a mounted partition
      {"sdc1", false, false, false, false, false, true},   // mounted at /data
      {"sdc2", true, true, false, false, false, false},    // xfs, a sibling is mounted
      {"sdc3", false, true, false, false, false, true},    // swap
      {"sdd1", true, true, true, true, false, true},       // ext4 unmounted with room behind
      {"sde1", false, false, false, true, false, false},   // btrfs at "/boot/": not protected
      {"nvme0n1", false, false, false, false, false, false},
      {"nvme0n1p1", false, true, true, false, false, false},  // LVM2_member
      {"vg-data", false, false, false, false, false, false},  // other types carry no flags
      {"sr0", false, false, false, false, false, false},
      {"loop0", false, false, false, false, false, false},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.name);
    const Device& d = dev(st, f.name);
    EXPECT_EQ(d.Mountable, f.mountable);
    EXPECT_EQ(d.Formattable, f.formattable);
    EXPECT_EQ(d.Deletable, f.deletable);
    EXPECT_EQ(d.Extendable, f.extendable);
    EXPECT_EQ(d.Protected, f.isProtected);
    EXPECT_EQ(d.InFstab, f.inFstab);
  }

  // Table types: lsblk's own or the PTTYPE section's, lower case.
  EXPECT_EQ(dev(st, "sda").PartTable, "gpt");
  EXPECT_EQ(dev(st, "sdb").PartTable, "");
  EXPECT_EQ(dev(st, "sdc").PartTable, "dos");
  EXPECT_EQ(dev(st, "sdd").PartTable, "gpt");

  // Free space: the alignment gap in front and the tail count.
  EXPECT_EQ(dev(st, "sda").FreeBytes, (uint64_t{2048} + 209715200 - (1050624 + 104857600)) * 512);
  EXPECT_EQ(dev(st, "sdc").FreeBytes, (uint64_t{2048} + 83886080 - (41945088 + 4194304)) * 512);
  EXPECT_EQ(dev(st, "nvme0n1").FreeBytes, 4096u * 512);
  // A SYSBLOCK size of 0 keeps lsblk's size, and the free bytes come from it.
  EXPECT_EQ(dev(st, "sdb").SizeBytes, 21474836480u);
  EXPECT_EQ(dev(st, "sdb").FreeBytes, 21474836480u);
  EXPECT_EQ(dev(st, "sr0").FreeBytes, 0u);  // only disks

  // Growing: to the disk's end.
  EXPECT_EQ(dev(st, "sdd1").MaxExtendBytes, (41943040 - (2048 + 10 * kGiBSectors)) * 512);
  EXPECT_EQ(dev(st, "sde1").MaxExtendBytes, (uint64_t{16777216} - (2048 + 8386560)) * 512);
  EXPECT_EQ(dev(st, "sdd1").StartSector, 2048u);
  EXPECT_EQ(dev(st, "sdd").StartSector, 0u);

  // Usage of mounted file systems.
  EXPECT_DOUBLE_EQ(dev(st, "sdc1").TotalGB, 10015.0 / 1024);
  EXPECT_DOUBLE_EQ(dev(st, "sdc1").UsedPercent, 11.0);
  EXPECT_DOUBLE_EQ(dev(st, "vg-data").UsedPercent, 2564.0 / 50138 * 100);
  EXPECT_DOUBLE_EQ(dev(st, "sdd1").TotalGB, 0.0);
}

// Small replies for the rules that the recorded server does not show.
std::string reply(std::string_view lsblk, std::string_view sysblock, std::string_view extra = "") {
  return std::string(">>USER<<\nu\n>>SUDO<<\nyes\n>>LSBLK<<\n") + std::string(lsblk) + "\n>>SYSBLOCK<<\n" +
         std::string(sysblock) + "\n" + std::string(extra);
}

TEST(BuildStatus, GrowLimits) {
  // vda: two ext4 partitions back to back, then free space; loop7 (not a
  // disk) holds an ext4 partition with room behind it.
  auto st = buildStatus(base::SplitSections(reply(
      "NAME=\"vda\" TYPE=\"disk\" SIZE=\"0\"\n"
      "NAME=\"vda1\" TYPE=\"part\" FSTYPE=\"ext4\" PKNAME=\"vda\"\n"
      "NAME=\"vda2\" TYPE=\"part\" FSTYPE=\"ext4\" PKNAME=\"vda\"\n"
      "NAME=\"vda3\" TYPE=\"part\" FSTYPE=\"xfs\" PKNAME=\"vda\"\n"
      "NAME=\"loop7\" TYPE=\"loop\" SIZE=\"1073741824\"\n"
      "NAME=\"loop7p1\" TYPE=\"part\" FSTYPE=\"ext4\" PKNAME=\"loop7\"",
      "vda|10000|\nvda1|1000|100\nvda2|1000|1100\nvda3|1000|5000\nloop7|2097152|\nloop7p1|1000|2048")));
  EXPECT_FALSE(dev(st, "vda1").Extendable);  // the next partition starts at its end
  EXPECT_TRUE(dev(st, "vda2").Extendable);
  EXPECT_EQ(dev(st, "vda2").MaxExtendBytes, (5000u - 2100) * 512);  // up to vda3
  EXPECT_FALSE(dev(st, "vda3").Extendable);  // xfs, not mounted
  EXPECT_FALSE(dev(st, "loop7p1").Extendable);  // parent is no disk
  EXPECT_EQ(dev(st, "vda").SizeBytes, 10000u * 512);
  EXPECT_EQ(dev(st, "vda").FreeBytes, (100u + 5000 - 2100 + 10000 - 6000) * 512);
  EXPECT_TRUE(dev(st, "vda").PartTable.empty());
}

TEST(BuildStatus, RootUnderAnotherNameAndReplyCutShort) {
  // A probe cut off after its device list: no usage, tables or starts; free
  // bytes are each disk's whole size; nothing is extendable.
  auto st = buildStatus(base::SplitSections(
      ">>USER<<\n toor \n>>SUDO<<\nyes\n>>TOOLS<<\next4 yes\n>>LSBLK<<\n"
      "NAME=\"sdb\" TYPE=\"disk\" SIZE=\"1000000\"\n"
      "NAME=\"sdb1\" TYPE=\"part\" SIZE=\"500000\" FSTYPE=\"ext4\" PKNAME=\"sdb\" MOUNTPOINT=\"/data\"\n"));
  EXPECT_EQ(st.User, "toor");
  EXPECT_TRUE(st.CanSudo);
  EXPECT_EQ(dev(st, "sdb").FreeBytes, 999936u);  // whole sectors
  EXPECT_EQ(dev(st, "sdb").PartTable, "");
  EXPECT_EQ(dev(st, "sdb1").StartSector, 0u);
  EXPECT_FALSE(dev(st, "sdb1").Extendable);
  EXPECT_DOUBLE_EQ(dev(st, "sdb1").TotalGB, 0.0);

  auto empty = buildStatus(base::SplitSections(""));
  EXPECT_FALSE(empty.CanSudo);
  EXPECT_TRUE(empty.FormatTools.empty());
  EXPECT_TRUE(empty.Devices.empty());
}

TEST(StatusJSON, OmitsEmptyFacts) {
  auto st = buildStatus(base::SplitSections(reply(
      "NAME=\"sdb\" TYPE=\"disk\" SIZE=\"2048\"\n"
      "NAME=\"sdb1\" TYPE=\"part\" SIZE=\"512\" FSTYPE=\"ext4\" UUID=\"u\" PKNAME=\"sdb\" MOUNTPOINT=\"/d&<\"",
      "sdb|4|\nsdb1|1|2",
      ">>DF<<\nFilesystem x\n/dev/sdb1 1024 256 768 25% /d&<\n>>TOOLS<<\n")));
  EXPECT_EQ(base::EncodeJSON(st.ToJson()),
            "{\"user\":\"u\",\"can_sudo\":true,\"format_tools\":{},\"devices\":["
            "{\"name\":\"sdb\",\"type\":\"disk\",\"size_bytes\":2048,\"free_bytes\":1536,\"mountable\":false,"
            "\"formattable\":false,\"deletable\":false,\"protected\":false,\"in_fstab\":false},"
            "{\"name\":\"sdb1\",\"type\":\"part\",\"size_bytes\":512,\"start_sector\":2,\"fstype\":\"ext4\","
            "\"uuid\":\"u\",\"parent\":\"sdb\",\"mount_point\":\"/d\\u0026\\u003c\",\"total_gb\":1,\"used_gb\":0.25,"
            "\"free_gb\":0.75,\"used_percent\":25,\"mountable\":false,\"formattable\":false,\"deletable\":false,"
            "\"extendable\":true,\"max_extend_bytes\":512,\"protected\":false,\"in_fstab\":false}]}\n");
  EXPECT_EQ(base::EncodeJSON(Status{}.ToJson()),
            "{\"user\":\"\",\"can_sudo\":false,\"format_tools\":{},\"devices\":null}\n");
}

TEST(List, ProbeOnceAndKeepWhatArrived) {
  testing::ScriptedRunner failed({{"", base::Fail("主机连接失败")}});
  auto err = List(base::Context::Background(), failed);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "主机连接失败");
  ASSERT_EQ(failed.Commands().size(), 1u);
  EXPECT_EQ(failed.Commands()[0], kProbeScript);
  EXPECT_EQ(failed.Timeouts()[0], std::chrono::seconds(20));

  // Cut short by the time-out, but with output: the sections that came.
  testing::ScriptedRunner cut({{">>USER<<\nadmin\n>>SUDO<<\nno\n>>LSBLK<<\nNAME=\"sda\" TYPE=\"disk\"",
                                base::Fail("context deadline exceeded")}});
  auto st = List(base::Context::Background(), cut);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->User, "admin");
  EXPECT_FALSE(st->CanSudo);
  ASSERT_EQ(st->Devices.size(), 1u);
}

// The probe script really runs in a POSIX shell and prints every section,
// with the tools of the sbin folders found also on a PATH without them.
TEST(ProbeScript, RunsInPlainShell) {
  std::string script = "PATH=/usr/bin:/bin\n" + std::string(kProbeScript);
  auto dir = freshDir("disk-probe");
  ASSERT_FALSE(dir.empty());
  std::string path = (dir / "disk-probe.sh").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << script;
  }
  std::string cmd = "/bin/sh " + base::ShellQuote(path) + " 2>&1";
  auto [output, status] = base::testing::RunShell(cmd);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
  auto sections = base::SplitSections(output);
  for (const char* name : {">>USER<<", ">>SUDO<<", ">>TOOLS<<", ">>LSBLK<<", ">>PTTYPE<<", ">>DF<<", ">>FSTAB<<",
                           ">>SYSBLOCK<<"}) {
    EXPECT_TRUE(sections.contains(name)) << name;
  }
  auto tools = parseFormatTools(sections[">>TOOLS<<"]);
  EXPECT_EQ(tools.size(), 3u);
  if (std::ifstream("/usr/sbin/mkfs.ext4").good()) {
    EXPECT_TRUE(tools["ext4"]);
  }
  EXPECT_FALSE(parseSysBlock(sections[">>SYSBLOCK<<"]).empty());
}

// A server may deliver a complaint on standard error after lines written
// later, under a later marker: the probe says nothing there. Here df
// complains about a mount it may not read; its lines would otherwise be
// read as the fstab's.
TEST(ProbeScript, SaysNothingOnStandardError) {
  std::string bin = freshDir("disk-probe-tools").string();
  ASSERT_FALSE(bin.empty());
  std::ofstream(bin + "/df") << "#!/bin/sh\n"
                                "echo 'df: /run/user/1000/gvfs: Transport endpoint is not connected' >&2\n"
                                "PATH=${PATH#*:} exec df \"$@\"\n";
  std::filesystem::permissions(bin + "/df", std::filesystem::perms::owner_all);
  auto run = base::testing::RunShellApart("PATH=" + base::ShellQuote(bin) + ":$PATH\n" + kProbeScript);
  std::filesystem::remove_all(bin);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  auto sections = base::SplitSections(run.output);
  EXPECT_TRUE(sections.contains(">>SYSBLOCK<<"));
  EXPECT_FALSE(base::Contains(run.output, "gvfs")) << run.output;
}

}  // namespace
}  // namespace varnok::disk
