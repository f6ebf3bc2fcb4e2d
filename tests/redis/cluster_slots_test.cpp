// The cluster client's decisions without a cluster: which slot a key lies in, what the slot map says
// after CLUSTER SHARDS and MOVED, and where one command goes after each answer it gets.

#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/errors.h"
#include "tests/redis/replies.h"

namespace orvanta::redis::cluster {
namespace {

using namespace std::chrono_literals;
using platform::Error;

// Slot numbers are built on this checksum, so a wrong value here would send keys to the wrong
// node. Empty input gives 0, the value this CRC starts from.
TEST(ClusterSlots, Crc16IsXmodem) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the check value of CRC-16/XMODEM
  EXPECT_EQ(Crc16(""), 0);
  EXPECT_EQ(Crc16(std::string_view("\0\xff", 2)), Crc16(std::string("\0\xff", 2)));  // binary safe
  // A checksum that stopped at the zero byte would see just "a" in both and give the same value.
  // The explicit length 3 keeps the literal from being cut there.
  EXPECT_NE(Crc16(std::string_view("a\0b", 3)), Crc16("a"));
}

// The tag is the part of a key that is hashed, and keys with equal tags share a slot. When no
// non-empty pair of braces is found, the tag is the whole key. In "foo{{bar}}zap" the first "{" is
// at index 3 and the next "}" at index 8, so the tag is indexes 4 to 7, "{bar".
TEST(ClusterSlots, HashTagIsBetweenTheFirstOpeningBraceAndTheNextClosingOne) {
  struct Case {
    std::string_view key;
    std::string_view tag;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"{user1000}.following", "user1000"},
      {"pj:{7:12}:job:abc", "7:12"},
      {"foo{}{bar}", "foo{}{bar}"},        // the first pair is empty: the whole key
      {"foo{{bar}}zap", "{bar"},           // from the first "{" to the next "}"
      {"foo{bar}{zap}", "bar"},            // only the first pair counts
      {"{}", "{}"},
      {"{", "{"},
      {"}{a}", "a"},                       // a "}" before the first "{" does not count
      {"no closing {brace", "no closing {brace"},
      {"{a}b}", "a"},
      {"x{ }y", " "},                      // a blank is something
  };
  for (const Case& c : cases) EXPECT_EQ(HashTag(c.key), c.tag) << c.key;
}

// A slot is the CRC-16 of the key's tag modulo 16384, so these values cover HashTag and Crc16
// working together.
TEST(ClusterSlots, KeySlotsOfKnownKeys) {
  // Slots as CLUSTER KEYSLOT gives them.
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("bar"), 5061);
  // The checksum of this key is 0x31C3, which is 12739. That is below 16384, so the modulo leaves
  // it unchanged.
  EXPECT_EQ(KeySlot("123456789"), 12739);
  // Two keys with the tag "user1000" must meet in one slot, or a script could not take both. The
  // next line shows that the slot is that of the bare tag.
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  // The empty first pair makes the whole key count. Hashing "bar" from the second pair would
  // disagree with the server.
  EXPECT_EQ(KeySlot("foo{}{bar}"), Crc16("foo{}{bar}") % 16384);
}

// The arguments are laid out as they follow the script in EVAL: the number of keys, the keys, then
// the other arguments. The result is an error, a slot, or success without a slot.
TEST(ClusterSlots, ScriptSlotFromItsKeys) {
  const std::string a = "pj:{1:2}:job:x", b = "pj:{1:2}:task:y", other = "pj:{1:3}:job:x";
  auto one = ScriptSlot({"2", a, b, "arg"});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, KeySlot("1:2"));

  // A script without keys is valid but bound to no slot. It succeeds with nullopt, so callers must
  // tell this apart from both a slot and an error.
  auto none = ScriptSlot({"0", "arg"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  // The tags "1:2" and "1:3" hash to different slots. The error must be kCrossSlot and not
  // kUnavailable, since the keys are at fault and waiting would not help.
  auto cross = ScriptSlot({"2", a, other});
  ASSERT_FALSE(cross.has_value());
  EXPECT_TRUE(cross.error().Is(kCrossSlot)) << cross.error().Message();
  EXPECT_FALSE(cross.error().Is(kUnavailable));

  // An argument that differs is no key: only numkeys arguments count.
  EXPECT_TRUE(ScriptSlot({"1", a, other}).has_value());
  // The four bad forms are no arguments, a count of 3 with two keys following, a count that is no
  // number, and a negative count. The count has to be checked against the arguments present before
  // keys are read.
  for (const Command& bad : {Command{}, Command{"3", a, b}, Command{"x", a}, Command{"-1", a}}) {
    auto r = ScriptSlot(bad);
    EXPECT_FALSE(r.has_value()) << (bad.empty() ? "(no arguments)" : bad[0]);
  }
}

// ParseRedirect sorts an error text by its first word and, for MOVED and ASK, reads slot and
// target. A redirect that is malformed or out of range becomes kNone, with no partly filled slot
// or target left behind.
TEST(ClusterSlots, RedirectsRead) {
  const Node asked{"10.0.0.9", 7000};
  using K = enum Redirect::Kind;
  struct Case {
    std::string_view text;
    K kind;
    // -1 where the answer names no slot. Slots 0 and 16383 are accepted below, while -1 and 16384
    // are refused.
    int slot;
    Node target;
  };
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", K::kMoved, 3999, {"127.0.0.1", 6381}},
      {"ASK 16383 10.0.0.2:7002", K::kAsk, 16383, {"10.0.0.2", 7002}},
      {"MOVED 0 :6380", K::kMoved, 0, {"10.0.0.9", 6380}},  // endpoint unknown: the node asked
      {"MOVED 12 ?:6380", K::kMoved, 12, {"10.0.0.9", 6380}},
      {"MOVED 7 ::1:7001", K::kMoved, 7, {"::1", 7001}},  // IPv6: the port follows the last colon
      {"MOVED 7 [::1]:7001", K::kMoved, 7, {"::1", 7001}},
      {"MOVED 8 redis-2.internal:6379", K::kMoved, 8, {"redis-2.internal", 6379}},
      {"TRYAGAIN Multiple keys request during rehashing of slot", K::kTryAgain, -1, {}},
      {"CLUSTERDOWN The cluster is down", K::kClusterDown, -1, {}},
      {"CLUSTERDOWN Hash slot not served", K::kClusterDown, -1, {}},
      {"CROSSSLOT Keys in request don't hash to the same slot", K::kCrossSlot, -1, {}},
      // Not redirects: other errors, and redirects that do not parse.
      {"WRONGTYPE Operation against a key holding the wrong kind of value", K::kNone, -1, {}},
      {"ERR MOVED is not a command", K::kNone, -1, {}},
      {"MOVED 16384 127.0.0.1:6381", K::kNone, -1, {}},
      {"MOVED -1 127.0.0.1:6381", K::kNone, -1, {}},
      {"MOVED 12 127.0.0.1", K::kNone, -1, {}},
      {"MOVED 12 127.0.0.1:0", K::kNone, -1, {}},
      {"MOVED 12 127.0.0.1:70000", K::kNone, -1, {}},
      {"MOVED 12", K::kNone, -1, {}},
      {"MOVEDX 12 h:1", K::kNone, -1, {}},
      {"", K::kNone, -1, {}},
  };
  for (const Case& c : cases) {
    Redirect r = ParseRedirect(c.text, asked);
    EXPECT_EQ(r.Kind, c.kind) << c.text;
    EXPECT_EQ(r.Slot, c.slot) << c.text;
    EXPECT_EQ(r.Target, c.target) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// The slot map

using replies::Arr;
using replies::Int;
using replies::Str;

Reply NodeEntry(std::string id, std::string endpoint, std::int64_t port, std::string role, std::string health) {
  return Arr({Str("id"), Str(std::move(id)), Str("port"), Int(port), Str("ip"), Str("127.0.0.1"),
               Str("endpoint"), Str(std::move(endpoint)), Str("role"), Str(std::move(role)),
               Str("replication-offset"), Int(14), Str("health"), Str(std::move(health))});
}

// The ranges are a flat list of first and last slots, both inclusive: {10923, 12000, 12001, 16383}
// means two ranges. Nothing is checked here, so the tests can also build odd, backward or
// oversized ranges.
Reply ShardEntry(std::vector<std::int64_t> ranges, std::vector<Reply> nodes) {
  std::vector<Reply> slots;
  for (auto s : ranges) slots.push_back(Int(s));
  return Arr({Str("slots"), Arr(std::move(slots)), Str("nodes"), Arr(std::move(nodes))});
}

// Three shards after a failover, as Redis 7 answers: the old primary of the middle shard, dead, is a
// shard of its own without slots; its replica serves them now.
Reply ShardsAfterFailover() {
  // The shards are deliberately out of slot order, and n5, a replica, comes before its primary n3.
  // The parser therefore has to go by role and range, not by position.
  return Arr({
      ShardEntry({5461, 10922}, {NodeEntry("n4", "127.0.0.1", 7004, "master", "online")}),
      ShardEntry({0, 5460}, {NodeEntry("n1", "127.0.0.1", 7001, "master", "online"),
                             NodeEntry("n6", "127.0.0.1", 7006, "replica", "online")}),
      ShardEntry({}, {NodeEntry("n2", "127.0.0.1", 7002, "master", "fail")}),
      ShardEntry({10923, 12000, 12001, 16383}, {NodeEntry("n5", "?", 7005, "replica", "online"),
                                                NodeEntry("n3", "127.0.0.1", 7003, "master", "online")}),
  });
}

TEST(ClusterSlotMap, FromShards) {
  auto map = SlotMap::FromShards(ShardsAfterFailover(), Node{"127.0.0.1", 7001});
  ASSERT_TRUE(map.has_value()) << map.error().Message();
  const Node n1{"127.0.0.1", 7001}, n3{"127.0.0.1", 7003}, n4{"127.0.0.1", 7004};
  // Both ends of each range are looked up, where an off-by-one error would show. Slots 12000 and
  // 12001 are the seam between the two ranges of n3's shard.
  const std::pair<int, Node> owners[] = {{0, n1}, {5460, n1}, {5461, n4}, {10922, n4},
                                         {10923, n3}, {12000, n3}, {12001, n3}, {16383, n3}};
  for (const auto& [slot, node] : owners) {
    // This must be an ASSERT, because the next line dereferences the pointer and a slot without an
    // owner gives null.
    ASSERT_NE(map->Owner(slot), nullptr) << slot;
    EXPECT_EQ(*map->Owner(slot), node) << slot;
  }
  // The ranges hold 5461, 5462 and 5461 slots, together 16384, so no slot is without an owner.
  EXPECT_TRUE(map->Complete());
  // Primaries come in the order of the reply, not of their slots: n4 is first though it starts at
  // slot 5461.
  EXPECT_EQ(map->Primaries(), (std::vector<Node>{n4, n1, n3}));
  ASSERT_EQ(map->Shards().size(), 3u);  // the failed primary without slots is left out
  EXPECT_EQ(map->Shards()[1].Replicas, (std::vector<Node>{{"127.0.0.1", 7006}}));
  EXPECT_EQ(map->Shards()[2].Replicas, (std::vector<Node>{{"127.0.0.1", 7005}}));  // "?": the host asked
  // The primary's ID is kept with the shard, and it is n3 although n5 is listed first.
  EXPECT_EQ(map->Shards()[2].PrimaryID, "n3");
  // Numbers just outside 0 to 16383 give null instead of reading past the table.
  EXPECT_EQ(map->Owner(-1), nullptr);
  EXPECT_EQ(map->Owner(16384), nullptr);
}

// A map may cover only part of the slots: here 0 to 99 are served and 100 is the first without an
// owner. Such a map is still usable, and Complete tells the difference.
TEST(ClusterSlotMap, MovedCorrectsOneSlotAndUncoveredSlotsHaveNoOwner) {
  Reply partial = Arr({ShardEntry({0, 99}, {NodeEntry("a", "10.0.0.1", 7000, "master", "online")})});
  auto map = SlotMap::FromShards(partial, Node{"10.0.0.1", 7000});
  ASSERT_TRUE(map.has_value());
  EXPECT_FALSE(map->Complete());
  EXPECT_EQ(map->Owner(100), nullptr);

  // The new owner was not in the shards reply, so Assign has to accept a node the map has not
  // seen. Slot 49, checked below, must keep its old owner.
  map->Assign(50, Node{"10.0.0.2", 7000});
  EXPECT_EQ(*map->Owner(50), (Node{"10.0.0.2", 7000}));
  EXPECT_EQ(*map->Owner(49), (Node{"10.0.0.1", 7000}));
  EXPECT_EQ(map->Primaries().size(), 2u);
  // Moves the remaining slots one by one, as a series of MOVED answers would. Slot 50 is assigned
  // to the same node again, which must change nothing.
  for (int s = 0; s < 100; ++s) map->Assign(s, Node{"10.0.0.2", 7000});
  EXPECT_EQ(map->Primaries(), (std::vector<Node>{{"10.0.0.2", 7000}}));  // the old one serves nothing now
}

// A malformed reply must give an error and not a partly built map, which would route commands by
// wrong owners. The first field of a row names the flaw and is printed if the reply is accepted.
TEST(ClusterSlotMap, RepliesOfAnotherShapeAreRefused) {
  const Node asked{"127.0.0.1", 7000};
  const std::pair<const char*, Reply> cases[] = {
      {"not a list", Str("OK")},
      {"a shard that is no list", Arr({Int(1)})},
      {"no nodes", Arr({Arr({Str("slots"), Arr({Int(0), Int(1)})})})},
      {"odd slot list", Arr({ShardEntry({0}, {NodeEntry("a", "h", 1, "master", "online")})})},
      {"range beyond the slots", Arr({ShardEntry({0, 16384}, {NodeEntry("a", "h", 1, "master", "online")})})},
      {"range backwards", Arr({ShardEntry({9, 3}, {NodeEntry("a", "h", 1, "master", "online")})})},
      {"node without a port", Arr({ShardEntry({0, 1}, {Arr({Str("id"), Str("a"), Str("role"), Str("master")})})})},
      {"port beyond 65535", Arr({ShardEntry({0, 1}, {NodeEntry("a", "h", 70000, "master", "online")})})},
  };
  for (const auto& [name, reply] : cases) EXPECT_FALSE(SlotMap::FromShards(reply, asked).has_value()) << name;
  EXPECT_TRUE(SlotMap::FromShards(Arr({}), asked).has_value());  // a cluster of no shards is a shape
}

// ---------------------------------------------------------------------------------------------
// One command's road

Error Server(std::string text) { return Error::WithCause(std::move(text), Error(kServerError)); }

// Route decides and sends nothing itself: Next takes the outcome of one attempt and the node it
// went to, and returns the next step. That lets whole exchanges be played here as tables, without
// sockets or real pauses.
TEST(ClusterRoute, StepsFromEachAnswer) {
  using A = enum Route::Step::Action;
  const Node owner{"10.0.0.1", 7000}, other{"10.0.0.2", 7000};
  // What one step must hold. The defaults stand for "nothing special", so a row spells out its
  // fields up to the last one that differs.
  struct Expect {
    A action;
    // nullopt on a send names no node, which leaves the choice to the slot's owner in the map.
    // That matters after a refresh, when the owner may have changed.
    std::optional<Node> to = std::nullopt;
    bool asking = false;
    std::chrono::milliseconds pause{0};
    bool refresh = false;
    // Set for MOVED but not for ASK: MOVED says the slot has a new owner, while ASK sends just
    // this command elsewhere during a migration.
    bool moved = false;
    const platform::ErrorKind* kind = nullptr;  // kFail: a kind the error must have
    std::string_view message = {};              // kFail: the message, when it matters
  };
  struct Attempt {
    std::optional<Error> outcome;  // nullopt: a reply came
    // The node that gave this answer. It supplies the host when a MOVED carries only a port.
    Node sentTo;
    Expect next;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
  };
  const Error moved = Server("MOVED 866 10.0.0.2:7000");
  const Error ask = Server("ASK 866 10.0.0.2:7000");
  const Error tryAgain = Server("TRYAGAIN Multiple keys request during rehashing of slot");
  const Error down = Server("CLUSTERDOWN The cluster is down");
  // The pause doubles from 20ms and is capped: 20, 40, then 50 instead of 80, and 50 again. With
  // four retries the fifth TRYAGAIN or CLUSTERDOWN fails.
  const RoutePolicy policy{.MaxRedirects = 3, .MaxRetries = 4, .FirstPause = 20ms, .MaxPause = 50ms};

  // MOVED and ASK draw on one redirect budget. In the loop row two MOVED and one ASK use up the
  // three redirects, so the fourth redirect fails as kUnavailable. That failing step still asks
  // for a map refresh.
  const Case cases[] = {
      {"a reply ends it", {{std::nullopt, owner, {A::kDone}}}},
      {"MOVED: the map learns the slot and is refreshed; the named node gets it at once",
       {{moved, owner, {A::kSend, other, false, 0ms, true, true}}, {std::nullopt, other, {A::kDone}}}},
      {"ASK: ASKING on the named node, the map left as it is",
       {{ask, owner, {A::kSend, other, true}}, {std::nullopt, other, {A::kDone}}}},
      {"ASK then MOVED: the slot's move ended meanwhile",
       {{ask, owner, {A::kSend, other, true}}, {moved, other, {A::kSend, other, false, 0ms, true, true}},
        {std::nullopt, other, {A::kDone}}}},
      {"ASK answered TRYAGAIN: a pause, then from the owner again",
       {{ask, owner, {A::kSend, other, true}}, {tryAgain, other, {A::kSend, std::nullopt, false, 20ms}},
        {std::nullopt, owner, {A::kDone}}}},
      {"TRYAGAIN: pauses grow to their bound, then the store is unavailable",
       {{tryAgain, owner, {A::kSend, std::nullopt, false, 20ms}},
        {tryAgain, owner, {A::kSend, std::nullopt, false, 40ms}},
        {tryAgain, owner, {A::kSend, std::nullopt, false, 50ms}},
        {tryAgain, owner, {A::kSend, std::nullopt, false, 50ms}},
        {tryAgain, owner, {A::kFail, std::nullopt, false, 0ms, false, false, &kUnavailable, tryAgain.Message()}}}},
      {"CLUSTERDOWN: the map is refreshed before each retry; then unavailable",
       {{down, owner, {A::kSend, std::nullopt, false, 20ms, true}},
        {down, owner, {A::kSend, std::nullopt, false, 40ms, true}},
        {down, owner, {A::kSend, std::nullopt, false, 50ms, true}},
        {down, owner, {A::kSend, std::nullopt, false, 50ms, true}},
        {down, owner, {A::kFail, std::nullopt, false, 0ms, true, false, &kUnavailable, down.Message()}}}},
      {"CLUSTERDOWN once, then a reply", {{down, owner, {A::kSend, std::nullopt, false, 20ms, true}},
                                          {std::nullopt, owner, {A::kDone}}}},
      {"a redirect loop ends after the bound",
       {{moved, owner, {A::kSend, other, false, 0ms, true, true}},
        {Server("MOVED 866 10.0.0.1:7000"), other, {A::kSend, owner, false, 0ms, true, true}},
        {ask, owner, {A::kSend, other, true}},
        {moved, other, {A::kFail, std::nullopt, false, 0ms, true, false, &kUnavailable}}}},
      {"CROSSSLOT is the caller's fault: no retry",
       {{Server("CROSSSLOT Keys in request don't hash to the same slot"), owner,
         {A::kFail, std::nullopt, false, 0ms, false, false, &kCrossSlot,
          "CROSSSLOT Keys in request don't hash to the same slot"}}}},
      {"another error reply is passed up unchanged",
       {{Server("WRONGTYPE Operation against a key holding the wrong kind of value"), owner,
         {A::kFail, std::nullopt, false, 0ms, false, false, &kServerError,
          "WRONGTYPE Operation against a key holding the wrong kind of value"}}}},
      {"no answer: the map may be stale, the command is not sent again",
       {{Error::WithCause("connection refused", Error(kUnavailable)), owner,
         {A::kFail, std::nullopt, false, 0ms, true, false, &kUnavailable, "connection refused"}}}},
      {"the caller's deadline: passed up, the map trusted",
       {{Error(platform::kDeadlineExceeded), owner,
         {A::kFail, std::nullopt, false, 0ms, false, false, &platform::kDeadlineExceeded}}}},
      {"no primary serves the slot: like CLUSTERDOWN",
       {{SlotNotServed(866), owner, {A::kSend, std::nullopt, false, 20ms, true}}, {std::nullopt, owner, {A::kDone}}}},
      {"a MOVED naming only a port: the host that answered",
       {{Server("MOVED 866 :7009"), other, {A::kSend, Node{"10.0.0.2", 7009}, false, 0ms, true, true}}}},
  };
  for (const Case& c : cases) {
    // A Route counts retries and redirects across its attempts, so each case needs a fresh one.
    Route route(866, policy);
    // The first send names no node, because before any answer the map alone says where the slot
    // lies.
    const Route::Step first = route.Start();
    EXPECT_EQ(first.Action, A::kSend) << c.name;
    EXPECT_EQ(first.To, std::nullopt) << c.name;
    // The answers must be fed in order on the same Route, since pauses and budgets depend on what
    // came before.
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      // A null pointer stands for a reply that arrived; otherwise the error is passed by address
      // and stays owned by the case.
      const Route::Step s = route.Next(a.outcome ? &*a.outcome : nullptr, a.sentTo);
      const std::string where = std::string(c.name) + ", answer " + std::to_string(i + 1);
      EXPECT_EQ(s.Action, a.next.action) << where;
      // Checked for every action, because a failing step can ask for a refresh too, as after a
      // refused connection.
      EXPECT_EQ(s.RefreshMap, a.next.refresh) << where;
      // Target, ASKING, pause and the moved flag have a meaning only when the command is sent
      // again.
      if (s.Action == A::kSend) {
        EXPECT_EQ(s.To, a.next.to) << where;
        EXPECT_EQ(s.Asking, a.next.asking) << where;
        EXPECT_EQ(s.Pause, a.next.pause) << where;
        EXPECT_EQ(s.Moved, a.next.moved) << where;
      }
      if (s.Action == A::kFail) {
        if (a.next.kind != nullptr) {
          EXPECT_TRUE(s.Error.Is(*a.next.kind)) << where << ": " << s.Error.Message();
        }
        // An empty expected message means the text is not compared, as in the redirect loop and
        // deadline rows.
        if (!a.next.message.empty()) {
          EXPECT_EQ(s.Error.Message(), a.next.message) << where;
        }
      }
    }
  }
}

// With one retry and one redirect allowed, CLUSTERDOWN spends the retry and MOVED still passes on
// the unused redirect. TRYAGAIN then fails, which shows that it shares the retry budget with
// CLUSTERDOWN and that a redirect does not reset the count.
TEST(ClusterRoute, RetriesAndRedirectsAreCountedApart) {
  // A slot that moves while the cluster is briefly down uses both budgets, neither more than its own.
  const Node owner{"10.0.0.1", 7000};
  Route route(1, RoutePolicy{.MaxRedirects = 1, .MaxRetries = 1});
  const Error down = Server("CLUSTERDOWN The cluster is down");
  const Error moved = Server("MOVED 1 10.0.0.2:7000");
  const Error tryAgain = Server("TRYAGAIN Multiple keys request during rehashing of slot");
  EXPECT_EQ(route.Next(&down, owner).Action, Route::Step::Action::kSend);
  EXPECT_EQ(route.Next(&moved, owner).Action, Route::Step::Action::kSend);
  EXPECT_EQ(route.Next(&tryAgain, owner).Action, Route::Step::Action::kFail);
}

}  // namespace
}  // namespace orvanta::redis::cluster
