// The key layout: fixed prefix, parts joined by ":", identifiers put in unchanged.

#include <gtest/gtest.h>

#include "internal/redis/keys.h"

namespace orvanta::redis {
namespace {

TEST(Keys, Layout) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {printerKey("1", "101", "7"), "pj:printer:1:101:7"},
      {printersSetKey("1", "101"), "pj:printers:1:101"},
      {jobKey("j-1"), "pj:job:j-1"},
      {jobTasksSetKey("j-1"), "pj:jobtasks:j-1"},
      {taskKey("t-1"), "pj:task:t-1"},
      {streamKey("1", "101", "7"), "pj:stream:1:101:7"},
      {dlqStreamKey("1", "101"), "pj:dlq:1:101"},
      // No trimming, no change of case, no escaping.
      {printerKey(" R ", "B", "p"), "pj:printer: R :B:p"},
      {taskKey(""), "pj:task:"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Keys, ColonInsideAnIDIsNotEscaped) {
  // Two different branches share one key: the layout does not tell them apart.
  EXPECT_EQ(printersSetKey("a:b", "c"), printersSetKey("a", "b:c"));
  EXPECT_EQ(printersSetKey("a:b", "c"), "pj:printers:a:b:c");
  EXPECT_EQ(streamKey("a", "b:c", "d"), streamKey("a:b", "c", "d"));
}

}  // namespace
}  // namespace orvanta::redis
