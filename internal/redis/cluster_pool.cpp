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

#include "internal/redis/commands.h"
#include "internal/redis/errors.h"
#include "internal/redis/primary_protocol.h"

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

bool IsVerb(std::string_view word, std::string_view verb) {
  return word.size() == verb.size() &&
         std::equal(word.begin(), word.end(), verb.begin(), [](char a, char b) { return (a & ~0x20) == b; });
}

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
    o.Primary = nullptr;  // each node is reached where the slot map says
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

  bool Loaded() {
    std::lock_guard lock(mu);
    return loaded;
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
    Durability durability = Durability::kPrimary;
  };

  asio::awaitable<Result<Reply>> Send(const platform::Context& ctx, Pool& pool, const Call& call, bool asking) const {
    if (!asking) {
      if (call.body.empty()) co_return co_await pool.Do(ctx, *call.command, call.durability);
      co_return co_await pool.DoScript(ctx, call.sha, call.body, *call.command, call.durability);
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
    // A durable write on the importing node waits for that node's replicas within the same pipeline.
    const bool wait = call.durability == Durability::kReplicas && seed.WaitReplicas > 0;
    if (wait) {
      both.push_back({"WAIT", std::to_string(seed.WaitReplicas), std::to_string(seed.WaitTimeout.count())});
    }
    const std::size_t expected = both.size();
    auto replies = co_await pool.DoPipeline(ctx, std::move(both));
    if (!replies) co_return Fail(replies.error());
    if (replies->size() != expected) {
      co_return Fail(Error::WithCause("redis: reply count mismatch", Error(kUnavailable)));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if ((*replies)[i].IsError()) co_return Fail(ServerError(std::move((*replies)[i].Str)));
    }
    if (wait) {
      if (Status confirmed = detail::ReplicasConfirmed(replies->back(), seed.WaitReplicas); !confirmed) {
        co_return Fail(std::move(confirmed).error());
      }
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

  // A pipeline on one node, as DoPipeline describes.
  asio::awaitable<Result<std::vector<Reply>>> RunPipeline(const platform::Context& ctx, int slot,
                                                           std::vector<Command> commands) {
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
    const bool transaction = !commands.empty() && !commands.front().empty() && IsVerb(commands.front()[0], "MULTI");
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
          RefreshSoon(executor);
        } else {
          (void)co_await Refresh(ctx, false);
        }
      }
      std::optional<Node> to = step.To ? step.To : Owner(slot);
      if (!to) {
        const Error notServed = cluster::SlotNotServed(slot);
        step = route.Next(&notServed, Node{});
        if (step.Action == Route::Step::Action::kFail) co_return Fail(std::move(step.Error));
        continue;
      }
      auto pool = PoolFor(*to);
      if (!pool) co_return Fail(Error::WithCause("redis: client is closed", Error(kUnavailable)));
      // A transaction sent under ASK keeps the ASKING flag from MULTI to EXEC.
      std::vector<Command> sent = commands;
      if (step.Asking) sent.insert(sent.begin(), Command{"ASKING"});
      auto replies = co_await pool->DoPipeline(ctx, std::move(sent));
      if (!replies) {
        if (replies.error().Is(kUnavailable)) RefreshSoon(executor);
        co_return Fail(replies.error());
      }
      if (step.Asking && !replies->empty()) replies->erase(replies->begin());
      if (replies->size() != commands.size()) {
        co_return Fail(Error::WithCause("redis: reply count mismatch", Error(kUnavailable)));
      }
      // The first redirect among the replies, if any.
      std::size_t redirected = replies->size();
      for (std::size_t i = 0; i < replies->size(); ++i) {
        const Reply& r = (*replies)[i];
        if (r.IsError() && cluster::ParseRedirect(r.Str, *to).Kind != cluster::Redirect::Kind::kNone) {
          redirected = i;
          break;
        }
      }
      if (redirected == replies->size()) co_return replies;
      if (!transaction) {
        // Reads: what was answered stands, and each redirected one goes again on its own road.
        for (std::size_t i = redirected; i < replies->size(); ++i) {
          Reply& r = (*replies)[i];
          if (!r.IsError() || cluster::ParseRedirect(r.Str, *to).Kind == cluster::Redirect::Kind::kNone) continue;
          const auto key = CommandKey(commands[i]);
          Result<Reply> again = co_await Run(ctx, key ? cluster::KeySlot(*key) : slot,
                                             Call{.command = &commands[i], .sha = {}, .body = {}, .durability = Durability::kPrimary});
          if (again) {
            r = std::move(*again);
          } else if (again.error().Is(kServerError)) {
            r = Reply{.Type = Reply::Type::kError, .Str = again.error().Message(), .Integer = 0, .Elements = {}};
          } else {
            co_return Fail(std::move(again).error());
          }
        }
        co_return replies;
      }
      // A transaction that met a redirect ran nothing (EXECABORT, or EXEC itself redirected): it goes
      // again whole, where MOVED says. Under ASK its keys are split between the two nodes, or not there
      // yet, and neither runs a transaction of several keys until the slot has moved: it is waited
      // out as TRYAGAIN is.
      const std::string& text = (*replies)[redirected].Str;
      const bool ask = cluster::ParseRedirect(text, *to).Kind == cluster::Redirect::Kind::kAsk;
      const Error why = ServerError(ask ? "TRYAGAIN " + text : text);
      step = route.Next(&why, *to);
      if (step.Action == Route::Step::Action::kFail) co_return Fail(std::move(step.Error));
      if (step.Action == Route::Step::Action::kDone) co_return replies;
      (step.Moved ? moved : step.Asking ? asked : retried).fetch_add(1, std::memory_order_relaxed);
    }
  }
};

ClusterPool::ClusterPool(platform::ExecutorSet executors, Options seed, cluster::RoutePolicy policy)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(seed), policy)) {}

ClusterPool::~ClusterPool() { Close(); }

asio::awaitable<Status> ClusterPool::Refresh(const platform::Context& ctx) {
  co_return co_await impl_->Refresh(ctx, true);
}

asio::awaitable<Result<Reply>> ClusterPool::Do(const platform::Context& ctx, std::string_view key, Command command,
                                               Durability durability) {
  co_return co_await impl_->Run(ctx, cluster::KeySlot(key),
                                Impl::Call{.command = &command, .sha = {}, .body = {}, .durability = durability});
}

asio::awaitable<Result<std::vector<Reply>>> ClusterPool::DoPipeline(const platform::Context& ctx,
                                                                   std::string_view key,
                                                                   std::vector<Command> commands) {
  co_return co_await impl_->RunPipeline(ctx, cluster::KeySlot(key), std::move(commands));
}

asio::awaitable<Result<std::vector<Reply>>> ClusterPool::DoEach(const platform::Context& ctx,
                                                               std::vector<Command> reads) {
  if (reads.empty()) co_return std::vector<Reply>{};
  if (!impl_->Loaded()) {
    auto st = co_await impl_->Refresh(ctx, false);
    if (!st) co_return Fail(st.error());
  }
  // The reads of each primary, in their order; a slot nobody serves yet goes with the first group,
  // whose node then redirects it.
  std::vector<std::pair<std::optional<Node>, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto key = CommandKey(reads[i]);
    const std::optional<Node> owner = impl_->Owner(key ? cluster::KeySlot(*key) : -1);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == owner; });
    if (g == groups.end()) {
      groups.emplace_back(owner, std::vector<std::size_t>{});
      g = std::prev(groups.end());
    }
    g->second.push_back(i);
  }
  std::vector<Reply> out(reads.size());
  for (auto& [owner, indexes] : groups) {
    std::vector<Command> batch;
    batch.reserve(indexes.size());
    for (std::size_t i : indexes) batch.push_back(std::move(reads[i]));
    const auto key = CommandKey(batch.front());
    auto replies = co_await impl_->RunPipeline(ctx, key ? cluster::KeySlot(*key) : -1, std::move(batch));
    if (!replies) co_return Fail(std::move(replies).error());
    for (std::size_t j = 0; j < indexes.size(); ++j) out[indexes[j]] = std::move((*replies)[j]);
  }
  co_return out;
}

asio::awaitable<Result<Reply>> ClusterPool::DoScript(const platform::Context& ctx, std::string_view sha,
                                                     std::string_view body, Command args, Durability durability) {
  auto slot = cluster::ScriptSlot(args);
  if (!slot) co_return Fail(slot.error());
  co_return co_await impl_->Run(ctx, slot->value_or(-1),
                                Impl::Call{.command = &args, .sha = sha, .body = body, .durability = durability});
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
