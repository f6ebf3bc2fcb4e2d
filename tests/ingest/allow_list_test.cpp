// The branch allow list as INGEST_BRANCH_ALLOWLIST gives it.

#include <gtest/gtest.h>

#include "internal/ingest/service.h"

namespace orvanta::ingest {
namespace {

TEST(ParseBranchAllowList, KeepsPositiveDecimalsInOrder) {
  struct Case {
    const char* value;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"12, 7,abc,-3,0,,12", {12, 7, 12}},
      {"+5,9223372036854775807,9223372036854775808", {5, 9223372036854775807}},
      {"\u00a03\u3000,\t4\n", {3, 4}},  // Unicode white space is trimmed too
      {"1 2,0x10,3.0,1e3,++4,+", {}},
      {"7,", {7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBranchAllowList(c.value), c.want) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace orvanta::ingest
