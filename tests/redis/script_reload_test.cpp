// The scripts after a Redis restart: a server that comes back without them gets them in one load
// however many callers find them missing at once, and never their text by EVAL.

#include <regex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/script.h"
#include "internal/redis/store.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Calls of one command since the server started, from INFO commandstats ("script|load", "eval", ...).
std::int64_t Calls(const std::string& info, const std::string& command) {
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("cmdstat_" + std::regex_replace(command, std::regex("\\|"), "\\|") +
                                             ":calls=(\\d+)"))) {
    return 0;
  }
  return std::stoll(m[1]);
}

TEST(ScriptReloadTest, ARestartedServerGetsTheScriptsOnceAndNoEval) {
  testing::OwnRedisServer server("redis-reload");
  asio::io_context io;
  auto client = Client::New(io.get_executor(), server.Url());
  ASSERT_TRUE(client);
  Commands& pool = (*client)->Connections();
  const auto ctx = platform::Context::Background();
  auto waitUp = [&] {
    for (int i = 0; i < 200; ++i) {
      if (testing::RunCoroHere(io, (*client)->Ping(ctx))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto info = [&] {
    auto r = testing::RunCoroHere(io, pool.Do(ctx, {"INFO", "commandstats"}));
    return r ? r->Str : std::string();
  };
  ASSERT_TRUE(waitUp());
  // What the server does at start: every script in one round trip.
  ASSERT_TRUE(testing::RunCoroHere(io, LoadScripts(pool, ctx)));
  const std::int64_t perLoad = Calls(info(), "script|load");
  ASSERT_GT(perLoad, 0);

  server.Stop();
  server.Start();
  ASSERT_TRUE(waitUp());
  // Many claims at once find the scripts missing.
  constexpr int kClaims = 48;
  int done = 0, failed = 0;
  for (int i = 0; i < kClaims; ++i) {
    asio::co_spawn(
        io,
        (*client)->Claim(ctx, ClaimRequest{"1", "101", "P" + std::to_string(i % 6), "c", 30s}),
        [&](std::exception_ptr, platform::Result<ClaimResult> r) {
          ++done;
          if (!r) {
            ++failed;
            ADD_FAILURE() << r.error().Message();
          }
        });
  }
  while (done < kClaims) io.run_one();
  EXPECT_EQ(failed, 0);
  const std::string after = info();
  EXPECT_EQ(Calls(after, "eval"), 0) << after;
  EXPECT_EQ(Calls(after, "script|load"), perLoad) << after;
  EXPECT_GE(Calls(after, "evalsha"), kClaims);
  (*client)->Close();
}

}  // namespace
}  // namespace orvanta::redis
