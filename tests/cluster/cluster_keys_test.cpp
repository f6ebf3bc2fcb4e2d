// The two key layouts from one builder: on one Redis exactly the keys the store and its neighbours
// use today; on a cluster every key of a branch in the branch's slot, by our CRC16 and by the
// cluster's own CLUSTER KEYSLOT, so that one script can touch all of them.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "internal/idempotency/fingerprint.h"
#include "internal/idempotency/store.h"
#include "internal/presence/alerts.h"
#include "internal/presence/tracker.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/keys.h"
#include "tests/support/cluster.h"

namespace orvanta::redis {
namespace {

using testing::RedisCluster;

struct Branch {
  std::string restaurant, branch;
};

// Branches whose IDs test the tag: separators, braces, blanks to trim, bytes beyond ASCII.
const Branch kBranches[] = {
    {"7", "12"},      {"a:b", "c"},         {"a", "b:c"},      {" 7 ", "\t12\n"}, {"r{1}", "b"},
    {"r", "}b"},      {"r}x", "b"},         {"{r", "b"},       {"", ""},          {"Köln", "Straße 1"},
    {"7", "12\u00a0"},  // a no-break space is white space too
};

// Every key of one branch, with a job, a task and two printers of it, as the builder makes them.
std::vector<std::string> KeysOf(const BranchKeys& k) {
  const std::string job = "8c6f1a4e-1f0b-4c1e-9a7c-2d4e5f607182", task = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
  return {k.Printer("p1"),  k.Printer("p:2"),      k.PrintersSet(),   k.Job(job),          k.JobTasks(job),
          k.Task(task),     k.Stream("p1"),        k.Stream("p:2"),   k.PrinterStreams(),  k.DLQ(),
          k.SourceMarker(42), k.IngestClaims(),    k.UnsettledJobs(), k.RowOutcomes(),     k.Deadlines(),
          k.Scheduled(),    k.Backups(),           k.Presence(),      k.Alerts(),          k.Outbox(),
          k.IdempotencyRecord(idempotency::HexSHA256("req-1")),       k.WakeChannel(0),
          k.BackupOffline(), k.JobPrefix(), k.JobTasksPrefix(),   k.TaskPrefix(),     k.StreamPrefix(),
          k.DispatchBranches(), k.IngestClaimKeys(), k.OutboxStreams()};
}

TEST(KeyLayout, OneRedisKeepsTheKeysOfToday) {
  for (const Branch& b : {Branch{"7", "12"}, Branch{" a:b ", "c"}}) {
    const BranchKeys k(KeyLayout::kSingle, b.restaurant, b.branch);
    const std::string r = b.restaurant, br = b.branch;
    EXPECT_EQ(k.Tag(), "");
    EXPECT_EQ(k.Printer("p1"), printerKey(r, br, "p1"));
    EXPECT_EQ(k.PrintersSet(), printersSetKey(r, br));
    EXPECT_EQ(k.Job("j"), jobKey("j"));
    EXPECT_EQ(k.JobTasks("j"), jobTasksSetKey("j"));
    EXPECT_EQ(k.Task("t"), taskKey("t"));
    EXPECT_EQ(k.Stream("p1"), streamKey(r, br, "p1"));
    EXPECT_EQ(k.PrinterStreams(), printerStreamsSetKey(r, br));
    EXPECT_EQ(k.DLQ(), dlqStreamKey(r, br));
    EXPECT_EQ(k.SourceMarker(-3), sourcePrintJobMarkerKey(-3));
    EXPECT_EQ(k.IngestClaims(), ingestClaimsKey(r, br));
    EXPECT_EQ(k.UnsettledJobs(), unsettledJobsKey());
    EXPECT_EQ(k.RowOutcomes(), rowOutcomesKey());
    EXPECT_EQ(k.Deadlines(), deadlinesKey());
    EXPECT_EQ(k.Scheduled(), scheduledKey());
    EXPECT_EQ(k.Backups(), backupPrintersKey());
    EXPECT_EQ(k.Presence(), presence::PresenceKey(r, br));
    EXPECT_EQ(k.Alerts(), presence::AlertsKey(r, br));
    EXPECT_EQ(k.Outbox(), presence::OutboxKey(r, br));
    EXPECT_EQ(k.IdempotencyRecord(idempotency::HexSHA256("req-1")), idempotency::RecordKey(r, br, "req-1"));
    EXPECT_EQ(k.WakeChannel(3), "pj:wake:3");
    EXPECT_EQ(k.DispatchBranches(), dispatchBranchesKey());
    EXPECT_EQ(k.IngestClaimKeys(), ingestClaimKeysKey());
    EXPECT_EQ(k.OutboxStreams(), presence::OutboxStreamsKey());
    EXPECT_EQ(k.BackupOffline(), "pj:backup:offline:" + r + ":" + br);
    EXPECT_EQ(DispatchScriptKeys(k), dispatchScriptKeys(r, br));
  }
  // Prefixes: what a script appends an ID to makes the key the builder makes.
  for (KeyLayout layout : {KeyLayout::kSingle, KeyLayout::kCluster}) {
    const BranchKeys k(layout, "7", "12");
    EXPECT_EQ(k.JobPrefix() + "j", k.Job("j"));
    EXPECT_EQ(k.JobTasksPrefix() + "j", k.JobTasks("j"));
    EXPECT_EQ(k.TaskPrefix() + "t", k.Task("t"));
    EXPECT_EQ(k.StreamPrefix() + "p:1", k.Stream("p:1"));
  }
  // IDs go in unchanged: restaurant a:b with branch c meets restaurant a with branch b:c.
  EXPECT_EQ(BranchKeys(KeyLayout::kSingle, "a:b", "c").PrintersSet(),
            BranchKeys(KeyLayout::kSingle, "a", "b:c").PrintersSet());
}

TEST(KeyLayout, ClusterKeysOfABranchCarryItsTag) {
  const BranchKeys k(KeyLayout::kCluster, " 7 ", "12\t");
  EXPECT_EQ(k.Tag(), "{7:12}");
  EXPECT_EQ(k.Job("j"), "pj:{7:12}:job:j");
  EXPECT_EQ(k.Stream("p1"), "pj:{7:12}:stream:p1");
  EXPECT_EQ(k.DLQ(), "pj:{7:12}:dlq");
  EXPECT_EQ(k.SourceMarker(42), "pj:{7:12}:source:print_job:42");
  EXPECT_EQ(k.WakeChannel(0), "pj:{7:12}:wake");
  // Every key is a different key, and two branches never share one.
  for (const Branch& b : kBranches) {
    const auto keys = KeysOf(BranchKeys(KeyLayout::kCluster, b.restaurant, b.branch));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << b.restaurant;
  }
  const auto one = KeysOf(BranchKeys(KeyLayout::kCluster, "7", "12"));
  const auto two = KeysOf(BranchKeys(KeyLayout::kCluster, "7", "13"));
  for (const auto& key : one) EXPECT_EQ(std::count(two.begin(), two.end(), key), 0) << key;
}

TEST(KeyLayout, EveryKeyOfABranchLiesInItsSlot) {
  for (const Branch& b : kBranches) {
    const BranchKeys k(KeyLayout::kCluster, b.restaurant, b.branch);
    if (!CheckClusterBranch(b.restaurant, b.branch)) continue;
    const int slot = cluster::KeySlot(KeysOf(k).front());
    for (const std::string& key : KeysOf(k)) EXPECT_EQ(cluster::KeySlot(key), slot) << key;
  }
}

TEST(KeyLayout, ARestaurantIDThatOpensWithAClosingBraceIsRefused) {
  // Its tag would be empty and each key hashed whole, scattering the branch over slots.
  const BranchKeys k(KeyLayout::kCluster, "}x", "b");
  EXPECT_NE(cluster::KeySlot(k.Job("j")), cluster::KeySlot(k.Task("t")));
  auto checked = CheckClusterBranch(" }x", "b");
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().Message().find("}"), std::string::npos);
  for (const Branch& b : kBranches) EXPECT_TRUE(CheckClusterBranch(b.restaurant, b.branch).has_value()) << b.restaurant;
}

TEST(KeyLayout, GlobalKeysAreFewAndNamed) {
  EXPECT_EQ(GlobalKeys::JobBranch("j-1"), "pj:jobbranch:j-1");
  EXPECT_EQ(GlobalKeys::Branches(), "pj:branches");
  EXPECT_EQ(GlobalKeys::AlertRound(), "pj:alerts:round");
  EXPECT_EQ(GlobalKeys::AlertCount(), "pj:alerts:count");
  EXPECT_EQ(BranchMember("7", "12"), "7\t12");
}

// ---------------------------------------------------------------------------------------------
// Against the cluster

class ClusterKeyLayout : public ::testing::Test {
 protected:
  void SetUp() override { RedisCluster::Shared().Reset(); }
};

TEST_F(ClusterKeyLayout, OurSlotsAreTheClustersSlots) {
  auto& c = RedisCluster::Shared();
  std::vector<std::string> keys = {"foo", "{user1000}.following", "foo{}{bar}", "foo{{bar}}zap", "", "{"};
  for (const Branch& b : kBranches) {
    for (auto& key : KeysOf(BranchKeys(KeyLayout::kCluster, b.restaurant, b.branch))) keys.push_back(key);
    for (auto& key : KeysOf(BranchKeys(KeyLayout::kSingle, b.restaurant, b.branch))) keys.push_back(key);
  }
  for (const std::string& key : keys) EXPECT_EQ(c.KeySlot(key), cluster::KeySlot(key)) << key;
}

TEST_F(ClusterKeyLayout, OneScriptTouchesEveryKeyOfABranch) {
  auto& c = RedisCluster::Shared();
  // Writes a string to every key it is given and announces it on the branch's wake channel, as the
  // store's scripts announce new stream entries, on the primary that owns their slot.
  const std::string script =
      "for i, k in ipairs(KEYS) do redis.call('SET', k, ARGV[1]) end "
      "redis.call('SPUBLISH', ARGV[2], 'added') return #KEYS";
  for (const Branch& b : {Branch{"7", "12"}, Branch{"a:b", "c{d}"}, Branch{"Köln", "Straße 1"}}) {
    const BranchKeys k(KeyLayout::kCluster, b.restaurant, b.branch);
    const auto keys = KeysOf(k);
    std::vector<std::string> eval = {"EVAL", script, std::to_string(keys.size())};
    eval.insert(eval.end(), keys.begin(), keys.end());
    eval.push_back("v");
    eval.push_back(k.WakeChannel(0));
    EXPECT_EQ(c.CommandForKey(keys.front(), eval), std::to_string(keys.size())) << b.restaurant;
  }
  // A script that appends an ID to a prefix it was given reaches a key of the same slot.
  const BranchKeys k(KeyLayout::kCluster, "7", "12");
  EXPECT_EQ(c.CommandForKey(k.TaskPrefix(), {"EVAL", "return redis.call('SET', KEYS[1] .. ARGV[1], 'x')", "1",
                                             k.TaskPrefix(), "t-1"}),
            "OK");
  EXPECT_EQ(c.CommandForKey(k.Task("t-1"), {"GET", k.Task("t-1")}), "x");
  c.CommandForKey(k.Task("t-1"), {"DEL", k.Task("t-1")});

  // Scanned back from every primary: each key where its tag's slot lives, as CLUSTER KEYSLOT says.
  std::size_t found = 0;
  for (std::uint16_t primary : c.Primaries()) {
    for (const std::string& key : c.Keys(primary)) {
      const int slot = c.KeySlot(key);
      EXPECT_EQ(slot, cluster::Crc16(cluster::HashTag(key)) % cluster::kSlotCount) << key;
      EXPECT_EQ(c.PrimaryOf(slot), primary) << key;
      ++found;
    }
  }
  EXPECT_EQ(found, 3 * KeysOf(BranchKeys(KeyLayout::kCluster, "7", "12")).size());

  // The single layout's keys of one job lie in different slots: a cluster refuses them together.
  const BranchKeys single(KeyLayout::kSingle, "7", "12");
  std::vector<std::string> eval = {"EVAL", script, "2", single.Job("j"), single.Stream("p1"), "v", "pj:wake:0"};
  try {
    c.CommandForKey(single.Job("j"), eval);
    ADD_FAILURE() << "the single layout's job and stream were run together";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string_view(e.what()).find("CROSSSLOT"), std::string_view::npos) << e.what();
  }
}

}  // namespace
}  // namespace orvanta::redis
