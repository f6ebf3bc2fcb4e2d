// The presence entry's stored form and the rules read from it, without Redis.

#include <gtest/gtest.h>

#include "internal/presence/entry.h"

namespace orvanta::presence {
namespace {

TEST(PresenceEntry, RoundTripsAndRefusesWhatIsNotAnEntry) {
  // The quotes and angle brackets in Detail make the round trip depend on correct escaping.
  Entry e{.Server = "host:12:ab12", .Token = "host:12:ab12/7", .SinceMs = 1000, .SeenMs = 2000, .PingMs = 54000,
          .Condition = "paper_out", .ChangedMs = 1500, .Detail = "roll \"empty\" <here>"};
  auto back = Decode(Encode(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  // Being valid JSON is not enough: an array, an empty object, a number as server and an object
  // with a fractional since_ms are refused as well.
  for (const char* bad : {"", "[]", "{}", "not json", R"({"server":1,"since_ms":1,"seen_ms":1,"ping_ms":1,"changed_ms":1})",
                          R"({"since_ms":1.5,"seen_ms":1,"ping_ms":1,"changed_ms":1})"}) {
    EXPECT_FALSE(Decode(bad).has_value()) << bad;
  }
}

TEST(PresenceEntry, OnlineForTwoPingPeriodsAfterTheLastSignOfLife) {
  Entry e;
  e.SeenMs = 10'000;
  e.PingMs = 1'000;
  struct Case {
    std::int64_t now;
    bool online;
  } cases[] = {{10'000, true}, {11'999, true}, {12'000, true}, {12'001, false}, {60'000, false}, {9'000, true}};
  // The limit is inclusive: 10'000 + 2 * 1'000 = 12'000 is still online and 12'001 is not. A now
  // of 9'000, earlier than the last sign of life, counts as online too.
  for (const auto& c : cases) EXPECT_EQ(Online(e, c.now), c.online) << "now " << c.now;
}

TEST(PresenceEntry, ConditionsThatHoldDispatch) {
  struct Case {
    const char* condition;
    bool known;
    bool holds;
  } cases[] = {{"ok", true, false},         {"paper_near_end", true, false}, {"paper_out", true, true},
               {"cover_open", true, true},  {"offline", true, true},         {"error", true, true},
               {"not_responding", true, true}, {"", false, false},           {"OK", false, false},
               {"on_fire", false, false}};
  // Names are matched by exact case, so "OK" is unknown. An unknown or empty condition does not
  // hold dispatch, and CanPrint is the opposite of HoldsDispatch in every row, so such a printer
  // still gets its jobs.
  for (const auto& c : cases) {
    EXPECT_EQ(KnownCondition(c.condition), c.known) << c.condition;
    EXPECT_EQ(HoldsDispatch(c.condition), c.holds) << c.condition;
    EXPECT_EQ(CanPrint(c.condition), !c.holds) << c.condition;
  }
}

}  // namespace
}  // namespace orvanta::presence
