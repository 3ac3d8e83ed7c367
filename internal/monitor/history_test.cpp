/*
 * Checks the history without a server or a real collector: points are made by hand, stored and
 * read back, and a filled-in snapshot is converted and compared as JSON. The cases cover eviction,
 * separate keys and the choice of network rates.
 */
#include "internal/monitor/history.h"

#include <gtest/gtest.h>

namespace varnok::monitor {
namespace {

TEST(HistoryStore, KeepsTheNewestPointsPerKey) {
  HistoryStore store(240);
  for (int i = 1; i <= 241; ++i) store.Append("server:1", HistorySample{.T = double(i)});
  store.Append("guest:abc", HistorySample{.T = 7});
  auto series = store.Series("server:1");
  ASSERT_EQ(series.size(), 240u);
  EXPECT_EQ(series.front().T, 2);  // the first point left when the 241st came
  EXPECT_EQ(series.back().T, 241);
  EXPECT_EQ(store.Series("guest:abc").size(), 1u);
  EXPECT_TRUE(store.Series("server:2").empty());
  EXPECT_EQ(store.Keys(), 2u);
  store.Drop("guest:abc");
  EXPECT_TRUE(store.Series("guest:abc").empty());
  EXPECT_EQ(store.Keys(), 1u);
}

TEST(SampleFromSnapshot, MainInterfaceElseTheSum) {
  Snapshot s;
  s.CPUPercent = 12.5;
  s.Memory.UsedPercent = 40;
  s.Swap.UsedPercent = 1;
  s.Load1 = 0.7;
  // The fourth field marks eth1 as the main interface, though it comes second, so its rates must
  // be picked over eth0's.
  s.Nets = {{"eth0", 100, 10}, {"eth1", 1000, 20, true}};
  s.Disks = {{"/", "/dev/vda", 10, 5, 5, 50}};
  s.DiskIO = {{"vda", 512, 1024}};
  s.Temps = std::vector<TempInfo>{{"thermal_zone0", "acpitz", 41}};
  auto h = sampleFromSnapshot(s, 1700000000);
  // Comparing the whole text also pins the key names and their order.
  EXPECT_EQ(base::EncodeJSONCompact(h.ToJson()),
            "{\"t\":1700000000,\"cpu_percent\":12.5,\"mem_percent\":40,\"swap_percent\":1,\"load1\":0.7,"
            "\"rx_bps\":1000,\"tx_bps\":20,\"disks\":[{\"mount\":\"/\",\"used_percent\":50}],"
            "\"disk_io\":[{\"device\":\"vda\",\"rbps\":512,\"wbps\":1024}],"
            "\"temps\":[{\"zone\":\"thermal_zone0\",\"type\":\"acpitz\",\"temp_c\":41}]}");
  // With no interface marked, the rates add up: 100 + 1000 = 1100 received and 10 + 20 = 30 sent.
  s.Nets[1].Main = false;
  auto sum = sampleFromSnapshot(s, 1);
  EXPECT_EQ(sum.RxBps, 1100);
  EXPECT_EQ(sum.TxBps, 30);
  // A failed collection is a point of zeros with null lists.
  auto zero = sampleFromSnapshot(Snapshot{.Error = "x"}, 5).ToJson();
  EXPECT_EQ(zero["rx_bps"], 0);
  EXPECT_TRUE(zero["disks"].is_null());
  EXPECT_TRUE(zero["temps"].is_null());
}

}  // namespace
}  // namespace varnok::monitor
