// Connections that watch their own health: a hung server or a peer gone silent without a FIN is
// noticed by an overdue reply or an idle PING, its waiting commands fail at once, and the next command
// goes over a new connection. Also the kinds of the pool's own failures.

#include <atomic>
#include <future>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/redis/conn.h"
#include "internal/redis/errors.h"
#include "internal/redis/pool_protocol.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using detail::Clock;
using detail::HealthVerdict;
using platform::Context;
using platform::Error;
using platform::Result;
using testing::RedisServer;

// ---------------------------------------------------------------------------------------------
// The decision alone

TEST(RedisHealth, VerdictFromWhatIsOutstandingAndWhenTheLastCommandWent) {
  const Clock::time_point t0 = Clock::now();
  const auto idle = 1000ms;
  using A = enum HealthVerdict::Action;
  struct Case {
    const char* name;
    std::optional<Clock::time_point> oldest_due;
    Clock::time_point last_sent;
    std::chrono::milliseconds ping_after_idle;
    A action;
    std::optional<Clock::time_point> next;
  };
  const Case cases[] = {
      {"quiet, recently used: look again when idle", std::nullopt, t0 - 300ms, idle, A::kNone, t0 + 700ms},
      {"quiet for a whole interval: ping", std::nullopt, t0 - idle, idle, A::kPing, t0 + idle},
      {"quiet, never pings: nothing to watch", std::nullopt, t0 - 1h, 0ms, A::kNone, std::nullopt},
      {"reply due before the idle mark", t0 + 200ms, t0 - 100ms, idle, A::kNone, t0 + 200ms},
      {"idle mark before the reply's deadline", t0 + 5s, t0 - 100ms, idle, A::kNone, t0 + 900ms},
      {"reply outstanding past the idle mark: no ping", t0 + 2s, t0 - 3s, idle, A::kNone, t0 + 2s},
      {"reply overdue", t0, t0 - 5s, idle, A::kDrop, std::nullopt},
      {"reply overdue, never pings", t0 - 1ms, t0 - 5s, 0ms, A::kDrop, std::nullopt},
      {"blocking without limit", detail::kNoDeadline, t0 - 1h, 0ms, A::kNone, std::nullopt},
  };
  for (const Case& c : cases) {
    HealthVerdict v = detail::CheckHealth(t0, c.oldest_due, c.last_sent, c.ping_after_idle);
    EXPECT_EQ(v.Action, c.action) << c.name;
    EXPECT_EQ(v.Next, c.next) << c.name;
  }
}

TEST(RedisHealth, BlockingReadsMayWaitTheirBlockTime) {
  struct Case {
    Command command;
    std::optional<std::chrono::milliseconds> wait;
  };
  const Case cases[] = {
      {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "BLOCK", "500", "STREAMS", "s", ">"}, 500ms},
      {{"xread", "block", "2500", "streams", "s", "$"}, 2500ms},
      {{"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, std::nullopt},  // waits for ever
      {{"XREAD", "COUNT", "1", "STREAMS", "BLOCK", "9"}, 0ms},       // a stream named BLOCK
      {{"XREADGROUP", "GROUP", "BLOCK", "BLOCK", "STREAMS", "s", ">"}, 0ms},  // so named group and consumer
      {{"XREAD", "BLOCK", "soon", "STREAMS", "s", "$"}, 0ms},        // refused by the server at once
      {{"PING"}, 0ms},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ServerWait(c.command), c.wait) << c.command[0] << " " << c.command[1];
}

// ---------------------------------------------------------------------------------------------
// A relay between the pool and the server that can turn into a black hole: it keeps every
// connection open and reads what arrives, but passes nothing on, so neither side sees FIN or RST.

class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();  // read before the acceptor is busy on the relay's thread
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }
  /// From now on nothing passes, on the connections open now and on those accepted later.
  void BlackHole() { silent_.store(true); }
  /// Connections accepted from now on pass bytes again; those accepted before stay silent.
  void Heal() {
    healthy_from_.store(accepted_.load());
    silent_.store(false);
  }
  int Accepted() const { return accepted_.load(); }
  /// How many connections the client side has closed.
  int ClosedByClient() const { return closed_by_client_.load(); }

 private:
  bool Silenced(int id) const { return silent_.load() || id < healthy_from_.load(); }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      const int id = accepted_++;
      auto server = std::make_shared<tcp::socket>(io_);
      server->connect({asio::ip::address_v4::loopback(), target_});
      asio::co_spawn(io_, Pump(client, server, id, true), asio::detached);
      asio::co_spawn(io_, Pump(server, client, id, false), asio::detached);
    }
  }

  asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, int id,
                             bool from_client) {
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (from_client) ++closed_by_client_;
        if (!Silenced(id)) to->shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (Silenced(id)) continue;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::jthread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
  std::atomic<bool> silent_{false};
  std::atomic<int> healthy_from_{0};  // connections numbered below were silenced once and stay so
};

// ---------------------------------------------------------------------------------------------
// The pool against a real server, with short intervals

class ConnHealthTest : public ::testing::Test {
 protected:
  static constexpr auto kPing = 100ms;
  static constexpr auto kReplyTimeout = 300ms;
  // Generous against a loaded machine; what matters is that nothing waits for the kernel to give up.
  static constexpr auto kPromptly = 3s;

  void SetUp() override {
    RedisServer::Shared().FlushAll();
    thread_ = std::jthread([this] { io_.run(); });
  }
  void TearDown() override {
    RedisServer::Shared().Resume();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // One io_context run by one thread: a single shared connection, so "a new connection" is visible.
  std::unique_ptr<Pool> NewPool(std::uint16_t port, std::chrono::milliseconds reply_timeout = kReplyTimeout,
                                std::chrono::milliseconds ping = kPing) {
    Options o;
    o.Host = "127.0.0.1";
    o.Port = port;
    o.PingAfterIdle = ping;
    o.ReplyTimeout = reply_timeout;
    return std::make_unique<Pool>(platform::ExecutorSet{.Executors = {io_.get_executor()}, .OneThreadEach = true}, o);
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_, std::move(a));
  }
  std::int64_t ClientID(Pool& pool) {
    auto r = Run(pool.Do(Context::Background(), Command{"CLIENT", "ID"}));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->Integer : -1;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::jthread thread_;
};

TEST_F(ConnHealthTest, PausedServerFailsWaitingCommandsAndTheNextGoesOverANewConnection) {
  auto& redis = RedisServer::Shared();
  auto pool = NewPool(redis.Port());
  const std::int64_t before = ClientID(*pool);
  redis.Pause();
  const auto start = Clock::now();
  const Context bg = Context::Background();  // outlives the commands, which start later on io_
  std::vector<std::future<Result<Reply>>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(asio::co_spawn(io_, pool->Do(bg, Command{"INCR", "n"}), asio::use_future));
  }
  waiting.push_back(asio::co_spawn(
      io_, pool->DoBlocking(bg, Command{"XREAD", "BLOCK", "100", "STREAMS", "s", "$"}), asio::use_future));
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(kPromptly), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kUnavailable)) << r.error().Message();
    EXPECT_FALSE(r.error().Is(platform::kDeadlineExceeded)) << "not the caller's deadline";
  }
  EXPECT_GE(Clock::now() - start, kReplyTimeout);
  redis.Resume();
  EXPECT_NE(ClientID(*pool), before);
}

TEST_F(ConnHealthTest, IdleConnectionNoticesAHungServerByItself) {
  auto& redis = RedisServer::Shared();
  auto pool = NewPool(redis.Port());
  const std::int64_t before = ClientID(*pool);
  redis.Pause();
  // No command meanwhile: the idle PING goes unanswered and the connection is dropped.
  std::this_thread::sleep_for(kPing + kReplyTimeout + 1s);
  redis.Resume();
  EXPECT_NE(ClientID(*pool), before);

  // A pool that never pings keeps its idle connection through the same pause.
  auto quiet = NewPool(redis.Port(), kReplyTimeout, 0ms);
  const std::int64_t kept = ClientID(*quiet);
  redis.Pause();
  std::this_thread::sleep_for(kPing + kReplyTimeout + 1s);
  redis.Resume();
  EXPECT_EQ(ClientID(*quiet), kept);
}

TEST_F(ConnHealthTest, BlockingReadIsNotCutShortByTheReplyTimeout) {
  auto pool = NewPool(RedisServer::Shared().Port());
  const auto start = Clock::now();
  auto r = Run(pool->DoBlocking(Context::Background(), Command{"XREAD", "BLOCK", "600", "STREAMS", "s", "$"}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->IsNil());
  EXPECT_GE(Clock::now() - start, 580ms);
}

TEST_F(ConnHealthTest, SilentPeerIsDroppedAndReplaced) {
  auto& redis = RedisServer::Shared();
  Relay relay(redis.Port());
  auto pool = NewPool(relay.Port());
  ASSERT_TRUE(Run(pool->Do(Context::Background(), Command{"SET", "k", "v"})).has_value());
  ASSERT_EQ(relay.Accepted(), 1);

  // A command on the silent connection: its reply is overdue.
  relay.BlackHole();
  const auto start = Clock::now();
  const Context bg = Context::Background();
  auto lost = asio::co_spawn(io_, pool->Do(bg, Command{"GET", "k"}), asio::use_future);
  ASSERT_EQ(lost.wait_for(kPromptly), std::future_status::ready);
  auto r = lost.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kUnavailable)) << r.error().Message();
  EXPECT_GE(Clock::now() - start, kReplyTimeout);
  EXPECT_TRUE(testing::Eventually([&] { return relay.ClosedByClient() == 1; }));

  relay.Heal();
  auto again = Run(pool->Do(Context::Background(), Command{"GET", "k"}));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Str, "v");
  EXPECT_EQ(relay.Accepted(), 2);

  // No command at all: the idle PING finds the silence, and the connection is closed by the pool.
  relay.BlackHole();
  EXPECT_TRUE(testing::Eventually([&] { return relay.ClosedByClient() == 2; }));
  relay.Heal();
  again = Run(pool->Do(Context::Background(), Command{"GET", "k"}));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(relay.Accepted(), 3);
}

// ---------------------------------------------------------------------------------------------
// Kinds: whose failure it is, with the message text as it always was

TEST_F(ConnHealthTest, FailuresCarryTheirKind) {
  auto& redis = RedisServer::Shared();
  struct Case {
    const char* name;
    std::function<Error()> fail;
    const platform::ErrorKind* kind;
    std::string message;  // empty: only a part is checked, in `contains`
    std::string contains;
  };
  auto failure = [&](Result<Reply> r) {
    EXPECT_FALSE(r.has_value());
    return r ? Error("no failure") : r.error();
  };
  const Case cases[] = {
      {"closed pool",
       [&] {
         auto pool = NewPool(redis.Port());
         pool->Close();
         return failure(Run(pool->Do(Context::Background(), Command{"PING"})));
       },
       &kUnavailable, "redis: client is closed", ""},
      {"unreachable port",
       [&] { return failure(Run(NewPool(1)->Do(Context::Background(), Command{"PING"}))); },
       &kUnavailable, "", "dial tcp 127.0.0.1:1: "},
      {"paused server",
       [&] {
         auto pool = NewPool(redis.Port());
         redis.Pause();
         Error e = failure(Run(pool->Do(Context::Background(), Command{"PING"})));
         redis.Resume();
         return e;
       },
       &kUnavailable, "redis: reply overdue, connection dropped", ""},
      {"error reply",
       [&] {
         redis.Command({"SET", "str", "x"});
         return failure(Run(NewPool(redis.Port())->Do(Context::Background(), Command{"HGETALL", "str"})));
       },
       &kServerError, "WRONGTYPE Operation against a key holding the wrong kind of value", ""},
      {"script's own error",
       [&] {
         return failure(Run(NewPool(redis.Port())
                                ->DoScript(Context::Background(), "0000000000000000000000000000000000000000",
                                           "return redis.error_reply('BUSYGROUP mine')", Command{"0"})));
       },
       &kServerError, "BUSYGROUP mine", ""},
      {"caller's deadline before the reply timeout",
       [&] {
         auto pool = NewPool(redis.Port(), 5s);
         redis.Pause();
         auto ctx = platform::WithTimeout(Context::Background(), 100ms);
         Error e = failure(Run(pool->Do(ctx, Command{"PING"})));
         redis.Resume();
         return e;
       },
       &platform::kDeadlineExceeded, "context deadline exceeded", ""},
      {"caller cancelled",
       [&] {
         auto ctx = platform::WithCancel(Context::Background());
         ctx.Cancel();
         return failure(Run(NewPool(redis.Port())->Do(ctx, Command{"PING"})));
       },
       &platform::kCanceled, "context canceled", ""},
  };
  const platform::ErrorKind* all[] = {&kUnavailable, &kServerError, &platform::kDeadlineExceeded,
                                      &platform::kCanceled};
  for (const Case& c : cases) {
    Error e = c.fail();
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    } else {
      EXPECT_NE(e.Message().find(c.contains), std::string::npos) << c.name << ": " << e.Message();
    }
    for (const platform::ErrorKind* k : all) EXPECT_EQ(e.Is(*k), k == c.kind) << c.name << ": " << k->Text;
  }
}

}  // namespace
}  // namespace orvanta::redis
