#include "internal/monitor/probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/monitor/testrunner.h"
#include "internal/base/testing/shell.h"

namespace varnok::monitor {
namespace {

namespace fs = std::filesystem;

// The script's lines from the marker's echo up to the next marker's.
std::string block(const std::string& script, std::string_view name) {
  std::string start = "echo '>>" + std::string(name) + "<<'\n";
  size_t from = script.find(start);
  if (from == std::string::npos) return "";
  from += start.size();
  size_t to = script.find("echo '>>", from);
  return script.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Runs a shell script locally and returns its standard output.
std::string runShell(const std::string& script) {
  fs::path file = fs::temp_directory_path() / ("monitor-probe-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(file) << script;
  std::string out = base::testing::RunShell("sh " + file.string() + " 2>&1").output;
  fs::remove(file);
  return out;
}

TEST(CollectScript, BlocksInOrder) {
  auto s = collectScript({"sshd", "it's"}, true);
  EXPECT_TRUE(s.starts_with("exec 2>/dev/null\necho '>>HOST<<'\nhostname\n"));
  EXPECT_TRUE(s.ends_with("cat /proc/diskstats\nexit 0"));
  EXPECT_EQ(block(s, "SERVICES"), "systemctl is-active --no-legend 'sshd' 'it'\\''s' 2>/dev/null\n");
  EXPECT_EQ(block(s, "STAT"), "cat /proc/stat\n");
  EXPECT_EQ(block(s, "STAT2"), "sleep 1\ncat /proc/stat\n");
  EXPECT_LT(s.find(">>STAT<<"), s.find(">>STAT2<<"));
  EXPECT_LT(s.find(">>STAT2<<"), s.find(">>NET_DEV<<"));
  EXPECT_EQ(block(s, "OS"), "grep '^PRETTY_NAME=' /etc/os-release 2>/dev/null | head -1 | cut -d= -f2- | tr -d '\"'\n");

  auto plain = collectScript({}, false);
  EXPECT_EQ(plain.find(">>SERVICES<<"), std::string::npos);
  EXPECT_EQ(plain.find(">>STAT2<<"), std::string::npos);
  EXPECT_NE(plain.find("echo '>>STAT<<'\ncat /proc/stat\necho '>>NET_DEV<<'\n"), std::string::npos);
  // Every marker is one line of its own, as the reply's splitter expects.
  for (std::string_view m : {"HOST", "OS", "CPU_MODEL", "KERNEL", "UPTIME", "LOAD", "NPROC", "MEMINFO", "CGROUP",
                             "FREE", "DF", "THERM_TYPE", "THERM_TEMP", "MACHINE", "HARDWARE", "STAT", "NET_DEV",
                             "ROUTE", "DISKSTATS"}) {
    EXPECT_NE(plain.find("echo '>>" + std::string(m) + "<<'\n"), std::string::npos) << m;
  }
}

TEST(CollectScript, IsValidShell) {
  fs::path file = fs::temp_directory_path() / ("monitor-syntax-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(file) << collectScript({"sshd"}, true);
  EXPECT_EQ(std::system(("sh -n " + file.string()).c_str()), 0);
  fs::remove(file);
}

// A server may deliver a complaint on standard error after lines written
// later, under a later marker: the script says nothing there, so that each
// section holds what its own commands printed. Here df complains about a
// mount it may not read and uptime is BusyBox's, which has no -p.
TEST(CollectScript, SaysNothingOnStandardError) {
  fs::path bin = fs::temp_directory_path() / ("monitor-tools-" + std::to_string(::getpid()));
  fs::remove_all(bin);
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  tool("df", "echo 'df: /run/user/1000/doc: Operation not permitted' >&2\nPATH=${PATH#*:} exec df \"$@\"\n");
  tool("uptime", "echo 'uptime: unrecognized option: p' >&2\nexit 1\n");
  auto run = base::testing::RunShellApart("PATH=" + bin.string() + ":$PATH\n" + collectScript({}, false));
  fs::remove_all(bin);
  EXPECT_EQ(run.errors, "");
  auto sections = base::SplitSections(run.output);
  EXPECT_EQ(sections[">>UPTIME<<"], "");
  EXPECT_TRUE(sections[">>DF<<"].starts_with("Filesystem")) << sections[">>DF<<"];
  EXPECT_FALSE(base::Contains(run.output, "df:")) << run.output;
}

// The sensor loop on a hwmon tree of our own: power averages win over
// inputs, faulty sensors and unreadable files are left out, labels fall back
// to the sensor's own name.
TEST(CollectScript, HardwareLoopOnAFakeSysfs) {
  fs::path root = fs::temp_directory_path() / ("monitor-hwmon-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text << "\n";
  };
  put("hwmon0/name", "coretemp");
  put("hwmon0/temp1_input", "52000");
  put("hwmon0/temp1_label", "Package id 0");
  put("hwmon0/temp2_input", "49000");
  put("hwmon0/temp3_input", "1000");
  put("hwmon0/temp3_fault", "1");
  put("hwmon1/name", "amdgpu");
  put("hwmon1/fan1_input", "1250");
  put("hwmon1/power1_input", "41000000");
  put("hwmon1/power1_average", "35000000");
  put("hwmon1/power2_input", "7000000");
  fs::create_directories(root / "hwmon2");  // a chip without a name or sensors
  std::ofstream(root / "hwmon9") << "not a folder\n";

  std::string loop = base::ReplaceAll(block(collectScript({}, false), "HARDWARE"), "/sys/class/hwmon", root.string());
  auto out = runShell(loop);
  std::string r = root.string();
  EXPECT_EQ(out,
            "temp\t" + r + "/hwmon0/temp1\tcoretemp Package id 0\t52000\n" +
            "temp\t" + r + "/hwmon0/temp2\tcoretemp temp2\t49000\n" +
            "fan\t" + r + "/hwmon1/fan1\tamdgpu fan1\t1250\n" +
            "power\t" + r + "/hwmon1/power1\tamdgpu power1\t35000000\n" +
            "power\t" + r + "/hwmon1/power2\tamdgpu power2\t7000000\n");
  fs::remove_all(root);
}

TEST(CollectBatch, RecordedReplyOfADebianVM) {
  scriptedRunner runner({{readTestdata("probe_debian12_vm.txt"), base::Ok()}});
  auto b = collectBatch(base::Context::Background(), runner, {"sshd", "docker"}, true);
  ASSERT_TRUE(b.status);
  ASSERT_EQ(runner.Commands().size(), 1u);
  EXPECT_EQ(runner.Commands()[0], collectScript({"sshd", "docker"}, true));
  const Snapshot& s = b.snapshot;
  EXPECT_EQ(s.Hostname, "vm");
  EXPECT_EQ(s.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.CPUModel, "Intel(R) Xeon(R) Processor");
  EXPECT_EQ(s.Kernel, "6.18.44-fc-v2633");
  EXPECT_EQ(s.Uptime, "up 12 minutes");
  EXPECT_EQ(s.Cores, 8);
  EXPECT_EQ(s.Load1, 0.12);
  EXPECT_DOUBLE_EQ(s.CPUPercent, 0.12 / 8 * 100);  // the load estimate until the sampler measures
  EXPECT_EQ(s.Memory.TotalMB, 24103u);               // the v1 group's huge limit changes nothing
  EXPECT_EQ(s.MachineType, "virtual");
  EXPECT_FALSE(s.Temps);
  ASSERT_EQ(s.Disks.size(), 5u);
  // systemctl printed nothing: every watched service is "unknown".
  ASSERT_EQ(s.Services.size(), 2u);
  EXPECT_EQ(s.Services[0].State, "unknown");
  EXPECT_TRUE(s.Error.empty());
  const RawCounters& c = b.counters;
  EXPECT_TRUE(c.statOK);
  EXPECT_TRUE(c.stat2OK);
  EXPECT_GT(c.stat2Total, c.statTotal);
  EXPECT_TRUE(c.netOK);
  EXPECT_EQ(c.netCounters.size(), 4u);
  EXPECT_EQ(c.mainIface, "eth0");
  EXPECT_TRUE(c.diskOK);
  EXPECT_EQ(c.diskCounters.size(), 1u);
}

TEST(CollectBatch, FailedAndCutShortRuns) {
  // Nothing printed: only Error, and the error itself.
  scriptedRunner down({{"  \n", base::Fail("主机连接失败")}});
  auto failed = collectBatch(base::Context::Background(), down, {}, false);
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(failed.snapshot.Error, "主机连接失败");
  EXPECT_TRUE(failed.snapshot.Hostname.empty());
  EXPECT_FALSE(failed.counters.statOK);
  EXPECT_FALSE(failed.counters.netOK);

  // Cut short at the deadline after a few sections: what arrived is kept and
  // no error is reported; a missing MEMINFO falls back to free.
  scriptedRunner slow({{">>HOST<<\nweb-1\n>>OS<<\n\"Ubuntu 22.04.4 LTS\"\n>>NPROC<<\n4\n>>LOAD<<\n8.5 1 1\n"
                        ">>FREE<<\nMem: 3790 1527 175 72 2087 1962\nSwap: 2047 0 2047\n>>THERM_TYPE<<\nacpitz\n"
                        ">>THERM_TEMP<<\n\n>>MACHINE<<\nphysical\n>>STAT<<\ncpu  1 2 3 4 5 6 7 8\n",
                        base::Fail("context deadline exceeded")}});
  auto cut = collectBatch(base::Context::Background(), slow, {}, false);
  EXPECT_TRUE(cut.status);
  EXPECT_TRUE(cut.snapshot.Error.empty());
  EXPECT_EQ(cut.snapshot.Hostname, "web-1");
  EXPECT_EQ(cut.snapshot.OS, "Ubuntu 22.04.4 LTS");
  EXPECT_EQ(cut.snapshot.CPUPercent, 100);  // load 8.5 on 4 cores, capped
  EXPECT_EQ(cut.snapshot.Memory.TotalMB, 3790u);
  EXPECT_EQ(cut.snapshot.Swap.TotalMB, 2047u);
  // The zones were listed but gave no value: an empty list, not null.
  ASSERT_TRUE(cut.snapshot.Temps);
  EXPECT_TRUE(cut.snapshot.Temps->empty());
  EXPECT_TRUE(cut.snapshot.ToJson()["temps"].is_array());
  EXPECT_TRUE(cut.snapshot.Disks.empty());
  EXPECT_TRUE(cut.counters.statOK);
  EXPECT_FALSE(cut.counters.netOK);
  EXPECT_FALSE(cut.counters.diskOK);
}

TEST(SnapshotJSON, KeysInOrderAndNullLists) {
  Snapshot s;
  s.Hostname = "h";
  s.Nets = {{"eth0", 1.5, 2, true}, {"eth1", 0, 0, false}};
  s.CPUPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(base::EncodeJSONCompact(s.ToJson()),
            "{\"machine_type\":\"\",\"fans\":null,\"power\":null,\"hostname\":\"h\",\"os\":\"\",\"cpu_model\":\"\","
            "\"kernel\":\"\",\"uptime\":\"\",\"load1\":0,\"load5\":0,\"load15\":0,\"cores\":0,\"cpu_percent\":0,"
            "\"cpu_ready\":false,\"memory\":{\"total_mb\":0,\"used_mb\":0,\"free_mb\":0,\"available_mb\":0,"
            "\"used_percent\":0},\"swap\":{\"total_mb\":0,\"used_mb\":0,\"free_mb\":0,\"used_percent\":0},"
            "\"disks\":null,\"services\":null,\"nets\":[{\"interface\":\"eth0\",\"rx_bps\":1.5,\"tx_bps\":2,"
            "\"main\":true},{\"interface\":\"eth1\",\"rx_bps\":0,\"tx_bps\":0}],\"disk_io\":null,\"temps\":null}");
  s.Error = "验证失败";
  EXPECT_EQ(s.ToJson()["error"], "验证失败");
}

}  // namespace
}  // namespace varnok::monitor
