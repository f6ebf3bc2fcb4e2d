// The cluster harness puts the cluster back together between tests, even after a test that left a
// slot half-way through its move.

#include <gtest/gtest.h>

#include "tests/support/cluster.h"

namespace orvanta::testing {
namespace {

TEST(ClusterHarness, ResetClosesASlotMoveLeftOpen) {
  auto& c = RedisCluster::Shared();
  c.Reset();
  const std::string tag = "{harness}";
  const int slot = c.KeySlot(tag);
  for (int i = 0; i < 4; ++i) c.CommandForKey(tag, {"SET", tag + std::to_string(i), "v"});
  std::uint16_t to = 0;
  for (std::uint16_t p : c.Primaries()) {
    if (p != c.PrimaryOf(slot)) to = p;
  }
  const auto move = c.BeginSlotMove(slot, to);
  ASSERT_EQ(c.MoveKeys(move, 1), 1u);  // one key on each side: the slot is split

  c.Reset();
  EXPECT_EQ(c.PrimaryOf(slot), move.From);
  for (std::uint16_t p : {move.From, move.To}) {
    EXPECT_EQ(c.Command(p, {"CLUSTER", "NODES"}).find('['), std::string::npos) << p;  // no slot in motion
    EXPECT_TRUE(c.Keys(p).empty()) << p;
  }
  c.CommandForKey(tag, {"SET", tag, "after"});  // the slot serves again
  EXPECT_EQ(c.Command(move.From, {"GET", tag}), "after");
}

}  // namespace
}  // namespace orvanta::testing
