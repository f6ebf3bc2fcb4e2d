/*
 * Implements both forms of Commands and the free functions around them. Over one Redis, calls go
 * straight to the pool; over a cluster, a call is first checked for what a cluster cannot do, then
 * given to the pool with a routing key taken from its arguments. CommandKey finds that key, and an
 * empty routing string stands for a command that has none. Listing the branches and visiting them
 * share by share is built on Commands::Do alone. Connect picks the form and hands it a pool of its
 * own.
 */
#include "internal/redis/commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "internal/redis/cluster_pool.h"
#include "internal/redis/errors.h"
#include "internal/redis/script.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Folds ASCII letters of `word` only, so `upper` must already be in capitals: "get" matches "GET",
// but nothing lower-case in `upper` can match. Comparing the sizes first keeps std::equal from
// reading past the end of `upper`.
bool SameWord(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() && std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
         });
}

// Commands that name no key in their first argument.
constexpr std::array<std::string_view, 16> kKeyless{"PING",   "TIME",  "INFO",   "MULTI",  "EXEC",   "DISCARD",
                                                    "SCRIPT", "ROLE",  "CLUSTER", "ASKING", "CLIENT", "CONFIG",
                                                    "HELLO",  "AUTH",  "SELECT",  "WAIT"};
// Commands over the whole keyspace of one node: on a cluster they would see one shard's keys only.
constexpr std::array<std::string_view, 4> kWholeKeyspace{"SCAN", "KEYS", "FLUSHDB", "FLUSHALL"};

bool OneOf(std::string_view verb, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return SameWord(verb, w); });
}

// EVAL and EVALSHA with every key in the argument list, as a script call is spelled.
Command ScriptArgs(std::vector<std::string>& keys, std::vector<std::string>& args) {
  Command out;
  out.reserve(1 + keys.size() + args.size());
  // The count goes first, as EVAL expects it after the script: keys {a, b} with args {x} give "2",
  // "a", "b", "x". The strings are moved out, so the caller's vectors must not be read afterwards.
  out.push_back(std::to_string(keys.size()));
  for (auto& k : keys) out.push_back(std::move(k));
  for (auto& a : args) out.push_back(std::move(a));
  return out;
}

}  // namespace

// The view points into `command`, so it must be copied before the command is moved or changed.
std::optional<std::string_view> CommandKey(const Command& command) {
  if (command.size() < 2) return std::nullopt;
  const std::string_view verb = command[0];
  if (SameWord(verb, "EVAL") || SameWord(verb, "EVALSHA") || SameWord(verb, "FCALL")) {
    // Verb, script, key count and first key make four elements; with fewer there is no key to
    // return.
    if (command.size() < 4) return std::nullopt;
    std::size_t n = 0;
    const std::string& count = command[2];
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // The whole count must be a number above zero: "1" leads to the first key, while "0" and "1x"
    // give nullopt.
    if (ec != std::errc() || end != count.data() + count.size() || n == 0) return std::nullopt;
    return std::string_view(command[3]);
  }
  // A verb in neither list is taken to have its key first, so a newly used command without a key
  // must be added to kKeyless, or its first argument would be used for routing.
  if (OneOf(verb, kKeyless) || OneOf(verb, kWholeKeyspace)) return std::nullopt;
  return std::string_view(command[1]);
}

asio::awaitable<Result<Reply>> RunScript(Commands& commands, const Context& ctx, const Script& script,
                                         std::vector<std::string> keys, std::vector<std::string> args,
                                         Durability durability) {
  co_return co_await commands.RunScript(ctx, script, std::move(keys), std::move(args), durability);
}

asio::awaitable<Status> LoadScripts(Commands& commands, const Context& ctx) {
  co_return co_await commands.LoadScripts(ctx);
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> ListBranches(Commands& commands,
                                                                                      const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string cursor = "0";
  // SSCAN uses cursor "0" both to start and to report the end, hence the test after the body. A
  // page may be empty while the cursor is not yet "0", so only the cursor ends the loop. A failure
  // on a later page drops what was gathered.
  do {
    Command scan{"SSCAN", GlobalKeys::Branches(), cursor, "COUNT", "1000"};
    Result<Reply> page = co_await commands.Do(ctx, std::move(scan));
    if (!page) co_return Fail(std::move(page).error());
    if (page->Elements.size() != 2) co_return Fail(Error("list branches: unexpected reply from redis"));
    cursor = page->Elements[0].Str;
    for (const Reply& member : page->Elements[1].Elements) {
      // Split at the first tab: "r1\tb2" gives ("r1", "b2"). Members without a tab are skipped.
      const auto tab = member.Str.find('\t');
      if (tab == std::string::npos) continue;
      out.emplace_back(member.Str.substr(0, tab), member.Str.substr(tab + 1));
    }
  } while (cursor != "0");
  co_return out;
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> BranchRound::Next(
    Commands& commands, const Context& ctx, std::vector<std::pair<std::string, std::string>> local) {
  // Taken before the listing, so that the time the listing takes counts towards the next share.
  const auto now = std::chrono::steady_clock::now();
  if (pos_ >= all_.size()) {
    auto listed = co_await ListBranches(commands, ctx);
    // On failure `last_` stays as it was, so the next pass that succeeds gets a share for the
    // whole time elapsed.
    if (!listed) co_return Fail(std::move(listed).error());
    all_ = std::move(*listed);
    pos_ = 0;
  }
  // The share of every branch that keeps a whole round within `full_`: all of them the first time.
  std::size_t share = all_.size();
  // With 100 branches, a 30 s period and 1 s since the last pass, 3.33 rounds up to 4 branches. A
  // gap longer than the period is capped at the whole list, and the minimum of 1 keeps very
  // frequent passes moving.
  if (last_ != std::chrono::steady_clock::time_point{} && full_.count() > 0) {
    const double part = std::chrono::duration<double>(now - last_) / full_;
    share = std::min(all_.size(), static_cast<std::size_t>(std::ceil(part * static_cast<double>(all_.size()))));
    share = std::max<std::size_t>(share, 1);
  }
  last_ = now;
  std::vector<std::pair<std::string, std::string>> out = std::move(local);
  // Sorted for the binary search below, and freed of duplicates so that a local branch is visited
  // once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  const std::size_t locals = out.size();
  // The share stops at the end of the list and does not wrap: at position 98 of 100 a share of 4
  // yields two, and the next call lists afresh. Local branches use up their place in the share
  // without being added again. Only the first `locals` entries are searched, as those appended
  // after them are not in order.
  for (std::size_t end = std::min(all_.size(), pos_ + share); pos_ < end; ++pos_) {
    if (!std::binary_search(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(locals), all_[pos_])) {
      out.push_back(all_[pos_]);
    }
  }
  co_return out;
}

// ---- One Redis ------------------------------------------------------------------------------------

asio::awaitable<Result<Reply>> PoolCommands::Do(const Context& ctx, Command command, Durability durability) {
  co_return co_await pool_->Do(ctx, std::move(command), durability);
}

asio::awaitable<Result<std::vector<Reply>>> PoolCommands::DoPipeline(const Context& ctx, std::vector<Command> commands) {
  co_return co_await pool_->DoPipeline(ctx, std::move(commands));
}

asio::awaitable<Result<std::vector<Reply>>> PoolCommands::DoEach(const Context& ctx, std::vector<Command> reads) {
  co_return co_await pool_->DoPipeline(ctx, std::move(reads));
}

asio::awaitable<Result<Reply>> PoolCommands::RunScript(const Context& ctx, const Script& script,
                                                       std::vector<std::string> keys, std::vector<std::string> args,
                                                       Durability durability) {
  // The qualification is needed: the member of the same name hides the free function. Passing the
  // Pool selects the overload for pools, not the one for Commands, which would call back into this
  // method.
  co_return co_await redis::RunScript(*pool_, ctx, script, std::move(keys), std::move(args), durability);
}

asio::awaitable<Status> PoolCommands::CheckPrimary(const Context& ctx) { co_return co_await pool_->CheckPrimary(ctx); }

asio::awaitable<Status> PoolCommands::LoadScripts(const Context& ctx) {
  co_return co_await redis::LoadScripts(*pool_, ctx);
}

void PoolCommands::Close() { pool_->Close(); }

// ---- A cluster ------------------------------------------------------------------------------------

ClusterCommands::ClusterCommands(ClusterPool& pool) : pool_(&pool) {}

// Relies on `owned_` being declared before `pool_`, and so initialised first.
ClusterCommands::ClusterCommands(std::unique_ptr<ClusterPool> pool) : owned_(std::move(pool)), pool_(owned_.get()) {}

// Defined here because the header only declares ClusterPool, and unique_ptr needs the complete
// type to delete it.
ClusterCommands::~ClusterCommands() = default;

asio::awaitable<Result<Reply>> ClusterCommands::Do(const Context& ctx, Command command, Durability durability) {
  // Only a bare PING is answered here, with a PONG made up once the pool's Ping succeeds. PING
  // with a message goes on below as a command without a key.
  if (!command.empty() && SameWord(command[0], "PING") && command.size() == 1) {
    Status st = co_await pool_->Ping(ctx);
    if (!st) co_return Fail(std::move(st).error());
    co_return Reply{.Type = Reply::Type::kStatus, .Str = "PONG", .Integer = 0, .Elements = {}};
  }
  if (!command.empty() && OneOf(command[0], kWholeKeyspace)) {
    co_return Fail(fmt::format("{} over the whole keyspace cannot run on a redis cluster", command[0]));
  }
  if (!command.empty() && (SameWord(command[0], "EVAL") || SameWord(command[0], "EVALSHA"))) {
    // Routed by every key, so that keys of two slots are refused before anything is sent.
    if (command.size() < 3) co_return Fail(fmt::format("{} without its key count", command[0]));
    // A copy from the key count onwards, the same layout ScriptArgs builds; `command` itself is
    // still to be sent. The slot found serves only as a check, since routing below goes by the
    // first key.
    Command args(command.begin() + 2, command.end());
    auto slot = cluster::ScriptSlot(args);
    if (!slot) co_return Fail(std::move(slot).error());
  }
  const std::optional<std::string_view> key = CommandKey(command);
  // Copied because `key` looks into `command`, which is moved away in the call below.
  const std::string routing = key ? std::string(*key) : std::string();
  co_return co_await pool_->Do(ctx, routing, std::move(command), durability);
}

asio::awaitable<Result<std::vector<Reply>>> ClusterCommands::DoPipeline(const Context& ctx,
                                                                        std::vector<Command> commands) {
  std::string routing;
  // The whole list is checked before anything is sent, so one refused command leaves the others
  // unrun.
  for (const Command& c : commands) {
    if (!c.empty() && OneOf(c[0], kWholeKeyspace)) {
      co_return Fail(fmt::format("{} over the whole keyspace cannot run on a redis cluster", c[0]));
    }
  }
  // The first command with a key decides the node: in MULTI, SET k v, EXEC the MULTI is passed
  // over and "k" is used.
  for (const Command& c : commands) {
    if (auto key = CommandKey(c)) {
      routing = std::string(*key);
      break;
    }
  }
  co_return co_await pool_->DoPipeline(ctx, routing, std::move(commands));
}

asio::awaitable<Result<std::vector<Reply>>> ClusterCommands::DoEach(const Context& ctx, std::vector<Command> reads) {
  for (const Command& c : reads) {
    if (!c.empty() && OneOf(c[0], kWholeKeyspace)) {
      co_return Fail(fmt::format("{} over the whole keyspace cannot run on a redis cluster", c[0]));
    }
  }
  co_return co_await pool_->DoEach(ctx, std::move(reads));
}

asio::awaitable<Result<Reply>> ClusterCommands::RunScript(const Context& ctx, const Script& script,
                                                          std::vector<std::string> keys,
                                                          std::vector<std::string> args, Durability durability) {
  co_return co_await pool_->DoScript(ctx, script.Sha(), script.Body(), ScriptArgs(keys, args), durability);
}

asio::awaitable<Status> ClusterCommands::CheckPrimary(const Context& ctx) { co_return co_await pool_->Ping(ctx); }

asio::awaitable<Status> ClusterCommands::LoadScripts(const Context& ctx) {
  // Loads one script at a time and stops at the first failure; those loaded before it stay loaded.
  for (const Script* s : AllScripts()) {
    Status st = co_await pool_->LoadScript(ctx, s->Body());
    if (!st) co_return st;
  }
  co_return Status{};
}

// Closes a borrowed pool as well as an owned one, so anyone else using that pool is cut off too.
void ClusterCommands::Close() { pool_->Close(); }

Result<std::unique_ptr<Commands>> Connect(platform::ExecutorSet executors, Options options, bool cluster) {
  if (!cluster) return std::unique_ptr<Commands>(new PoolCommands(std::make_unique<Pool>(std::move(executors), std::move(options))));
  // Settings a cluster cannot honour are refused before a pool is built, rather than ignored.
  if (options.Primary) return Fail("a redis cluster finds its primaries itself: it takes no sentinels");
  if (options.DB != 0) {
    return Fail(fmt::format("a redis cluster has database 0 only: REDIS_URL names database {}", options.DB));
  }
  return std::unique_ptr<Commands>(
      new ClusterCommands(std::make_unique<ClusterPool>(std::move(executors), std::move(options))));
}

}  // namespace orvanta::redis
