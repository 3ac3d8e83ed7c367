// The disk API on the managed test host (scripts/test-host) against loop
// devices each test makes: the host shows them as its disks and every tool
// acts on them for real. Besides the answers, each test checks the host's
// own state (fstab, mounts, sizes) and the exact command text the host
// received for every destructive operation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/disk/disk.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using testing::Harness;
using testing::TestPeer;

struct HostEnv {
  std::string ctl, commandLog;
  int port = 0;
  std::string sudoUser, sudoPassword, plainUser, plainPassword;
};

std::optional<HostEnv> hostFromEnv() {
  HostEnv h{testhost::Env("VARNOK_TEST_HOST_CTL"),          testhost::Env("VARNOK_TEST_HOST_COMMAND_LOG"),
            std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str()), testhost::Env("VARNOK_TEST_HOST_SUDO_USER"),
            testhost::Env("VARNOK_TEST_HOST_SUDO_PASSWORD"), testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"),
            testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD")};
  if (h.ctl.empty() || h.port == 0 || h.sudoUser.empty() || h.commandLog.empty()) return std::nullopt;
  return h;
}

std::string sudo(const std::string& inner) { return "sudo -n sh -c " + base::ShellQuote(inner); }

std::string reread(const std::string& disk) {
  return "{ blockdev --rereadpt '/dev/" + disk + "' || partx -u '/dev/" + disk + "'; }";
}

constexpr std::string_view kReload = " && { systemctl daemon-reload 2>/dev/null || true; }";

// What a format sends before anything that erases: the tool and the
// device's size looked at again on the host.
std::string formatGuard(const std::string& tool, const std::string& dev, uint64_t minBytes) {
  return "if ! command -v " + tool + " >/dev/null 2>&1; then echo '>>NO-MKFS<<'; exit 1; fi; "
         "if size=$(blockdev --getsize64 '/dev/" + dev + "' 2>/dev/null) && [ \"$size\" -lt " +
         std::to_string(minBytes) + " ]; then echo \">>TOO-SMALL<< $size\"; exit 1; fi; ";
}

// mkfs with its output held back unless it fails.
std::string mkfsStep(const std::string& mkfs, const std::string& dev) {
  return "if ! out=$(" + mkfs + " '/dev/" + dev + "' 2>&1); then printf '>>MKFS-FAILED<<\\n%s\\n' \"$out\"; exit 1; fi";
}

// The file system a low-level probe finds on the host's device.
std::string signature(const std::string& dev) {
  return std::string(base::TrimSpace(testhost::HostExec("blkid -p -o value -s TYPE /dev/" + dev)));
}

class DisksHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = hostFromEnv();
    if (!env) {
      GTEST_SKIP() << "VARNOK_TEST_HOST_* not set (scripts/test-host)";
    }
    host = *env;
    admin = std::make_unique<testing::Client>(h.AdminClient());
    srv = serverFor(host.sudoUser, host.sudoPassword);
  }
  void TearDown() override {
    for (const auto& l : loops) testhost::Shell(base::ShellQuote(host.ctl) + " loop-remove " + l);
  }

  std::string serverFor(const std::string& user, const std::string& password) {
    int64_t id = testing::AddPeerServer(*admin, TestPeer{"127.0.0.1", user, password, host.port}, user);
    return "/api/servers/" + std::to_string(id) + "/";
  }
  // A new sparse loop device of the host, removed after the test.
  std::string addDisk(const std::string& size) {
    std::string name(base::TrimSpace(testhost::Shell(base::ShellQuote(host.ctl) + " loop-add " + size)));
    EXPECT_TRUE(name.starts_with("loop")) << name;
    loops.push_back(name);
    return name;
  }
  size_t logMark() { return testhost::CommandLogMark(); }
  // The commands since mark that name one of the test's devices (other
  // tests' commands interleave in the log).
  std::vector<std::string> commandsFor(size_t mark, const std::string& disk) {
    std::vector<std::string> out;
    for (auto& c : testhost::CommandsSince(mark)) {
      if (base::Contains(c, "/dev/" + disk)) out.push_back(std::move(c));
    }
    return out;
  }

  base::Json status(const std::string& base) {
    auto res = admin->Get(base + "disks");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json();
  }
  static base::Json device(const base::Json& st, const std::string& name) {
    for (const auto& d : st["devices"]) {
      if (d["name"] == name) return d;
    }
    return nullptr;
  }
  base::Json device(const std::string& name) { return device(status(srv), name); }
  testing::Response post(const std::string& path, const base::Json& body) { return admin->Post(srv + path, body.dump()); }
  // An operation that must succeed; the golden text of what it sent is
  // compared when `want` is given.
  void ok(const std::string& path, const base::Json& body, const std::string& disk,
          const std::vector<std::string>& want = {}, const std::string& method = "POST") {
    size_t mark = logMark();
    auto res = admin->Do(method, srv + path, body.is_null() ? "" : body.dump());
    ASSERT_EQ(res.status, 200) << path << " " << body.dump() << ": " << res.body;
    if (!want.empty()) {
      EXPECT_EQ(commandsFor(mark, disk), want) << path;
    }
  }
  // An operation that must be refused with exactly `text`, before any
  // command on the disk ran.
  void refused(const std::string& method, const std::string& path, const base::Json& body, const std::string& disk,
               const std::string& text) {
    size_t mark = logMark();
    auto res = admin->Do(method, srv + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(res.status, 400) << path << ": " << res.body;
    EXPECT_EQ(res.Json().value("error", ""), text) << path;
    EXPECT_TRUE(commandsFor(mark, disk).empty()) << path;
  }

  HostEnv host;
  Harness h;
  std::unique_ptr<testing::Client> admin;
  std::string srv;
  std::vector<std::string> loops;
};

TEST_F(DisksHost, ListingFlagsAndTheRoutesRules) {
  std::string d = addDisk("3G");
  auto st = status(srv);
  EXPECT_EQ(st["user"], host.sudoUser);
  EXPECT_EQ(st["can_sudo"], true);
  // The tools live in sbin, which the user's PATH lacks.
  EXPECT_EQ(st["format_tools"], (base::Json{{"btrfs", true}, {"ext4", true}, {"xfs", true}}));
  for (const auto& dev : st["devices"]) {
    EXPECT_TRUE(dev["name"].get<std::string>().starts_with("loop")) << dev.dump();
  }
  auto disk = device(st, d);
  ASSERT_FALSE(disk.is_null()) << st.dump();
  EXPECT_EQ(disk["type"], "disk");
  EXPECT_EQ(disk["size_bytes"], 3ull << 30);
  EXPECT_EQ(disk["free_bytes"], 3ull << 30);
  EXPECT_EQ(disk["formattable"], true);
  EXPECT_EQ(disk["mountable"], false);
  EXPECT_FALSE(disk.contains("part_table"));

  // The routes' own rules.
  EXPECT_EQ(admin->Post(srv + "disks", "{}").status, 405);
  EXPECT_EQ(admin->Get(srv + "disks/mount").status, 405);
  auto unknown = admin->Put("/api/servers/999999/disks/partitions", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Json()["error"], "not found");
  EXPECT_EQ(admin->Put(srv + "disks/partitions", "{}").status, 405);
  for (const std::string& body : std::vector<std::string>{"", "{\"disk\":\"" + d + "\",\"size_gb\":\"10\"}"}) {
    auto bad = admin->Post(srv + "disks/partitions", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.Json()["error"], "invalid JSON") << body;
  }

  // A login without password-less sudo sees why nothing can be done.
  std::string plain = serverFor(host.plainUser, host.plainPassword);
  auto plainStatus = status(plain);
  EXPECT_EQ(plainStatus["can_sudo"], false);
  EXPECT_FALSE(device(plainStatus, d).is_null());
  size_t mark = logMark();
  auto denied = admin->Post(plain + "disks/partition-table", base::Json{{"disk", d}}.dump());
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.Json()["error"], "当前用户无免密 sudo，无法执行磁盘操作");
  EXPECT_TRUE(commandsFor(mark, d).empty());

  // The guest's twin probes the guest's host.
  auto guest = h.NewClient();
  auto token = testing::GuestToken(guest, TestPeer{"127.0.0.1", host.sudoUser, host.sudoPassword, host.port});
  auto asGuest = guest.Get("/api/guest/disks?guest=" + token);
  EXPECT_EQ(asGuest.status, 200);
  EXPECT_FALSE(device(asGuest.Json(), d).is_null()) << asGuest.body;
  EXPECT_EQ(guest.Get("/api/guest/disks/nothing?guest=" + token).status, 404);

  // A host that cannot be reached fails the probe, on every route.
  int64_t gone = testing::AddPeerServer(*admin, TestPeer{"127.0.0.1", "nobody", "x", 1}, "gone");
  auto res = admin->Post("/api/servers/" + std::to_string(gone) + "/disks/mount", base::Json{{"name", d}}.dump());
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(res.Json().value("error", "").starts_with("读取磁盘状态失败: 主机连接失败")) << res.body;
}

TEST_F(DisksHost, TablesPartitionsMountsGrowthAndDelete) {
  std::string d = addDisk("3G");
  std::string p = d + "p1";
  std::string dev = "'/dev/" + d + "'";

  ok("disks/partition-table", {{"disk", d}, {"part_table", "MBR"}}, d,
     {sudo("wipefs --all --force " + dev + " && " + reread(d) + " && printf 'o\nw\n' | fdisk " + dev + " && " +
           reread(d) + " && sleep 1")});
  EXPECT_EQ(device(d)["part_table"], "dos");
  ok("disks/partition-table", {{"disk", d}}, d);
  EXPECT_EQ(device(d)["part_table"], "gpt");

  // A partition of 1 GB (a whole GiB), formatted and mounted for good at a
  // path with a quote in it.
  std::string mp = "/mnt/vt-" + d + "/it's";
  ok("disks/partitions", {{"disk", d}, {"size_gb", 1}, {"fstype", "ext4"}, {"mount_point", mp}, {"persistent", true}},
     d,
     {sudo("printf 'n\n\n\n+1G\nw\n' | fdisk " + dev + " && " + reread(d) + " && sleep 1"),
      sudo(formatGuard("mkfs.ext4", p, 106496) + "{ if [ -e /etc/fstab ]; then tmp=$(mktemp) && { grep -vE '^/dev/" + p +
           "([[:space:]]|$)' /etc/fstab > \"$tmp\"; [ $? -le 1 ]; } && cp \"$tmp\" /etc/fstab; rc=$?; rm -f "
           "\"$tmp\"; [ $rc -eq 0 ]; fi; } && " + mkfsStep("mkfs.ext4 -F", p) + " && mkdir -p " + base::ShellQuote(mp) +
           " && mount '/dev/" + p + "' " + base::ShellQuote(mp) + " && { grep -qF -- " +
           base::ShellQuote("/dev/" + p + " " + mp + " ext4 defaults 0 2") + " /etc/fstab || printf '%s\\n' " +
           base::ShellQuote("/dev/" + p + " " + mp + " ext4 defaults 0 2") + " >> /etc/fstab; }" +
           std::string(kReload))});
  auto part = device(p);
  ASSERT_FALSE(part.is_null());
  EXPECT_EQ(part["size_bytes"], 1ull << 30);
  EXPECT_EQ(part["start_sector"], 2048);
  EXPECT_EQ(part["fstype"], "ext4");
  EXPECT_EQ(part["mount_point"], mp);
  EXPECT_EQ(part["in_fstab"], true);
  EXPECT_GT(part.value("total_gb", 0.0), 0.8);
  EXPECT_EQ(part["deletable"], false);
  EXPECT_EQ(device(d)["formattable"], false);
  EXPECT_NE(testhost::HostExec("cat /etc/fstab").find("/dev/" + p + " " + mp + " ext4 defaults 0 2\n"), std::string::npos);
  EXPECT_EQ(base::TrimSpace(testhost::HostExec("findmnt -n -o SOURCE --target " + base::ShellQuote(mp))), "/dev/" + p);

  // What a mounted partition forbids, refused before anything runs.
  refused("DELETE", "disks/partitions/" + p, nullptr, d, "分区 " + p + " 已挂载，不能删除");
  refused("POST", "disks/partitions", {{"disk", d}, {"size_mode", "remaining"}}, d,
          "磁盘 " + d + " 上存在已挂载分区，禁止创建分区");
  refused("POST", "disks/partition-table", {{"disk", d}}, d, "磁盘 " + d + " 上存在分区或 LVM，不能还原分区表");
  refused("POST", "disks/format", {{"name", p}, {"fstype", "xfs"}}, d, "设备 " + p + " 已挂载，不能格式化");
  refused("POST", "disks/format", {{"name", d}, {"fstype", "ext4"}}, d, "磁盘 " + d + " 上存在分区或 LVM，不能整盘格式化");
  refused("POST", "disks/mount", {{"name", p}, {"mount_point", "/mnt/x"}}, d, "设备 " + p + " 已挂载");

  // Unmounting takes the fstab line away.
  std::string pattern = "(^|[[:space:]])/mnt/vt-" + d + "/it's([[:space:]]|$)|^/dev/" + p +
                        "([[:space:]]|$)|^UUID=" + part["uuid"].get<std::string>() + "([[:space:]]|$)";
  ok("disks/unmount", {{"name", p}}, d,
     {sudo("umount -- " + base::ShellQuote(mp) + " && { if [ -e /etc/fstab ]; then tmp=$(mktemp) && { grep -vE " +
           base::ShellQuote(pattern) +
           " /etc/fstab > \"$tmp\"; [ $? -le 1 ]; } && cp \"$tmp\" /etc/fstab; rc=$?; rm -f \"$tmp\"; [ $rc -eq 0 "
           "]; fi; }" +
           std::string(kReload))});
  EXPECT_FALSE(device(p).contains("mount_point"));
  EXPECT_EQ(testhost::HostExec("cat /etc/fstab").find(p), std::string::npos);
  refused("POST", "disks/unmount", {{"name", p}}, d, "设备 " + p + " 未挂载");
  refused("POST", "disks/mount", {{"name", p}, {"mount_point", "/"}}, d, "挂载点 / 是系统关键路径，不允许操作");
  refused("POST", "disks/partitions/" + p + "/resize", {{"size_mode", "specified"}, {"size_gb", 0.5}}, d,
          "扩容后大小必须大于当前分区大小 1.07 GB");

  // A persistent mount names the partition by its UUID.
  std::string data = "/mnt/vt-" + d + "/data";
  ok("disks/mount", {{"name", p}, {"mount_point", data}, {"persistent", true}}, d);
  std::string line = "UUID=" + part["uuid"].get<std::string>() + " " + data + " ext4 defaults 0 2\n";
  EXPECT_NE(testhost::HostExec("cat /etc/fstab").find(line), std::string::npos);
  ok("disks/unmount", {{"name", p}}, d);

  // Growing (unmounted: this machine allows no on-line ext4 resize) to 2 GB,
  // then to the disk's end; the body's name is not the one grown.
  std::string grow = "disks/partitions/" + p + "/resize";
  ok(grow, {{"name", "other"}, {"size_mode", "specified"}, {"size_gb", 2}}, d,
     {sudo("if command -v parted >/dev/null 2>&1; then parted -s " + dev + " unit s resizepart 1 3908297s; else echo "
           "'目标主机缺少 parted，无法按指定大小扩容'; exit 1; fi && { " + reread(d) +
           " || true; } && sleep 1 && if command -v resize2fs >/dev/null 2>&1; then resize2fs -f '/dev/" + p +
           "'; else echo '目标主机缺少 resize2fs，无法扩容文件系统'; exit 1; fi")});
  EXPECT_EQ(device(p)["size_bytes"], 3906250ull * 512);
  ok(grow, {{"size_mode", "remaining"}}, d);
  auto grown = device(p);
  EXPECT_GT(grown["size_bytes"].get<uint64_t>(), (3ull << 30) - (2ull << 20));
  // What is left behind it is GPT's backup table.
  EXPECT_LT(grown.value("max_extend_bytes", uint64_t{0}), uint64_t{1} << 20);
  ok("disks/mount", {{"name", p}, {"mount_point", data}}, d);
  auto df = base::Fields(testhost::HostExec("df -P -B1M " + base::ShellQuote(data) + " | tail -1"));
  ASSERT_GE(df.size(), 2u);
  EXPECT_GT(std::stol(df[1]), 2800) << "file system not grown";
  ok("disks/unmount", {{"name", p}}, d);

  // Deleting leaves a line that names the partition in fstab.
  testhost::HostExec("echo '/dev/" + p + " /mnt/elsewhere ext4 defaults 0 2' >> /etc/fstab");
  EXPECT_EQ(device(p)["in_fstab"], true);
  ok("disks/partitions/%20" + p + "%20", nullptr, d,  // the name is trimmed
     {sudo("printf 'd\n1\nw\n' | fdisk " + dev + " && " + reread(d) + " && sleep 1")}, "DELETE");
  EXPECT_TRUE(device(p).is_null());
  EXPECT_NE(testhost::HostExec("cat /etc/fstab").find("/dev/" + p + " /mnt/elsewhere"), std::string::npos);
  testhost::HostExec("sed -i '\\|/mnt/elsewhere|d' /etc/fstab");
}

TEST_F(DisksHost, WholeDiskFormatThenTheRestAsAPartition) {
  std::string d = addDisk("1G");
  std::string mp = "/mnt/vt-" + d;
  ok("disks/format", {{"name", d}, {"fstype", "xfs"}, {"mount_point", mp}}, d,
     {sudo(formatGuard("mkfs.xfs", d, 314572800) + "wipefs --all --force '/dev/" + d + "' && " + reread(d) + " && " +
           mkfsStep("mkfs.xfs -f", d) + " && mkdir -p '" + mp + "' && mount '/dev/" + d + "' '" + mp + "'" +
           std::string(kReload))});
  auto disk = device(d);
  EXPECT_EQ(disk["fstype"], "xfs");
  EXPECT_EQ(disk["mount_point"], mp);
  EXPECT_EQ(disk["formattable"], false);
  refused("POST", "disks/partitions", {{"disk", d}, {"size_mode", "remaining"}}, d,
          "磁盘 " + d + " 已挂载，不能创建分区");
  ok("disks/unmount", {{"name", d}}, d);

  // Unmounted, the file system on the whole disk still holds its data: a
  // new partition would write a table over it, and is refused.
  refused("POST", "disks/partitions", {{"disk", d}, {"size_mode", "remaining"}}, d,
          "磁盘 " + d + " 整盘带有 xfs 签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；"
          "如确需分区，请先备份数据，再用“还原分区表”清除该签名");
  EXPECT_EQ(base::TrimSpace(testhost::HostExec("blkid -p -o value -s TYPE /dev/" + d)), "xfs");

  // The host looks again before it writes a table: a probe that missed the
  // signature (a login that may not read the disk, no udev) still stops.
  auto runner = testhost::Connect(host.sudoUser, host.sudoPassword);
  ASSERT_TRUE(runner);
  auto probed = disk::List(base::Context::Background(), *runner);
  ASSERT_TRUE(probed) << probed.error().Message();
  for (auto& dev : probed->Devices) {
    if (dev.Name == d) dev.FSType.clear();
  }
  auto stopped = disk::CreatePartition(base::Context::Background(), *runner, *probed, {.Disk = d, .SizeMode = "remaining"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "磁盘 " + d + " 整盘带有签名且没有分区表，新建分区会覆盖其中的数据，已拒绝；"
                                       "如确需分区，请先备份数据，再用“还原分区表”清除该签名");
  EXPECT_EQ(base::TrimSpace(testhost::HostExec("blkid -p -o value -s TYPE /dev/" + d)), "xfs");

  // Once the user has restored a table on purpose, the disk takes a
  // partition of all the free space.
  ok("disks/partition-table", {{"disk", d}}, d);
  ok("disks/partitions", {{"disk", d}, {"size_mode", "remaining"}, {"size_gb", -1}}, d,
     {sudo("printf 'n\n\n\n\nw\n' | fdisk '/dev/" + d + "' && " + reread(d) + " && sleep 1")});
  auto part = device(d + "p1");
  ASSERT_FALSE(part.is_null());
  EXPECT_GE(part["size_bytes"].get<uint64_t>(), (1ull << 30) - (2ull << 20));
  EXPECT_FALSE(part.contains("fstype"));
  EXPECT_EQ(part["mountable"], false);
  EXPECT_EQ(device(d)["part_table"], "gpt");
  refused("POST", "disks/partitions", {{"disk", d}, {"size_gb", 1}}, d, "分区大小超过剩余空间 0.00 GB");
}

// A format the device cannot take is refused before anything is erased, in
// one sentence, and the old file system stays: on a whole disk (where
// wipefs would have run first) and on a partition (whose fstab line would
// have gone first). Where the probe's size is not the device's, the host's
// own look stops it; where mkfs refuses anyway, its own reason is told.
TEST_F(DisksHost, AFormatTheDeviceCannotTakeLeavesItsFileSystem) {
  std::string d = addDisk("256M");
  refused("POST", "disks/partitions", {{"disk", d}, {"size_mode", "remaining"}, {"fstype", "xfs"}}, d,
          "磁盘 " + d + " 的未分配空间只有 256 MiB，XFS 至少需要 300 MiB");
  testhost::HostExec("mkfs.ext4 -q -F /dev/" + d);
  refused("POST", "disks/format", {{"name", d}, {"fstype", "xfs"}}, d, d + " 只有 256 MiB，XFS 至少需要 300 MiB");
  EXPECT_EQ(signature(d), "ext4");
  EXPECT_EQ(device(d)["fstype"], "ext4");

  // A probe that thought the disk larger: the host looks at the device
  // itself before wipefs.
  auto runner = testhost::Connect(host.sudoUser, host.sudoPassword);
  ASSERT_TRUE(runner);
  auto probed = disk::List(base::Context::Background(), *runner);
  ASSERT_TRUE(probed) << probed.error().Message();
  for (auto& dev : probed->Devices) {
    if (dev.Name == d) dev.SizeBytes = 1ull << 30;
  }
  auto stopped = disk::Format(base::Context::Background(), *runner, *probed, {.Name = d, .FSType = "xfs"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), d + " 只有 256 MiB，XFS 至少需要 300 MiB");
  EXPECT_EQ(signature(d), "ext4");

  // A partition of a 300 MiB disk holds a little less than 300 MiB.
  std::string e = addDisk("300M");
  std::string p = e + "p1";
  ok("disks/partition-table", {{"disk", e}}, e);
  ok("disks/partitions", {{"disk", e}, {"size_mode", "remaining"}, {"fstype", "ext4"}}, e);
  std::string line = "/dev/" + p + " /mnt/vt-" + p + " ext4 defaults,noauto 0 2";
  testhost::HostExec("echo " + base::ShellQuote(line) + " >> /etc/fstab");
  auto part = device(p);
  ASSERT_EQ(part["fstype"], "ext4") << part.dump();
  uint64_t mib = part["size_bytes"].get<uint64_t>() >> 20;
  ASSERT_LT(mib, 300u);
  refused("POST", "disks/format", {{"name", p}, {"fstype", "xfs"}}, e,
          p + " 只有 " + std::to_string(mib) + " MiB，XFS 至少需要 300 MiB");
  EXPECT_EQ(signature(p), "ext4");
  EXPECT_NE(testhost::HostExec("cat /etc/fstab").find(line + "\n"), std::string::npos);

  // mkfs refuses a partition that is in use (mounted behind the probe's
  // back): its first words, not its usage text, after what went before.
  std::string mp = "/mnt/vt-" + p;
  testhost::HostExec("mkdir -p " + mp + " && mount /dev/" + p + " " + mp);
  auto again = disk::List(base::Context::Background(), *runner);
  ASSERT_TRUE(again) << again.error().Message();
  for (auto& dev : again->Devices) {
    if (dev.Name == p) dev.MountPoint.clear();
  }
  auto busy = disk::Format(base::Context::Background(), *runner, *again, {.Name = p, .FSType = "ext4"});
  std::string fstab = testhost::HostExec("cat /etc/fstab");
  testhost::HostExec("umount " + mp + "; sed -i '\\|/mnt/vt-" + p + "|d' /etc/fstab");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "格式化 " + p + " 为 ext4 失败，/etc/fstab 中它的挂载行已移除: /dev/" + p +
                                        " is mounted; will not make a filesystem here!");
  EXPECT_EQ(fstab.find(line), std::string::npos);
  EXPECT_EQ(signature(p), "ext4");
}

TEST_F(DisksHost, AMountPointWithABlankIsReadAndUnmounted) {
  // Mounted, and written to fstab, by hand: the console itself refuses a
  // mount point with a blank. lsblk writes the quotes as "\x22" (and, in
  // some versions, the blanks as "\x20"); fstab the blanks as "\040".
  std::string d = addDisk("512M");
  std::string mp = "/mnt/vt-" + d + "/my disk \"2\"";
  std::string label = "vt-" + d;
  testhost::HostExec("mkfs.ext4 -q -F -L " + label + " /dev/" + d + " && mkdir -p " + base::ShellQuote(mp) +
                     " && mount /dev/" + d + " " + base::ShellQuote(mp));
  // Named by its label, the line matches the device by its mount point only.
  std::string encoded = "/mnt/vt-" + d + "/my\\040disk\\040\"2\"";
  testhost::HostExec("printf '%s\\n' 'LABEL=" + label + " " + encoded + " ext4 defaults 0 2' >> /etc/fstab");
  auto disk = device(d);
  EXPECT_EQ(disk["mount_point"], mp) << disk.dump();
  EXPECT_EQ(disk["in_fstab"], true);
  EXPECT_GT(disk.value("total_gb", 0.0), 0.3);  // df's row found under the whole path

  ok("disks/unmount", {{"name", d}}, d);
  EXPECT_FALSE(device(d).contains("mount_point"));
  EXPECT_EQ(base::TrimSpace(testhost::HostExec("findmnt -n -o SOURCE --mountpoint " + base::ShellQuote(mp))), "");
  EXPECT_EQ(testhost::HostExec("cat /etc/fstab").find("LABEL=" + label + " "), std::string::npos);
}

// A size is written as whole GiB: 1 GB on a GPT disk of 1000 MiB passes the
// count of unpartitioned bytes, not the free run, and is refused before
// anything runs; the table, read back with the real tool, is the one the
// disk had. Where fdisk is asked anyway (a probe that thought the disk
// larger), it refuses the size, and the answer says so, not that a
// partition was made.
TEST_F(DisksHost, APartitionThatDoesNotFitIsRefusedAndTheTableStays) {
  std::string d = addDisk("1000M");
  ok("disks/partition-table", {{"disk", d}}, d);
  auto table = [&] { return testhost::HostExec("sfdisk --dump /dev/" + d); };
  std::string before = table();
  ASSERT_NE(before.find("label: gpt"), std::string::npos) << before;
  refused("POST", "disks/partitions",
          {{"disk", d}, {"size_gb", 1.0}, {"size_mode", "size"}, {"fstype", "ext4"}, {"mount_point", "/mnt/vt-" + d}}, d,
          "分区按整 GiB 写入为 1 GiB，超过磁盘 " + d + " 上可用的连续空间 998 MiB，请减小大小或选择“剩余全部”");
  EXPECT_EQ(table(), before);
  EXPECT_TRUE(device(d + "p1").is_null());

  auto runner = testhost::Connect(host.sudoUser, host.sudoPassword);
  ASSERT_TRUE(runner);
  auto probed = disk::List(base::Context::Background(), *runner);
  ASSERT_TRUE(probed) << probed.error().Message();
  for (auto& dev : probed->Devices) {
    if (dev.Name == d) dev.SizeBytes = dev.FreeBytes = 2ull << 30;
  }
  size_t mark = logMark();
  auto res = disk::CreatePartition(base::Context::Background(), *runner, *probed, {.Disk = d, .SizeGB = 1});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "剩余空间不足，无法创建该大小的分区；请减小大小或选择“剩余全部”");
  EXPECT_EQ(commandsFor(mark, d), std::vector<std::string>{sudo("printf 'n\n\n\n+1G\nw\n' | fdisk '/dev/" + d + "' && " +
                                                                 reread(d) + " && sleep 1")});
  EXPECT_EQ(table(), before);
  EXPECT_TRUE(device(d + "p1").is_null());
}

TEST_F(DisksHost, TheFourthPrimaryPartitionOfADosDiskGetsTheSizeAskedFor) {
  std::string d = addDisk("6G");
  ok("disks/partition-table", {{"disk", d}, {"part_table", "dos"}}, d);
  for (int i = 1; i <= 4; ++i) ok("disks/partitions", {{"disk", d}, {"size_gb", 1}}, d);
  auto st = status(srv);
  for (int i = 1; i <= 4; ++i) {
    auto part = device(st, d + "p" + std::to_string(i));
    ASSERT_FALSE(part.is_null()) << i;
    EXPECT_EQ(part["size_bytes"], 1ull << 30) << i;
  }
  EXPECT_GT(device(st, d)["free_bytes"].get<uint64_t>(), 1ull << 30);
}

}  // namespace
}  // namespace varnok::server
