// The key each command is routed by on a cluster, and the settings a cluster refuses, without one.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/redis/commands.h"

namespace orvanta::redis {
namespace {

TEST(Commands, RoutingKeyOfEachCommand) {
  struct Case {
    Command command;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {{"HGETALL", "pj:{7:12}:job:a"}, "pj:{7:12}:job:a"},
      {{"xadd", "pj:{7:12}:stream:p", "*", "task_id", "t"}, "pj:{7:12}:stream:p"},
      {{"EVALSHA", "sha", "2", "pj:{7:12}:a", "pj:{7:12}:b", "arg"}, "pj:{7:12}:a"},
      {{"eval", "return 1", "1", "k"}, "k"},
      {{"EVALSHA", "sha", "0", "arg"}, std::nullopt},    // a script without keys
      {{"EVALSHA", "sha", "x", "k"}, std::nullopt},      // no key count
      {{"EVALSHA", "sha", "1"}, std::nullopt},           // a count beyond the arguments
      {{"PING"}, std::nullopt},
      {{"PING", "hello"}, std::nullopt},
      {{"SCRIPT", "LOAD", "return 1"}, std::nullopt},
      {{"MULTI"}, std::nullopt},
      {{"SCAN", "0", "MATCH", "pj:*"}, std::nullopt},    // the cursor is no key
      {{"time"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& a : c.command) text += a + " ";
    EXPECT_EQ(CommandKey(c.command), c.key) << text;
  }
}

TEST(Commands, AClusterHasDatabaseZeroOnly) {
  boost::asio::io_context io;
  platform::ExecutorSet executors{.Executors = {io.get_executor()}, .OneThreadEach = false};
  Options options;
  options.DB = 1;
  auto cluster = Connect(executors, options, true);
  ASSERT_FALSE(cluster.has_value());
  EXPECT_EQ(cluster.error().Message(), "a redis cluster has database 0 only: REDIS_URL names database 1");
  auto single = Connect(executors, options, false);  // one Redis: any database
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->Layout(), KeyLayout::kSingle);
  options.DB = 0;
  auto zero = Connect(executors, options, true);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)->Layout(), KeyLayout::kCluster);
}

}  // namespace
}  // namespace orvanta::redis
