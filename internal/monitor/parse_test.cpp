/*
 * Checks the section parsers against two sources of text: replies recorded on real machines and
 * short literals written for the edge cases. Recorded text travels from readTestdata() through
 * base::SplitSections, the same cutter collectBatch uses, so a parser sees it here as it does in
 * the probe. The table-driven tests mostly set the input beside the expected figures, so a new
 * case is one more row. Tests share no mutable state and can run in any order.
 */
#include "internal/monitor/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/shell.h"
#include "internal/monitor/testrunner.h"

namespace varnok::monitor {

// Sits outside the anonymous namespace, so it has external linkage and other test sources can call
// it. The build must define VARNOK_MONITOR_TESTDATA as the directory's path. A file that cannot be
// opened yields "" rather than an error.
std::string readTestdata(const std::string& name) {
  // Binary mode keeps the recorded line ends as they are on every platform.
  std::ifstream in(std::string(VARNOK_MONITOR_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// A section of the reply recorded on a Debian 12 virtual machine.
std::string recorded(std::string_view marker) {
  auto sections = base::SplitSections(readTestdata("probe_debian12_vm.txt"));
  // at() throws for a marker the recording lacks, so a missing file or a mistyped marker fails the
  // test instead of feeding "" to a parser. The text is returned by value because the sections die
  // with this call.
  return sections.at(std::string(marker));
}

TEST(ParseNumbers, RejectPartialTextsAndNonFiniteValues) {
  EXPECT_EQ(parseFloat("1.5"), 1.5);
  // A leading plus is fine for a float, while parseUint below refuses one.
  EXPECT_EQ(parseFloat("+2"), 2.0);
  EXPECT_EQ(parseFloat(".5"), 0.5);
  EXPECT_EQ(parseFloat("1e3"), 1000.0);
  // "1e999" is well formed but too large for a double, so it counts as a non-finite value; "0x10"
  // shows that hexadecimal is not read.
  for (std::string_view bad : {"", "+", "1.5x", " 1", "nan", "NaN", "inf", "-Infinity", "1e999", "0x10"}) {
    EXPECT_FALSE(parseFloat(bad)) << bad;
  }
  // The largest 64-bit value, 2^64 - 1, must pass; the list below has 2^64, one more, which must
  // be refused rather than wrap to 0.
  EXPECT_EQ(parseUint("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "-1", "+1", "18446744073709551616", "12a"}) EXPECT_FALSE(parseUint(bad)) << bad;
}

TEST(ParseLoadAvg, TakesTheFirstThreeFields) {
  // The section is a temporary that dies at the end of this statement; the result holds only
  // numbers, so nothing dangles.
  auto load = parseLoadAvg(recorded(">>LOAD<<"));
  ASSERT_TRUE(load);
  EXPECT_EQ(load->load1, 0.12);
  EXPECT_EQ(load->load5, 0.39);
  EXPECT_EQ(load->load15, 0.44);
  for (std::string_view bad : {"", "0.1 0.2", "0.1 x 0.3", "nan 0.2 0.3"}) EXPECT_FALSE(parseLoadAvg(bad)) << bad;
}

TEST(ParseMemInfo, WithAndWithoutMemAvailable) {
  // Debian 12: MemAvailable is taken as it is.
  auto modern = parseMemInfo(recorded(">>MEMINFO<<"));
  ASSERT_TRUE(modern);
  // Used is not total minus available here: 24103 - 23620 would be 483, not 202. The two figures
  // are worked out separately, so changing one formula must not move the other.
  EXPECT_EQ(modern->first.TotalMB, 24103u);
  EXPECT_EQ(modern->first.UsedMB, 202u);
  EXPECT_EQ(modern->first.FreeMB, 23325u);
  EXPECT_EQ(modern->first.AvailableMB, 23620u);
  EXPECT_NEAR(modern->first.UsedPercent, 0.83974958, 1e-6);
  EXPECT_EQ(modern->second.TotalMB, 0u);  // SwapTotal 0
  EXPECT_EQ(modern->second.UsedPercent, 0);

  // A 2.6.32 kernel has no MemAvailable: free + buffers + cached +
  // reclaimable slab - shared memory.
  const char* old =
      "MemTotal:        1922568 kB\nMemFree:          155084 kB\nBuffers:          172308 kB\n"
      "Cached:          1195444 kB\nSwapCached:         2392 kB\nShmem:               256 kB\n"
      "Slab:             167968 kB\nSReclaimable:     134044 kB\nSwapTotal:       4194300 kB\n"
      "SwapFree:        4183840 kB\nHugePages_Total:       0\nnot a line\nDirty: x kB\n";
  auto m = parseMemInfo(old);
  ASSERT_TRUE(m);
  // 1922568 kB / 1024 is 1877.5, and the fraction is dropped.
  EXPECT_EQ(m->first.TotalMB, 1877u);
  // Available is 155084 + 172308 + 1195444 + 134044 - 256 = 1656624 kB, which leaves 265944 kB
  // used, or 259 MiB. Subtracting the rounded figures, 1877 - 1617, would give 260, so the
  // conversion to MiB has to come last.
  EXPECT_EQ(m->first.UsedMB, 259u);
  EXPECT_EQ(m->first.FreeMB, 151u);
  EXPECT_EQ(m->first.AvailableMB, 1617u);
  EXPECT_NEAR(m->first.UsedPercent, 13.8327487, 1e-6);
  EXPECT_EQ(m->second.TotalMB, 4095u);
  // 4194300 - 4183840 = 10460 kB, which is 10.2 MiB, cut to 10. The percentage is taken from the
  // KiB figures: 10460 / 4194300 is 0.249, whereas 10 / 4095 would give 0.244.
  EXPECT_EQ(m->second.UsedMB, 10u);
  EXPECT_EQ(m->second.FreeMB, 4085u);
  EXPECT_NEAR(m->second.UsedPercent, 0.24938607, 1e-6);

  // Shared memory above the cache leaves no cache; an available figure
  // above the total is capped; free above the total leaves nothing used.
  auto odd = parseMemInfo("MemTotal: 2048 kB\nMemFree: 4096 kB\nCached: 10 kB\nShmem: 99 kB\nMemAvailable: 9999 kB\n");
  ASSERT_TRUE(odd);
  // Free exceeds the total by 2048 kB; a plain unsigned subtraction would wrap to a huge number
  // instead of 0.
  EXPECT_EQ(odd->first.UsedMB, 0u);
  EXPECT_EQ(odd->first.AvailableMB, 2u);

  EXPECT_FALSE(parseMemInfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(parseMemInfo("MemTotal: 0 kB\n"));
}

TEST(ApplyCgroupLimit, OnlyALimitBelowTheHostsMemoryCounts) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t total, used, free;
    double pct;
  };
  // The host has 4096 MiB, 1000 of them used. A limit of 536870912 bytes is 512 MiB and a usage of
  // 104857600 bytes is 100 MiB, so the group shows 100 / 512 = 19.53125 percent. Usage above the
  // limit is capped at the limit, which keeps free at 0 instead of wrapping. Rows that expect 4096
  // and 1000 are those where the host's figures must survive.
  const Case cases[] = {
      {"v2 limit", "536870912\n104857600", 512, 100, 412, 19.53125},
      {"usage above limit", "536870912\n999999999999", 512, 512, 0, 100},
      {"v2 unlimited", "max\n104857600", 4096, 1000, 3096, 24.4140625},
      {"v1 unlimited (recorded)", recorded(">>CGROUP<<"), 4096, 1000, 3096, 24.4140625},
      {"limit equals host", "4294967296\n104857600", 4096, 1000, 3096, 24.4140625},
      {"zero limit", "0\n5", 4096, 1000, 3096, 24.4140625},
      {"zero usage", "536870912\n0", 4096, 1000, 3096, 24.4140625},
      {"not a number", "lots\n5", 4096, 1000, 3096, 24.4140625},
      {"one field", "536870912", 4096, 1000, 3096, 24.4140625},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    // Set afresh for each row, since applyCgroupLimit changes the snapshot in place.
    s.Memory = MemoryInfo{4096, 1000, 3096, 3096, 24.4140625};
    applyCgroupLimit(s, c.text);
    EXPECT_EQ(s.Memory.TotalMB, c.total);
    EXPECT_EQ(s.Memory.UsedMB, c.used);
    EXPECT_EQ(s.Memory.FreeMB, c.free);
    EXPECT_EQ(s.Memory.AvailableMB, c.free);
    EXPECT_DOUBLE_EQ(s.Memory.UsedPercent, c.pct);
  }
}

TEST(ParseFree, ProcpsLayouts) {
  struct Case {
    const char* file;
    MemoryInfo mem;
    SwapInfo swap;
  };
  // In the procps32 row used is total minus free, 1877 - 151 = 1726, so buffers and cache count as
  // used there. The meminfo test has the same total and free yet expects 259 used, which is why
  // figures from the two sources are not interchangeable.
  const Case cases[] = {
      {"free_procps4.txt", {24103, 603, 22965, 0, 603.0 / 24103 * 100}, {0, 0, 0, 0}},
      {"free_procps33.txt", {3790, 1527, 175, 0, 1527.0 / 3790 * 100}, {2047, 0, 2047, 0}},
      {"free_procps32.txt", {1877, 1726, 151, 0, 1726.0 / 1877 * 100}, {4095, 10, 4085, 10.0 / 4095 * 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = readTestdata(c.file);
    auto mem = parseFreeM(text);
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->TotalMB, c.mem.TotalMB);
    EXPECT_EQ(mem->UsedMB, c.mem.UsedMB);
    EXPECT_EQ(mem->FreeMB, c.mem.FreeMB);
    EXPECT_EQ(mem->AvailableMB, 0u);
    EXPECT_DOUBLE_EQ(mem->UsedPercent, c.mem.UsedPercent);
    auto swap = parseSwapM(text);
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->TotalMB, c.swap.TotalMB);
    EXPECT_EQ(swap->UsedMB, c.swap.UsedMB);
    EXPECT_DOUBLE_EQ(swap->UsedPercent, c.swap.UsedPercent);
  }
  // The label counts as one of the four fields, so two numbers are too few and three are enough.
  EXPECT_FALSE(parseFreeM("Mem: 1 2\n"));
  EXPECT_FALSE(parseFreeM("Swap: 1 2 3\n"));
  auto noSwap = parseSwapM("Mem: 1 2 3\n");
  ASSERT_TRUE(noSwap);
  EXPECT_EQ(noSwap->TotalMB, 0u);
  EXPECT_FALSE(parseSwapM("Swap: 1\n"));
  auto zero = parseFreeM("Mem: 0 0 0\n");
  ASSERT_TRUE(zero);
  // A zero total must give 0 percent, not the NaN of 0 / 0.
  EXPECT_EQ(zero->UsedPercent, 0);
}

TEST(ParseDF, RowsInOrderWithWholeMountPoints) {
  auto disks = parseDF(recorded(">>DF<<"));
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 5u);
  EXPECT_EQ((*disks)[2].FS, "/dev/vda");
  EXPECT_EQ((*disks)[2].Mount, "/");
  EXPECT_DOUBLE_EQ((*disks)[2].TotalGB, 258020.0 / 1024);
  EXPECT_DOUBLE_EQ((*disks)[2].UsedGB, 17480.0 / 1024);
  EXPECT_DOUBLE_EQ((*disks)[2].FreeGB, 80506.0 / 1024);
  // The percentage is the printed capacity, not used over total, which would be about 6.8. df
  // leaves reserved blocks out of it: 17480 / (17480 + 80506) is 17.8, rounded up to 18.
  EXPECT_EQ((*disks)[2].UsedPercent, 18);
  EXPECT_EQ((*disks)[4].Mount, "/sys/fs/cgroup");

  auto odd = parseDF(
      "Filesystem     1048576-blocks  Used Available Capacity Mounted on\n"
      "\n"
      "/dev/sdb1               1000   250       750        0% /mnt/my  backup disk\n"
      "fuse                    2000   500      1500         - /media/usb\n"
      "none                       0     0         0         - /proc/x\n"
      "short row\n");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 3u);
  // Both blanks inside the name survive, so the mount point cannot be rebuilt by joining split
  // fields.
  EXPECT_EQ((*odd)[0].Mount, "/mnt/my  backup disk");
  EXPECT_EQ((*odd)[0].UsedPercent, 25);  // "0%" with a non-zero total: used / total
  EXPECT_EQ((*odd)[1].UsedPercent, 25);  // "-" likewise
  EXPECT_EQ((*odd)[2].UsedPercent, 0);
  EXPECT_FALSE(parseDF("Filesystem 1048576-blocks Used Available Capacity Mounted on\n"));
  // This message has eight words, as many as a row could have, so counting fields is not enough to
  // tell a row from other text.
  EXPECT_FALSE(parseDF("df: cannot read table of mounted file systems"));
}

TEST(ParseTemps, PairsValuesWithZonesByPosition) {
  // Three zones whose second temperature could not be read: the listing has
  // two values, paired with the first two type lines.
  auto t = parseTemps({"x86_pkg_temp", " acpitz ", "iwlwifi_1"}, "45000\n38500");
  // The third type line has no value to go with it and yields no entry.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Zone, "thermal_zone0");
  EXPECT_EQ(t[0].Type, "x86_pkg_temp");
  EXPECT_EQ(t[0].TempC, 45);
  EXPECT_EQ(t[1].Zone, "thermal_zone1");
  EXPECT_EQ(t[1].Type, "acpitz");
  EXPECT_EQ(t[1].TempC, 38.5);
  // A value that does not read is skipped; the zones after it keep their numbers.
  auto skipped = parseTemps({"a", "b", "c"}, "bad 20000 nan");
  ASSERT_EQ(skipped.size(), 1u);
  // "bad" still uses up position 0, so 20000 belongs to zone 1; "nan" is refused like any other
  // text that is not a number.
  EXPECT_EQ(skipped[0].Zone, "thermal_zone1");
  EXPECT_TRUE(parseTemps({"a"}, "").empty());
}

TEST(ApplyHardware, SensorsOfAPhysicalHost) {
  const char* hw =
      "temp\t/sys/class/hwmon/hwmon1/temp1\tcoretemp Package id 0\t52000\n"
      "temp\t/sys/class/hwmon/hwmon1/temp2\tcoretemp Core 0\tnan\n"
      "fan\t/sys/class/hwmon/hwmon2/fan1\tnct6775 fan1\t1250\n"
      "fan\t/sys/class/hwmon/hwmon2/fan2\tnct6775 fan2\t-1\n"
      "power\t/sys/class/hwmon/hwmon3/power1\tamdgpu PPT\t35000000\n"
      "power\t/sys/class/hwmon/hwmon3/power2\tthree parts only\n"
      "volt\t/sys/class/hwmon/hwmon3/in0\tamdgpu vddgfx\t800\n";
  // Starts with a thermal zone in place, as collectBatch fills Temps before it calls
  // applyHardware.
  Snapshot s;
  s.Temps = std::vector<TempInfo>{{"thermal_zone0", "acpitz", 40}};
  applyHardware(s, " physical\n", hw);
  EXPECT_EQ(s.MachineType, "physical");
  ASSERT_TRUE(s.Temps);
  // Only temp1 gets through: temp2 reads "nan". Among the other lines, the fan at -1, the power
  // line with three fields and the unknown kind "volt" are dropped without disturbing their
  // neighbours.
  ASSERT_EQ(s.Temps->size(), 1u);  // the sensors replace the thermal zones
  EXPECT_EQ((*s.Temps)[0].Zone, "/sys/class/hwmon/hwmon1/temp1");
  EXPECT_EQ((*s.Temps)[0].Type, "coretemp Package id 0");
  EXPECT_EQ((*s.Temps)[0].TempC, 52);
  ASSERT_EQ(s.Fans.size(), 1u);
  EXPECT_EQ(s.Fans[0].Value, 1250);
  ASSERT_EQ(s.Power.size(), 1u);
  EXPECT_EQ(s.Power[0].Name, "amdgpu PPT");
  EXPECT_EQ(s.Power[0].Value, 35);  // microwatts to watts

  // Without sensor temperatures the thermal zones stay.
  Snapshot zones;
  zones.Temps = std::vector<TempInfo>{{"thermal_zone0", "acpitz", 40}};
  applyHardware(zones, "unknown", "fan\tx\ty\t100");
  ASSERT_TRUE(zones.Temps);
  EXPECT_EQ(zones.Temps->size(), 1u);

  // A virtual machine reports none of them, whatever the sensors say.
  Snapshot vm;
  vm.Temps = std::vector<TempInfo>{{"thermal_zone0", "acpitz", 40}};
  applyHardware(vm, "virtual", hw);
  // Temps must be unset, not an empty list, although both a zone and a sensor reading were there.
  EXPECT_FALSE(vm.Temps);
  EXPECT_TRUE(vm.Fans.empty());
  EXPECT_TRUE(vm.Power.empty());
  auto j = vm.ToJson();
  EXPECT_TRUE(j["temps"].is_null());
  EXPECT_TRUE(j["fans"].is_null());
  EXPECT_TRUE(j["power"].is_null());
}

TEST(ParseSystemctlIsActive, OneEntryPerName) {
  auto s = parseSystemctlIsActive({"sshd", "docker", "nginx.service"}, "active\ninactive");
  // The result's length follows the names, not the words: two words for three names still give
  // three entries.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].Active);
  EXPECT_EQ(s[1].State, "inactive");
  EXPECT_FALSE(s[1].Active);
  EXPECT_EQ(s[2].Name, "nginx.service");
  EXPECT_EQ(s[2].State, "unknown");
  EXPECT_FALSE(s[2].Active);
}

TEST(ParseProcStatCPU, NeedsEightCounters) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CPUReading> want;
  };
  // For "cpu  10 20 30 400 50 6 7 8" idle is 400 + 50 = 450 and the total is 531; the cpu0 line
  // adds nothing. The ninth and tenth counters are guest time, which Linux already includes in
  // user and nice, so adding them would count it twice.
  const Case cases[] = {
      {"recorded, ten counters", recorded(">>STAT<<"), CPUReading{536416 + 715, 61563 + 409 + 11833 + 536416 + 715 + 354 + 150}},
      {"eight counters (2.6.11)", "cpu  10 20 30 400 50 6 7 8\ncpu0 1 1 1 1 1 1 1 1\n", CPUReading{450, 531}},
      {"seven counters (2.6.0)", "cpu  10 20 30 400 50 6 7\n", std::nullopt},
      {"per-processor lines only", "cpu0 10 20 30 400 50 6 7 8\n", std::nullopt},
      {"bad counter", "cpu  10 20 x 400 50 6 7 8\n", std::nullopt},
      {"only the first cpu line counts", "cpu  1 1 1 1 1 1 1 x\ncpu  10 20 30 400 50 6 7 8\n", std::nullopt},
      {"missing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseProcStatCPU(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    // An expected nullopt has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->idle, c.want->idle);
    EXPECT_EQ(r->total, c.want->total);
  }
}

TEST(ParseNetDev, ReceivedAndSentBytesPerInterface) {
  auto n = parseNetDev(recorded(">>NET_DEV<<"));
  ASSERT_EQ(n.size(), 4u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(n.at("eth0"), (CounterPair{267246116, 482655}));
  EXPECT_EQ(n.at("lo"), (CounterPair{279580795, 279580795}));  // removed by the sampler, not here
  // Old kernels wrote large counters right after the colon; short lines and
  // non-numbers are handled.
  auto old = parseNetDev(
      "Inter-|   Receive\n face |bytes\n  eth1:4294967296 12 0 0 0 0 0 0 77 9 0 0 0 0 0 0\n"
      "  bad: 1 2 3\n  wlan0: x 1 2 3 4 5 6 7 y 1 2 3 4 5 6 7\n");
  ASSERT_EQ(old.size(), 2u);
  // The name ends at the colon, not at a blank. The first number after it is bytes received and
  // the ninth is bytes sent; 4294967296 is 2^32 and needs the 64-bit type.
  EXPECT_EQ(old.at("eth1"), (CounterPair{4294967296ull, 77}));
  // An unreadable counter reads as 0 and the interface stays, whereas "bad", with three fields, is
  // dropped.
  EXPECT_EQ(old.at("wlan0"), (CounterPair{0, 0}));
}

TEST(ParseMainIface, DefaultRouteWithTheSmallestMetric) {
  EXPECT_EQ(parseMainIface(recorded(">>ROUTE<<")), "eth0");
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
  struct Case {
    const char* name;
    std::string routes;
    const char* want;
  };
  // A route counts when its destination is 00000000 and its flags have the gateway bit, 2: 0003
  // has it, 0001 does not. An unreadable metric counts as 0 and so beats 5.
  const Case cases[] = {
      {"smaller metric wins", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n"
                              "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\n", "eth0"},
      {"tie keeps the earlier", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
                                "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\n", "wlan0"},
      {"no gateway flag", "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", ""},
      {"not the default", "eth0\t0000A8C0\t0100000A\t0003\t0\t0\t0\t00FFFFFF\n", ""},
      {"bad metric reads 0", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\n"
                             "tun0\t00000000\t0100000A\t0003\t0\t0\tx\t00000000\n", "tun0"},
      {"no routes", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header line comes first in every case, so it must never be taken for a route.
    EXPECT_EQ(parseMainIface(header + c.routes), c.want);
  }
}

TEST(ParseDiskstats, WholePhysicalDisksOnly) {
  const char* text =
      " 259       0 nvme0n1 120933 32 9817458 21733 278349 118560 15838872 172043 0 121212 207076 0 0 0 0 1234 5678\n"
      " 259       1 nvme0n1p1 200 0 10240 20 2 0 16 0 0 40 20 0 0 0 0 0 0\n"
      "   8       0 sda 9912 3004 812118 5123 4411 6675 290048 9312 0 8100 14435\n"
      "   8       1 sda1 9800 3004 810000 5100 4411 6675 290048 9312 0 8100 14435\n"
      "   9       0 md0 500 0 4000 0 20 0 160 0 0 0 0 0 0 0 0 0 0\n"
      " 253       0 dm-0 9000 0 700000 6000 10000 0 280000 12000 0 9000 18000 0 0 0 0 0 0\n"
      " 179       0 mmcblk0 10 0 80 1 0 0 0 0 0 1 1\n"
      "   8      16 sdb 1 2 x 4 5 6 7 8 9 10 11\n"
      "   8      32 sdc 1 2 3 4 5 6\n";
  auto d = parseDiskstats(text);
  // Partitions repeat their disk's traffic, and md and dm devices sit on top of other disks, so
  // keeping them would count the same sectors twice. sdb has a non-number among its sectors and
  // sdc too few counters; unlike in parseNetDev, a bad number drops the row.
  ASSERT_EQ(d.size(), 2u);
  // Sectors read are the third counter after the name and sectors written the seventh. The sda
  // line has only eleven counters, the layout of older kernels, and must read the same way.
  EXPECT_EQ(d.at("nvme0n1"), (CounterPair{9817458, 15838872}));
  EXPECT_EQ(d.at("sda"), (CounterPair{812118, 290048}));
  auto real = parseDiskstats(recorded(">>DISKSTATS<<"));
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real.at("vda"), (CounterPair{3720850, 4459056}));
}

TEST(IsPhysicalDisk, Names) {
  struct Case {
    const char* name;
    bool want;
  };
  // A final digit usually marks a partition or a virtual device, but nvme0n1 ends in one and is a
  // whole disk, so NVMe names need a rule of their own.
  const Case cases[] = {{"sda", true},      {"vdb", true},     {"xvda", true},   {"nvme0n1", true},
                        {"nvme0n1p2", false}, {"sda1", false},   {"md0", false},   {"md127", false},
                        {"dm-0", false},    {"loop3", false},  {"sr0", false},   {"zram0", false},
                        {"ram0", false},    {"fd0", false},    {"mmcblk0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isPhysicalDisk(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace varnok::monitor
