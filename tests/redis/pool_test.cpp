// The connection pool against a real redis-server: reply routing under concurrency, transactions in
// one round trip, AUTH and SELECT, reconnection, cancellation and blocking reads.

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/platform/io_pool.h"
#include "internal/redis/conn.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using testing::RedisServer;

// Every case runs twice: over one io_context that two threads run (each connection on a strand of
// its own), and over an io_context that one thread runs, as each of the server's does (no strands;
// a caller on that thread queues its command and resumes from its reply without a hop).
class PoolTest : public ::testing::TestWithParam<bool> {
 protected:
  static bool OneThread() { return GetParam(); }

  void SetUp() override {
    RedisServer::Shared().FlushAll();
    for (int i = 0; i < (OneThread() ? 1 : 2); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    RedisServer::Shared().Resume();
    guard_.reset();
    io_.stop();
    threads_.clear();
  }
  std::unique_ptr<Pool> NewPool(const std::string& url) {
    auto o = ParseURL(url);
    EXPECT_TRUE(o.has_value());
    return std::make_unique<Pool>(io_.get_executor(), *o);
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_, std::move(a));
  }

  asio::io_context io_{OneThread() ? 1 : 2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
};

Command Cmd(std::initializer_list<std::string> args) { return Command(args); }

TEST_P(PoolTest, RepliesNilsAndServerErrors) {
  auto pool = NewPool(RedisServer::Shared().Url());
  auto bg = Context::Background();
  auto set = Run(pool->Do(bg, Cmd({"SET", "k", "v"})));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->Str, "OK");
  EXPECT_EQ(Run(pool->Do(bg, Cmd({"GET", "k"})))->Str, "v");
  EXPECT_TRUE(Run(pool->Do(bg, Cmd({"GET", "missing"})))->IsNil());
  auto wrong = Run(pool->Do(bg, Cmd({"HGETALL", "k"})));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  auto arr = Run(pool->Do(bg, Cmd({"HSET", "h", "a", "1", "b", "2"})));
  EXPECT_EQ(arr->Integer, 2);
}

asio::awaitable<int> SetAndGetMany(Pool& pool, int worker, int rounds) {
  int mismatches = 0;
  auto bg = Context::Background();
  for (int i = 0; i < rounds; ++i) {
    std::string key = "k" + std::to_string(worker) + ":" + std::to_string(i);
    // Commands are built before co_await: g++ 12 rejects some braced temporaries inside co_await.
    Command set_cmd{"SET", key, key + "-value"};
    Command get_cmd{"GET", key};
    auto set = co_await pool.Do(bg, std::move(set_cmd));
    auto get = co_await pool.Do(bg, std::move(get_cmd));
    if (!set || !get || get->Str != key + "-value") ++mismatches;
  }
  co_return mismatches;
}

TEST_P(PoolTest, ConcurrentCallersEachGetTheirOwnReply) {
  auto pool = NewPool(RedisServer::Shared().Url());
  std::vector<std::future<int>> results;
  for (int w = 0; w < 64; ++w) results.push_back(asio::co_spawn(io_, SetAndGetMany(*pool, w, 50), asio::use_future));
  int mismatches = 0;
  for (auto& f : results) mismatches += f.get();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(RedisServer::Shared().Command({"DBSIZE"}), "3200");
}

TEST_P(PoolTest, PipelineKeepsTransactionTogether) {
  auto pool = NewPool(RedisServer::Shared().Url());
  auto r = Run(pool->DoPipeline(Context::Background(), {Cmd({"MULTI"}), Cmd({"HSET", "p", "f", "v"}),
                                                         Cmd({"SADD", "s", "m"}), Cmd({"EXEC"})}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Str, "OK");
  EXPECT_EQ((*r)[1].Str, "QUEUED");
  ASSERT_EQ((*r)[3].Elements.size(), 2u);
  EXPECT_EQ((*r)[3].Elements[1].Integer, 1);
  // An error inside the pipeline stays a reply; the rest still run.
  r = Run(pool->DoPipeline(Context::Background(), {Cmd({"HGET", "s", "x"}), Cmd({"GET", "nope"})}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)[0].IsError());
  EXPECT_TRUE((*r)[1].IsNil());
}

TEST_P(PoolTest, AuthAndSelectComeFromTheURL) {
  auto& redis = RedisServer::Shared();
  redis.Command({"ACL", "SETUSER", "app", "on", ">p@ss word", "~*", "&*", "+@all"});
  auto pool = NewPool("redis://app:p%40ss%20word@127.0.0.1:" + std::to_string(redis.Port()) + "/5");
  auto info = Run(pool->Do(Context::Background(), Cmd({"CLIENT", "INFO"})));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_NE(info->Str.find(" db=5 "), std::string::npos) << info->Str;
  EXPECT_NE(info->Str.find(" user=app "), std::string::npos) << info->Str;

  auto bad = NewPool("redis://app:wrong@127.0.0.1:" + std::to_string(redis.Port()) + "/5");
  auto refused = Run(bad->Do(Context::Background(), Cmd({"SET", "x", "1"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("WRONGPASS"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(redis.Command({"EXISTS", "x"}), "0");  // nothing ran in the wrong place
  redis.Command({"ACL", "DELUSER", "app"});
}

TEST_P(PoolTest, ReconnectsAfterTheServerDropsTheConnection) {
  auto& redis = RedisServer::Shared();
  auto pool = NewPool(redis.Url());
  ASSERT_TRUE(Run(pool->Do(Context::Background(), Cmd({"PING"}))).has_value());
  redis.Command({"CLIENT", "KILL", "TYPE", "normal"});
  std::this_thread::sleep_for(100ms);
  auto again = Run(pool->Do(Context::Background(), Cmd({"PING"})));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Str, "PONG");

  auto unreachable = NewPool("redis://127.0.0.1:1/0");
  auto refused = Run(unreachable->Do(Context::Background(), Cmd({"PING"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();
}

TEST_P(PoolTest, ContextEndsFirstAndTheLateReplyIsDropped) {
  auto& redis = RedisServer::Shared();
  auto pool = NewPool(redis.Url());
  auto bg = Context::Background();
  ASSERT_TRUE(Run(pool->Do(bg, Cmd({"SET", "a", "A"}))).has_value());
  ASSERT_TRUE(Run(pool->Do(bg, Cmd({"SET", "b", "B"}))).has_value());
  redis.Pause();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Result<Reply>>> abandoned;
  {
    auto ctx = platform::WithTimeout(bg, 200ms);
    for (int i = 0; i < 4; ++i) abandoned.push_back(asio::co_spawn(io_, pool->Do(ctx, Cmd({"GET", "a"})), asio::use_future));
    for (auto& f : abandoned) {
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "context deadline exceeded");
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto cancelled = platform::WithCancel(bg);
  cancelled.Cancel();
  EXPECT_EQ(Run(pool->Do(cancelled, Cmd({"GET", "a"}))).error().Message(), "context canceled");
  // Cancelled from another thread while the command waits for its reply.
  auto live = platform::WithCancel(bg);
  auto pending = asio::co_spawn(io_, pool->Do(live, Cmd({"GET", "a"})), asio::use_future);
  std::this_thread::sleep_for(50ms);
  live.Cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get().error().Message(), "context canceled");
  redis.Resume();
  // The GETs of "a" are answered now and must not reach the next callers.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Run(pool->Do(bg, Cmd({"GET", "b"})))->Str, "B");
}

asio::awaitable<std::chrono::milliseconds> TimedBlockingRead(Pool& pool, std::string stream) {
  auto start = std::chrono::steady_clock::now();
  Command cmd{"XREAD", "COUNT", "1", "BLOCK", "500", "STREAMS", stream, "$"};
  auto r = co_await pool.DoBlocking(Context::Background(), std::move(cmd));
  if (!r || !r->IsNil()) co_return std::chrono::milliseconds(-1);
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_P(PoolTest, BlockingReadsRunSideBySideAndAreNotCutShort) {
  auto pool = NewPool(RedisServer::Shared().Url());
  std::vector<std::future<std::chrono::milliseconds>> reads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::string stream = "s";
    stream += std::to_string(i);  // not "s" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that
    reads.push_back(asio::co_spawn(io_, TimedBlockingRead(*pool, stream), asio::use_future));
  }
  for (auto& f : reads) {
    auto took = f.get();
    EXPECT_GE(took, 480ms);
  }
  // A hundred reads of 500 ms each finish together, not one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A blocking read whose context ends returns at once.
  auto ctx = platform::WithTimeout(Context::Background(), 100ms);
  start = std::chrono::steady_clock::now();
  auto r = Run(pool->DoBlocking(ctx, Cmd({"XREAD", "BLOCK", "5000", "STREAMS", "never", "$"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A caller on one io_context of an IoPool sends over that io_context's connection and resumes there.
asio::awaitable<int> StaysOnItsIoContext(Pool& pool, int worker) {
  auto& own = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  int faults = co_await SetAndGetMany(pool, worker, 20);
  auto bg = Context::Background();
  for (int i = 0; i < 20; ++i) {
    Command ping{"PING"};
    auto r = co_await pool.Do(bg, std::move(ping));
    if (!r || !own.get_executor().running_in_this_thread()) ++faults;
  }
  Command xread{"XREAD", "BLOCK", "50", "STREAMS", "lane:" + std::to_string(worker), "$"};
  auto blocked = co_await pool.DoBlocking(bg, std::move(xread));
  if (!blocked || !blocked->IsNil() || !own.get_executor().running_in_this_thread()) ++faults;
  co_return faults;
}

TEST_P(PoolTest, CallersOnSeveralIoContextsUseTheirOwnConnections) {
  platform::IoPool ios(2);
  ios.Start();
  auto options = ParseURL(RedisServer::Shared().Url());
  ASSERT_TRUE(options.has_value());
  Pool pool(ios.Executors(), *options);
  std::vector<std::future<int>> results;
  for (int w = 0; w < 32; ++w) {
    results.push_back(asio::co_spawn(ios.Context(w % 2), StaysOnItsIoContext(pool, w), asio::use_future));
  }
  int faults = 0;
  for (auto& f : results) faults += f.get();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(RedisServer::Shared().Command({"DBSIZE"}), "640");
  // A caller outside the pool's io_contexts is served all the same.
  EXPECT_TRUE(Run(pool.Do(Context::Background(), Cmd({"PING"}))).has_value());
  pool.Close();
}

TEST_P(PoolTest, ScriptsRunByTheirHashAndAreSentOnlyWhenUnknown) {
  auto pool = NewPool(RedisServer::Shared().Url());
  auto bg = Context::Background();
  constexpr std::string_view kBody = "return redis.call('INCRBY', KEYS[1], ARGV[1])";
  // The SHA-1 of the body, as SCRIPT LOAD names it.
  auto loaded = Run(pool->Do(bg, Cmd({"SCRIPT", "LOAD", std::string(kBody)})));
  ASSERT_TRUE(loaded.has_value());
  const std::string sha = loaded->Str;
  RedisServer::Shared().Command({"SCRIPT", "FLUSH"});
  RedisServer::Shared().Command({"CONFIG", "RESETSTAT"});
  for (int i = 1; i <= 3; ++i) {
    auto r = Run(pool->DoScript(bg, sha, kBody, Cmd({"1", "counter", "5"})));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Integer, 5 * i);
  }
  // The first call found the script unknown and sent it; the later ones named it only.
  std::string stats = RedisServer::Shared().Command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_eval:calls=1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("cmdstat_evalsha:calls=3,"), std::string::npos) << stats;
  // A script's own error comes back as the call's error.
  auto wrong = Run(pool->DoScript(bg, sha, kBody, Cmd({"1", "counter", "x"})));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("not an integer"), std::string::npos) << wrong.error().Message();
}

TEST_P(PoolTest, ClosedPoolRefusesCommands) {
  auto pool = NewPool(RedisServer::Shared().Url());
  ASSERT_TRUE(Run(pool->Do(Context::Background(), Cmd({"PING"}))).has_value());
  pool->Close();
  auto r = Run(pool->Do(Context::Background(), Cmd({"PING"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "redis: client is closed");
  EXPECT_FALSE(Run(pool->DoBlocking(Context::Background(), Cmd({"PING"}))).has_value());
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneThreadIoContext" : "TwoThreadsWithStrands";
                         });

// A caller whose frame tells when it is destroyed.
asio::awaitable<void> PingHolding(Pool& pool, [[maybe_unused]] std::shared_ptr<int> held) {
  Command ping{"PING"};  // built before the co_await: g++ 12 cannot take an initializer list inside one
  (void)co_await pool.Do(Context::Background(), std::move(ping));
}

// A command still waiting for its reply when its io_context goes away (a server's shutdown that
// stops its io_contexts while a write is out): the waiting caller and the connection go with it,
// neither keeps the other alive.
TEST(PoolTeardown, ACommandOutWhenTheIoContextGoesAwayLeavesNothingBehind) {
  for (const bool oneThread : {true, false}) {
    SCOPED_TRACE(oneThread ? "one-thread executor" : "strand");
    std::weak_ptr<int> caller;
    {
      asio::io_context io(1);
      // A peer that takes the command and never answers.
      asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket peer(io);
      silent.async_accept(peer, [](boost::system::error_code) {});
      Options o;
      o.Port = silent.local_endpoint().port();
      o.PingAfterIdle = 0ms;
      o.ReplyTimeout = 0ms;
      Pool pool(platform::ExecutorSet{.Executors = {io.get_executor()}, .OneThreadEach = oneThread}, o);
      auto held = std::make_shared<int>(0);
      caller = held;
      asio::co_spawn(io, PingHolding(pool, std::move(held)), asio::detached);
      for (int i = 0; i < 500 && (!peer.is_open() || peer.available() == 0); ++i) io.run_for(10ms);
      ASSERT_TRUE(peer.is_open() && peer.available() > 0) << "the command never reached the peer";
      ASSERT_FALSE(caller.expired());
    }
    EXPECT_TRUE(caller.expired()) << "the waiting caller outlived its io_context";
  }
}

}  // namespace
}  // namespace orvanta::redis
