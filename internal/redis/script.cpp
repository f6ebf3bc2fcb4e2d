#include "internal/redis/script.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

#include "internal/redis/errors.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// How long a caller that found a script missing waits for the load another caller started.
constexpr auto kLoadWait = std::chrono::seconds(5);

// A load of every script under way on one pool: the callers waiting for it, woken when it ends.
struct Flight {
  std::vector<std::function<void()>> wake;
};

// Every script made, for LoadScripts (scripts are made at namespace scope of the translation units
// that run them, before main), and the loads under way, one per pool at most: a server that lost its
// scripts (a restart, a failover) gets them in one round trip however many callers find them missing.
struct Registry {
  std::mutex mu;
  std::vector<const Script*> scripts;
  std::map<const Pool*, std::shared_ptr<Flight>> flights;
};

Registry& Scripts() {
  static Registry r;
  return r;
}

std::string Sha1Hex(std::string_view text) {
  boost::uuids::detail::sha1 hash;
  hash.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  hash.get_digest(digest);
  return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", digest[0], digest[1], digest[2], digest[3], digest[4]);
}

bool IsNoScript(const platform::Error& e) { return e.Message().starts_with("NOSCRIPT"); }

Command Call(std::string_view verb, std::string_view what, std::vector<std::string>& keys,
             std::vector<std::string>& args) {
  Command cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.emplace_back(verb);
  cmd.emplace_back(what);
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

}  // namespace

Script::Script(std::span<const platform::EmbeddedFile> files, std::string_view name) : name_(name) {
  body_ = platform::FindEmbedded(files, name);
  if (body_.data() == nullptr) {
    std::fprintf(stderr, "script %.*s is not built in\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  sha_ = Sha1Hex(body_);
  Registry& r = Scripts();
  std::lock_guard lock(r.mu);
  r.scripts.push_back(this);
}

std::vector<const Script*> AllScripts() {
  Registry& r = Scripts();
  std::lock_guard lock(r.mu);
  return r.scripts;
}

namespace {

// SCRIPT LOAD of every script, in one pipeline.
asio::awaitable<Status> loadAll(Pool& pool, const platform::Context& ctx) {
  std::vector<Command> loads;
  {
    Registry& r = Scripts();
    std::lock_guard lock(r.mu);
    for (const Script* s : r.scripts) loads.push_back({"SCRIPT", "LOAD", std::string(s->Body())});
  }
  if (loads.empty()) co_return Status{};
  Result<std::vector<Reply>> replies = co_await pool.DoPipeline(ctx, std::move(loads));
  if (!replies) co_return Fail(std::move(replies).error());
  for (const Reply& reply : *replies) {
    if (reply.IsError()) co_return Fail(platform::Error::WithCause(reply.Str, platform::Error(kServerError)));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> LoadScripts(Pool& pool, const platform::Context& ctx) {
  Registry& r = Scripts();
  std::shared_ptr<Flight> flight;
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(r.mu);
    auto it = r.flights.find(&pool);
    if (it == r.flights.end()) {
      flight = std::make_shared<Flight>();
      r.flights.emplace(&pool, flight);
    } else {
      waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kLoadWait);
      it->second->wake.push_back([waiter] { asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); }); });
    }
  }
  if (waiter) {
    // Another caller is loading: its load serves this one too.
    (void)co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Status{};
  }
  Status st = co_await loadAll(pool, ctx);
  {
    std::lock_guard lock(r.mu);
    r.flights.erase(&pool);
  }
  for (auto& wake : flight->wake) wake();
  co_return st;
}

asio::awaitable<Result<Reply>> RunScript(Pool& pool, const platform::Context& ctx, const Script& script,
                                         std::vector<std::string> keys, std::vector<std::string> args,
                                         Durability durability) {
  Command call = Call("EVALSHA", script.Sha(), keys, args);
  Result<Reply> r = co_await pool.Do(ctx, call, durability);
  if (r || !IsNoScript(r.error())) co_return r;
  // Not known to this server (yet, or any more): every script is loaded, once for all the callers
  // that find one missing now, and the script is called by its SHA again.
  (void)co_await LoadScripts(pool, ctx);
  r = co_await pool.Do(ctx, call, durability);
  if (r || !IsNoScript(r.error())) co_return r;
  // Still missing (the load failed, or went to a server that is not the one answering now): this
  // script alone.
  Command load{"SCRIPT", "LOAD", std::string(script.Body())};
  Result<Reply> loaded = co_await pool.Do(ctx, std::move(load));
  if (!loaded) co_return Fail(std::move(loaded).error());
  co_return co_await pool.Do(ctx, std::move(call), durability);
}

}  // namespace orvanta::redis
