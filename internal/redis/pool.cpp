#include "internal/redis/conn.h"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/redis/connection.h"
#include "internal/redis/errors.h"
#include "internal/redis/pool_protocol.h"
#include "internal/redis/primary_protocol.h"
#include "internal/redis/sentinel.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using detail::ClosedError;
using detail::Connection;
using detail::Replies;
using detail::ServerError;
using detail::Trouble;
using detail::Unavailable;
using platform::Error;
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

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  // The connections living on one io_context.
  struct Lane {
    asio::any_io_executor Executor;
    const asio::execution_context* Context = nullptr;
    std::vector<std::shared_ptr<Connection>> Shared;
    std::vector<std::shared_ptr<Connection>> IdleBlocking;
  };

  // Where new connections go: the options to dial with, and the placement they belong to. A
  // connection made for an older generation is retired instead of handed out.
  struct Target {
    redis::Options Dial;
    std::uint64_t Generation = 0;
  };

  redis::Options Options;
  std::vector<Lane> Lanes;
  std::mutex Mu;
  bool Closed = false;
  std::vector<std::weak_ptr<Connection>> Lent;  // blocking connections out on loan, closed by Close
  std::atomic<std::uint64_t> Next{0};
  // Without Sentinels: bumped when a node refuses writes, so that every connection is made anew.
  std::atomic<std::uint64_t> Reconnects{0};
  std::shared_ptr<void> MoveWatch;  // the locator's call after each move, while the pool lives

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

  // After construction (it needs a shared_ptr to itself): a move of the primary retires at once
  // what the pool holds, rather than on each connection's next use.
  void Follow() {
    if (!Options.Primary) return;
    MoveWatch = Options.Primary->Watch([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->RetireAll();
    });
  }

  // The placement connections must belong to: without Sentinels, the count of reconnects; with
  // them, the locator's generation (0: no primary known yet). Cheap: read on every command.
  std::uint64_t CurrentGeneration() const {
    return Options.Primary ? Options.Primary->Generation() : Reconnects.load(std::memory_order_acquire);
  }

  // Where a new connection goes; nullopt while no primary is known.
  std::optional<Target> NewTarget() const {
    if (!Options.Primary) return Target{Options, Reconnects.load(std::memory_order_acquire)};
    std::optional<Locator::Placement> at = Options.Primary->Current();
    if (!at) return std::nullopt;
    Target t{Options, at->Generation};
    t.Dial.Host = at->Address.Host;
    t.Dial.Port = at->Address.Port;
    return t;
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

  static Error NoPrimary() { return detail::NotSent("redis: no primary known"); }

  // A live shared connection to the current primary, replacing a broken or outdated one.
  Result<std::shared_ptr<Connection>> Shared(const asio::any_io_executor& caller) {
    const std::uint64_t generation = CurrentGeneration();
    Lane& lane = Lanes[LaneFor(caller)];
    std::size_t i = lane.Shared.size() == 1 ? 0 : Next.fetch_add(1, std::memory_order_relaxed) % lane.Shared.size();
    std::unique_lock lock(Mu);
    if (Closed) return Fail(ClosedError());
    auto& c = lane.Shared[i];
    if (c && !c->Broken() && c->Generation == generation) return c;
    lock.unlock();
    std::optional<Target> target = NewTarget();
    if (!target) return Fail(NoPrimary());
    lock.lock();
    if (Closed) return Fail(ClosedError());
    if (c && !c->Broken() && c->Generation == target->Generation) return c;  // made meanwhile
    if (c) c->Retire();
    c = std::make_shared<Connection>(lane.Executor, target->Dial, Serial, kSharedReadBuffer, true);
    c->Generation = target->Generation;
    return c;
  }

  Result<std::shared_ptr<Connection>> BorrowBlocking(const asio::any_io_executor& caller) {
    std::optional<Target> target = NewTarget();
    const std::size_t index = LaneFor(caller);
    Lane& lane = Lanes[index];
    std::lock_guard lock(Mu);
    if (Closed) return Fail(ClosedError());
    if (!target) return Fail(NoPrimary());
    while (!lane.IdleBlocking.empty()) {
      auto c = std::move(lane.IdleBlocking.back());
      lane.IdleBlocking.pop_back();
      if (!c->Broken() && c->Generation == target->Generation) return c;
      c->Close();
    }
    auto c = std::make_shared<Connection>(lane.Executor, target->Dial, Serial, kBlockingReadBuffer, false);
    c->Lane = index;
    c->Generation = target->Generation;
    std::erase_if(Lent, [](const auto& w) { return w.expired(); });
    Lent.push_back(c);
    return c;
  }

  void ReturnBlocking(std::shared_ptr<Connection> c) {
    const std::uint64_t generation = CurrentGeneration();
    std::lock_guard lock(Mu);
    Lane& lane = Lanes[c->Lane];
    if (Closed || c->Broken() || c->Generation != generation ||
        lane.IdleBlocking.size() >= kMaxIdleBlocking) {
      c->Close();
      return;
    }
    lane.IdleBlocking.push_back(std::move(c));
  }

  // Every connection goes once it has its replies; the next command makes a new one.
  void RetireAll() {
    std::lock_guard lock(Mu);
    for (auto& lane : Lanes) {
      for (auto& c : lane.Shared) {
        if (c) c->Retire();
      }
      for (auto& c : lane.IdleBlocking) c->Close();
      lane.IdleBlocking.clear();
    }
  }

  // A connection made for `generation` met `trouble`.
  void Report(Trouble trouble, std::uint64_t generation) {
    switch (detail::React(trouble, Options.Primary != nullptr)) {
      case detail::Reaction::kNone:
        return;
      case detail::Reaction::kAskSentinels:
        Options.Primary->Suspect(generation);
        return;
      case detail::Reaction::kReconnectAll: {
        // Once per generation, however many connections meet the same refusal.
        std::uint64_t expected = generation;
        if (Reconnects.compare_exchange_strong(expected, generation + 1, std::memory_order_acq_rel)) RetireAll();
        return;
      }
    }
  }

  void Inspect(const Result<Replies>& r, std::uint64_t generation) {
    if (!r) {
      Report(detail::TroubleOfFailure(r.error()), generation);
      return;
    }
    for (const Reply& reply : *r) {
      if (Trouble t = detail::TroubleOfReply(reply); t != Trouble::kNone) {
        Report(t, generation);
        return;
      }
    }
  }
};

namespace {

// The context is watched by the request itself (a cancel registration and a deadline timer on the
// connection's executor), which is far cheaper per command than racing two coroutines. Not a
// coroutine: the caller awaits the operation directly, one frame fewer per command. `encode` appends
// the commands' bytes; it is called before the caller is suspended. The operation takes `conn` over
// (see Connection::Submit): the caller's frame holds no connection while it waits.
// `serverWait`, `durable`: see Connection::Submit.
template <class Encode>
asio::awaitable<Result<Replies>> Send(const platform::Context& ctx, std::shared_ptr<Connection> conn,
                                      const Encode& encode, std::size_t expected,
                                      std::optional<std::chrono::milliseconds> serverWait =
                                          std::chrono::milliseconds::zero(),
                                      bool durable = false) {
  return Connection::Submit(std::move(conn), encode, expected, serverWait, durable, ctx, asio::use_awaitable);
}

}  // namespace

Pool::Pool(asio::any_io_executor executor, Options options)
    : Pool(platform::ExecutorSet{.Executors = {std::move(executor)}, .OneThreadEach = false}, std::move(options)) {}

Pool::Pool(platform::ExecutorSet executors, Options options)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(options))) {
  impl_->Follow();
}

Pool::~Pool() { Close(); }

asio::awaitable<Result<Reply>> Pool::Do(const platform::Context& ctx, Command command, Durability durability) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(conn.error());
  const std::uint64_t generation = (*conn)->Generation;
  auto r = co_await Send(
      ctx, std::move(*conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1,
      std::chrono::milliseconds::zero(), durability == Durability::kReplicas);
  impl_->Inspect(r, generation);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

asio::awaitable<Result<Reply>> Pool::DoScript(const platform::Context& ctx, std::string_view sha,
                                              std::string_view body, Command args, Durability durability) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  const bool durable = durability == Durability::kReplicas;
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(conn.error());
  std::uint64_t generation = (*conn)->Generation;
  auto r = co_await Send(
      ctx, std::move(*conn), [&](std::string& out) { detail::AppendEncoded(out, {"EVALSHA", sha}, args); }, 1,
      std::chrono::milliseconds::zero(), durable);
  impl_->Inspect(r, generation);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError() && reply.Str.starts_with("NOSCRIPT")) {
    // Not loaded on this server (yet, or any more): EVAL runs it and keeps it for the next EVALSHA.
    conn = impl_->Shared(caller);
    if (!conn) co_return Fail(conn.error());
    generation = (*conn)->Generation;
    r = co_await Send(
        ctx, std::move(*conn), [&](std::string& out) { detail::AppendEncoded(out, {"EVAL", body}, args); }, 1,
        std::chrono::milliseconds::zero(), durable);
    impl_->Inspect(r, generation);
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
  if (!conn) co_return Fail(conn.error());
  const std::uint64_t generation = (*conn)->Generation;
  auto r = co_await Send(
      ctx, std::move(*conn),
      [&](std::string& out) {
        for (const auto& c : commands) detail::AppendEncoded(out, c);
      },
      commands.size());
  impl_->Inspect(r, generation);
  co_return r;
}

asio::awaitable<Result<Reply>> Pool::DoBlocking(const platform::Context& ctx, Command command) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto borrowedConn = impl_->BorrowBlocking(caller);
  if (!borrowedConn) co_return Fail(borrowedConn.error());
  std::shared_ptr<Connection> conn = std::move(*borrowedConn);
  const std::uint64_t generation = conn->Generation;
  // Held weakly while the reply is awaited (see Send); a connection gone meanwhile has nothing to return.
  std::weak_ptr<Connection> borrowed = conn;
  auto r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1,
                         detail::ServerWait(command));
  impl_->Inspect(r, generation);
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

asio::awaitable<platform::Status> Pool::CheckPrimary(const platform::Context& ctx) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(conn.error());
  const std::uint64_t generation = (*conn)->Generation;
  static const Command kPing{"PING"};
  static const Command kRole{"ROLE"};
  auto r = co_await Send(
      ctx, std::move(*conn),
      [&](std::string& out) {
        detail::AppendEncoded(out, kPing);
        detail::AppendEncoded(out, kRole);
      },
      2);
  impl_->Inspect(r, generation);
  if (!r) co_return Fail(r.error());
  if ((*r)[0].IsError()) co_return Fail(ServerError(std::move((*r)[0].Str)));
  const std::string role = detail::RoleOf((*r)[1]);
  if (role != "master") {
    impl_->Report(Trouble::kNotPrimary, generation);
    co_return Fail(Unavailable("redis: the node is not the primary (role " + (role.empty() ? "unknown" : role) + ")"));
  }
  co_return platform::Status{};
}

void Pool::Close() {
  std::vector<std::shared_ptr<Connection>> all;
  std::shared_ptr<void> moveWatch;  // dropped outside the lock: the locator may be calling it
  {
    std::lock_guard lock(impl_->Mu);
    if (impl_->Closed) return;
    impl_->Closed = true;
    moveWatch = std::move(impl_->MoveWatch);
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
