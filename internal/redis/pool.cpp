#include "internal/redis/conn.h"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/redis/connection.h"
#include "internal/redis/errors.h"
#include "internal/redis/pool_protocol.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using detail::ClosedError;
using detail::Connection;
using detail::Replies;
using detail::ServerError;
using platform::Fail;
using platform::Result;

namespace {

/// Dedicated connections kept idle for blocking commands; more are opened on demand and closed on return.
constexpr std::size_t kMaxIdleBlocking = 4096;
// Read buffers: a shared connection takes in the replies of many pipelined callers at once; a blocking
// one waits for one small stream reply, and there may be one per connected agent, so it reads in small
// pieces (the parser takes replies in any pieces).
constexpr std::size_t kSharedReadBuffer = 16384;
constexpr std::size_t kBlockingReadBuffer = 1024;

}  // namespace

struct Pool::Impl {
  // The connections living on one io_context.
  struct Lane {
    asio::any_io_executor Executor;
    const asio::execution_context* Context = nullptr;
    std::vector<std::shared_ptr<Connection>> Shared;
    std::vector<std::shared_ptr<Connection>> IdleBlocking;
  };

  redis::Options Options;
  std::vector<Lane> Lanes;
  std::mutex Mu;
  bool Closed = false;
  std::vector<std::weak_ptr<Connection>> Lent;  // blocking connections out on loan, closed by Close
  std::atomic<std::uint64_t> Next{0};

  bool Serial = false;  // each lane's executor is run by one thread (an IoPool's)

  Impl(platform::ExecutorSet set, redis::Options opts) : Options(std::move(opts)), Serial(set.OneThreadEach) {
    auto& executors = set.Executors;
    // A lone executor that several threads run gets a few connections, each on a strand of its own.
    const std::size_t perLane = executors.size() == 1 && !Serial ? kSharedConnections : 1;
    for (auto& ex : executors) {
      Lane lane;
      lane.Context = &asio::query(ex, asio::execution::context);
      lane.Executor = std::move(ex);
      lane.Shared.resize(perLane);
      Lanes.push_back(std::move(lane));
    }
  }

  // The lane of the caller's io_context; callers from elsewhere are spread over all Lanes.
  std::size_t LaneFor(const asio::any_io_executor& caller) {
    if (Lanes.size() == 1) return 0;
    if (caller) {
      const asio::execution_context* ctx = &asio::query(caller, asio::execution::context);
      for (std::size_t i = 0; i < Lanes.size(); ++i) {
        if (Lanes[i].Context == ctx) return i;
      }
    }
    return Next.fetch_add(1, std::memory_order_relaxed) % Lanes.size();
  }

  // A live shared connection, replacing a broken one; null once the pool is Closed.
  std::shared_ptr<Connection> Shared(const asio::any_io_executor& caller) {
    Lane& lane = Lanes[LaneFor(caller)];
    std::size_t i = lane.Shared.size() == 1 ? 0 : Next.fetch_add(1, std::memory_order_relaxed) % lane.Shared.size();
    std::lock_guard lock(Mu);
    if (Closed) return nullptr;
    auto& c = lane.Shared[i];
    if (!c || c->Broken()) c = std::make_shared<Connection>(lane.Executor, Options, Serial, kSharedReadBuffer, true);
    return c;
  }

  std::shared_ptr<Connection> BorrowBlocking(const asio::any_io_executor& caller) {
    const std::size_t index = LaneFor(caller);
    Lane& lane = Lanes[index];
    std::lock_guard lock(Mu);
    if (Closed) return nullptr;
    while (!lane.IdleBlocking.empty()) {
      auto c = std::move(lane.IdleBlocking.back());
      lane.IdleBlocking.pop_back();
      if (!c->Broken()) return c;
    }
    auto c = std::make_shared<Connection>(lane.Executor, Options, Serial, kBlockingReadBuffer, false);
    c->Lane = index;
    std::erase_if(Lent, [](const auto& w) { return w.expired(); });
    Lent.push_back(c);
    return c;
  }

  void ReturnBlocking(std::shared_ptr<Connection> c) {
    std::lock_guard lock(Mu);
    Lane& lane = Lanes[c->Lane];
    if (Closed || c->Broken() || lane.IdleBlocking.size() >= kMaxIdleBlocking) {
      c->Close();
      return;
    }
    lane.IdleBlocking.push_back(std::move(c));
  }
};

namespace {

// The context is watched by the request itself (a cancel registration and a deadline timer on the
// connection's executor), which is far cheaper per command than racing two coroutines. Not a
// coroutine: the caller awaits the operation directly, one frame fewer per command. `encode` appends
// the commands' bytes; it is called before the caller is suspended. The operation takes `conn` over
// (see Connection::Submit): the caller's frame holds no connection while it waits.
// `serverWait`: see Connection::Submit.
template <class Encode>
asio::awaitable<Result<Replies>> Send(const platform::Context& ctx, std::shared_ptr<Connection> conn,
                                      const Encode& encode, std::size_t expected,
                                      std::optional<std::chrono::milliseconds> serverWait =
                                          std::chrono::milliseconds::zero()) {
  return Connection::Submit(std::move(conn), encode, expected, serverWait, ctx, asio::use_awaitable);
}

}  // namespace

Pool::Pool(asio::any_io_executor executor, Options options)
    : Pool(platform::ExecutorSet{.Executors = {std::move(executor)}, .OneThreadEach = false}, std::move(options)) {}

Pool::Pool(platform::ExecutorSet executors, Options options)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(options))) {}

Pool::~Pool() { Close(); }

asio::awaitable<Result<Reply>> Pool::Do(const platform::Context& ctx, Command command) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  auto r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

asio::awaitable<Result<Reply>> Pool::DoScript(const platform::Context& ctx, std::string_view sha,
                                              std::string_view body, Command args) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  auto r = co_await Send(ctx, std::move(conn),
                         [&](std::string& out) { detail::AppendEncoded(out, {"EVALSHA", sha}, args); }, 1);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError() && reply.Str.starts_with("NOSCRIPT")) {
    // Not loaded on this server (yet, or any more): EVAL runs it and keeps it for the next EVALSHA.
    conn = impl_->Shared(caller);
    if (!conn) co_return Fail(ClosedError());
    r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, {"EVAL", body}, args); },
                      1);
    if (!r) co_return Fail(r.error());
    reply = std::move(r->front());
  }
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> Pool::DoPipeline(const platform::Context& ctx,
                                                            std::vector<Command> commands) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (commands.empty()) co_return Replies{};
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  co_return co_await Send(
      ctx, std::move(conn),
      [&](std::string& out) {
        for (const auto& c : commands) detail::AppendEncoded(out, c);
      },
      commands.size());
}

asio::awaitable<Result<Reply>> Pool::DoBlocking(const platform::Context& ctx, Command command) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->BorrowBlocking(caller);
  if (!conn) co_return Fail(ClosedError());
  // Held weakly while the reply is awaited (see Send); a connection gone meanwhile has nothing to return.
  std::weak_ptr<Connection> borrowed = conn;
  auto r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1,
                         detail::ServerWait(command));
  conn = borrowed.lock();
  if (!r && (r.error().Is(platform::kCanceled) || r.error().Is(platform::kDeadlineExceeded))) {
    // The reply may still come; nobody would read it in time, so the connection goes.
    if (conn) conn->Close();
    co_return Fail(r.error());
  }
  if (conn) impl_->ReturnBlocking(std::move(conn));
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

void Pool::Close() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->Mu);
    if (impl_->Closed) return;
    impl_->Closed = true;
    for (auto& lane : impl_->Lanes) {
      for (auto& c : lane.Shared) {
        if (c) all.push_back(std::move(c));
      }
      for (auto& c : lane.IdleBlocking) all.push_back(std::move(c));
      lane.IdleBlocking.clear();
    }
    for (auto& w : impl_->Lent) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
    impl_->Lent.clear();
  }
  for (auto& c : all) c->Close();
}

}  // namespace orvanta::redis