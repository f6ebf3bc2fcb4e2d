#include "internal/redis/cluster_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/redis/errors.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using cluster::Node;
using cluster::Route;
using cluster::SlotMap;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

// A map fetched this recently is not fetched again for the next MOVED or failure: a slot that moves
// redirects every command in flight for it, and one refresh serves them all.
constexpr auto kRefreshGap = std::chrono::milliseconds(50);
// How long one node may take to give the map before the next one is asked.
constexpr auto kAskNodeFor = std::chrono::milliseconds(1000);
// A refresh that nobody waits for (after a MOVED or a failure) gives up after this long.
constexpr auto kBackgroundRefreshFor = std::chrono::milliseconds(3000);

Error ServerError(std::string text) { return Error::WithCause(std::move(text), Error(kServerError)); }

bool AllOnline(const SlotMap& map) {
  return std::all_of(map.Shards().begin(), map.Shards().end(), [](const cluster::Shard& s) { return s.PrimaryOnline; });
}

}  // namespace

struct ClusterPool::Impl : std::enable_shared_from_this<Impl> {
  Impl(platform::ExecutorSet e, Options s, cluster::RoutePolicy p)
      : executors(std::move(e)), seed(std::move(s)), policy(p) {}

  const platform::ExecutorSet executors;
  const Options seed;
  const cluster::RoutePolicy policy;

  mutable std::mutex mu;
  SlotMap map;
  bool loaded = false;
  std::vector<std::pair<Node, std::shared_ptr<Pool>>> pools;
  Clock::time_point lastRefresh{};
  bool refreshing = false;
  int refreshes = 0;
  bool closed = false;
  std::atomic<std::int64_t> moved{0}, asked{0}, retried{0};

  Options OptionsFor(const Node& node) const {
    Options o = seed;
    o.Host = node.Host;
    o.Port = node.Port;
    o.DB = 0;  // a cluster has database 0 only
    return o;
  }

  std::shared_ptr<Pool> PoolFor(const Node& node) {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    for (auto& [n, p] : pools) {
      if (n == node) return p;
    }
    auto p = std::make_shared<Pool>(executors, OptionsFor(node));
    pools.emplace_back(node, p);
    return p;
  }

  std::optional<Node> Owner(int slot) {
    std::lock_guard lock(mu);
    if (slot < 0) {
      auto primaries = map.Primaries();
      if (primaries.empty()) return std::nullopt;
      return primaries.front();
    }
    const Node* n = map.Owner(slot);
    return n != nullptr ? std::optional<Node>(*n) : std::nullopt;
  }

  void Learn(int slot, const Node& node) {
    std::lock_guard lock(mu);
    map.Assign(slot, node);
  }

  // The nodes to ask for the map: the primaries known, their replicas, and the seed last (or alone).
  std::vector<Node> Candidates() {
    std::lock_guard lock(mu);
    std::vector<Node> out;
    auto add = [&](const Node& n) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    for (const Node& n : map.Primaries()) add(n);
    for (const auto& shard : map.Shards()) {
      for (const Node& n : shard.Replicas) add(n);
    }
    add(Node{seed.Host, seed.Port});
    return out;
  }

  // Fetches the map unless one was fetched a moment ago or is being fetched (`force`: even then).
  asio::awaitable<Status> Refresh(const platform::Context& ctx, bool force) {
    {
      std::lock_guard lock(mu);
      if (closed) co_return Fail(Error::WithCause("redis: client is closed", Error(kUnavailable)));
      const auto now = Clock::now();
      if (!force && loaded && (refreshing || now - lastRefresh < kRefreshGap)) co_return Status{};
      refreshing = true;
      lastRefresh = now;
    }
    std::optional<Error> last;
    std::optional<SlotMap> partial;
    int partialRank = -1;
    const std::vector<Node> candidates = Candidates();
    for (const Node& node : candidates) {
      auto pool = PoolFor(node);
      if (!pool) break;
      auto ask = platform::WithTimeout(ctx, kAskNodeFor);
      Command shards;
      shards.emplace_back("CLUSTER");
      shards.emplace_back("SHARDS");
      auto reply = co_await pool->Do(ask, std::move(shards));
      if (!reply) {
        last = reply.error();
        if (ctx.Done()) break;
        continue;
      }
      auto fetched = SlotMap::FromShards(*reply, node);
      if (!fetched) {
        last = fetched.error();
        continue;
      }
      // A node that has just (re)started may know only part of the cluster, and one that has not yet
      // heard of a promotion still names the failed primary: another node may know better. The first
      // whole map whose primaries are all online ends the search; else the best one seen serves.
      const int rank = !fetched->Complete() ? 0 : AllOnline(*fetched) ? 2 : 1;
      if (!partial || rank > partialRank) {
        partial = std::move(*fetched);
        partialRank = rank;
      }
      if (rank == 2) break;
    }
    if (!partial) {
      std::string why = last ? last->Message() : std::string("no node known");
      {
        std::lock_guard lock(mu);
        refreshing = false;
      }
      co_return Fail(Error::WithCause(fmt::format("redis cluster: no node gave the slot map: {}", why),
                                      Error(kUnavailable)));
    }
    Install(std::move(*partial));
    co_return Status{};
  }

  void Install(SlotMap fresh) {
    std::lock_guard lock(mu);
    refreshing = false;
    map = std::move(fresh);
    loaded = true;
    ++refreshes;
  }

  // A refresh nobody waits for, on the executor the caller runs on.
  static asio::awaitable<void> RefreshInBackground(std::shared_ptr<Impl> self) {
    auto ctx = platform::WithTimeout(platform::Context::Background(), kBackgroundRefreshFor);
    (void)co_await self->Refresh(ctx, false);
  }

  void RefreshSoon(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, RefreshInBackground(shared_from_this()), asio::detached);
  }

  // One attempt of a command or a script on one node.
  struct Call {
    const Command* command = nullptr;  // a plain command, or the script's arguments
    std::string_view sha, body;        // a script when body is not empty
  };

  static asio::awaitable<Result<Reply>> Send(const platform::Context& ctx, Pool& pool, const Call& call,
                                             bool asking) {
    if (!asking) {
      if (call.body.empty()) co_return co_await pool.Do(ctx, *call.command);
      co_return co_await pool.DoScript(ctx, call.sha, call.body, *call.command);
    }
    // ASKING holds for the next command on the same connection only: one pipeline carries both.
    Command second;
    if (call.body.empty()) {
      second = *call.command;
    } else {
      second.reserve(call.command->size() + 2);
      second.emplace_back("EVAL");
      second.emplace_back(call.body);
      second.insert(second.end(), call.command->begin(), call.command->end());
    }
    std::vector<Command> both(2);
    both[0].emplace_back("ASKING");
    both[1] = std::move(second);
    auto replies = co_await pool.DoPipeline(ctx, std::move(both));
    if (!replies) co_return Fail(replies.error());
    if (replies->size() != 2) co_return Fail(Error::WithCause("redis: reply count mismatch", Error(kUnavailable)));
    for (Reply& r : *replies) {
      if (r.IsError()) co_return Fail(ServerError(std::move(r.Str)));
    }
    co_return std::move((*replies)[1]);
  }

  asio::awaitable<Result<Reply>> Run(const platform::Context& ctx, int slot, Call call) {
    auto executor = co_await asio::this_coro::executor;
    bool loadedNow;
    {
      std::lock_guard lock(mu);
      loadedNow = loaded;
    }
    if (!loadedNow) {
      auto st = co_await Refresh(ctx, false);
      if (!st) co_return Fail(st.error());
    }
    Route route(slot, policy);
    Route::Step step = route.Start();
    for (;;) {
      if (auto err = ctx.Err()) co_return Fail(*err);
      if (step.Pause.count() > 0) {
        asio::steady_timer timer(executor, step.Pause);
        co_await timer.async_wait(asio::use_awaitable);
        if (auto err = ctx.Err()) co_return Fail(*err);
      }
      if (step.Moved && step.To) Learn(slot, *step.To);
      if (step.RefreshMap) {
        if (step.Moved) {
          RefreshSoon(executor);  // the redirect says where to go now; the rest of the map can follow
        } else {
          (void)co_await Refresh(ctx, false);
        }
      }
      std::optional<Node> to = step.To ? step.To : Owner(slot);
      if (!to) {
        const Error notServed = cluster::SlotNotServed(slot);
        step = route.Next(&notServed, Node{});
      } else {
        auto pool = PoolFor(*to);
        if (!pool) co_return Fail(Error::WithCause("redis: client is closed", Error(kUnavailable)));
        Result<Reply> r = co_await Send(ctx, *pool, call, step.Asking);
        step = route.Next(r ? nullptr : &r.error(), *to);
        if (step.Action == Route::Step::Action::kDone) co_return r;
        if (step.Action == Route::Step::Action::kSend) {
          (step.Moved ? moved : step.Asking ? asked : retried).fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (step.Action == Route::Step::Action::kFail) {
        if (step.RefreshMap) RefreshSoon(executor);
        co_return Fail(std::move(step.Error));
      }
    }
  }
};

ClusterPool::ClusterPool(platform::ExecutorSet executors, Options seed, cluster::RoutePolicy policy)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(seed), policy)) {}

ClusterPool::~ClusterPool() { Close(); }

asio::awaitable<Status> ClusterPool::Refresh(const platform::Context& ctx) {
  co_return co_await impl_->Refresh(ctx, true);
}

asio::awaitable<Result<Reply>> ClusterPool::Do(const platform::Context& ctx, std::string_view key, Command command) {
  co_return co_await impl_->Run(ctx, cluster::KeySlot(key), Impl::Call{.command = &command, .sha = {}, .body = {}});
}

asio::awaitable<Result<Reply>> ClusterPool::DoScript(const platform::Context& ctx, std::string_view sha,
                                                     std::string_view body, Command args) {
  auto slot = cluster::ScriptSlot(args);
  if (!slot) co_return Fail(slot.error());
  co_return co_await impl_->Run(ctx, slot->value_or(-1), Impl::Call{.command = &args, .sha = sha, .body = body});
}

asio::awaitable<Status> ClusterPool::Ping(const platform::Context& ctx) {
  if (Map().Primaries().empty()) {
    auto st = co_await impl_->Refresh(ctx, false);
    if (!st) co_return st;
  }
  const std::vector<Node> primaries = Map().Primaries();
  for (const Node& node : primaries) {
    auto pool = impl_->PoolFor(node);
    if (!pool) co_return Fail(Error::WithCause("redis: client is closed", Error(kUnavailable)));
    Command ping;
    ping.emplace_back("PING");
    auto r = co_await pool->Do(ctx, std::move(ping));
    if (!r) {
      impl_->RefreshSoon(co_await asio::this_coro::executor);
      co_return Fail(r.error());
    }
  }
  co_return Status{};
}

asio::awaitable<Status> ClusterPool::LoadScript(const platform::Context& ctx, std::string_view body) {
  if (Map().Primaries().empty()) {
    auto st = co_await impl_->Refresh(ctx, false);
    if (!st) co_return st;
  }
  const std::vector<Node> primaries = Map().Primaries();
  for (const Node& node : primaries) {
    auto pool = impl_->PoolFor(node);
    if (!pool) co_return Fail(Error::WithCause("redis: client is closed", Error(kUnavailable)));
    Command load;
    load.emplace_back("SCRIPT");
    load.emplace_back("LOAD");
    load.emplace_back(body);
    auto r = co_await pool->Do(ctx, std::move(load));
    if (!r) co_return Fail(Error::Wrap(fmt::format("script load on {}", cluster::ToString(node)), r.error()));
  }
  co_return Status{};
}

cluster::SlotMap ClusterPool::Map() const {
  std::lock_guard lock(impl_->mu);
  return impl_->map;
}

ClusterPool::Stats ClusterPool::Counts() const {
  return Stats{.Moved = impl_->moved.load(), .Asked = impl_->asked.load(), .Retried = impl_->retried.load()};
}

int ClusterPool::Refreshes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refreshes;
}

Options ClusterPool::NodeOptions(const cluster::Node& node) const { return impl_->OptionsFor(node); }

void ClusterPool::Close() {
  std::vector<std::shared_ptr<Pool>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [n, p] : impl_->pools) all.push_back(p);
  }
  for (auto& p : all) p->Close();
}

}  // namespace orvanta::redis
