#include "internal/redis/script.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

#include "internal/redis/errors.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Every script made, for LoadScripts. Scripts are made at namespace scope of the translation units
// that run them, before main.
struct Registry {
  std::mutex mu;
  std::vector<const Script*> scripts;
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

asio::awaitable<Result<Reply>> RunScript(Pool& pool, const platform::Context& ctx, const Script& script,
                                         std::vector<std::string> keys, std::vector<std::string> args) {
  Command call = Call("EVALSHA", script.Sha(), keys, args);
  Result<Reply> r = co_await pool.Do(ctx, call);
  if (r || !IsNoScript(r.error())) co_return r;
  // Not known to this server (yet, or any more): load it and call it by its SHA again.
  Command load{"SCRIPT", "LOAD", std::string(script.Body())};
  Result<Reply> loaded = co_await pool.Do(ctx, std::move(load));
  if (!loaded) co_return Fail(std::move(loaded).error());
  co_return co_await pool.Do(ctx, std::move(call));
}

asio::awaitable<Status> LoadScripts(Pool& pool, const platform::Context& ctx) {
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

}  // namespace orvanta::redis
