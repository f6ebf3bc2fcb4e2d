/*
 * Drives the Redis record of an idempotency key through four Lua scripts, one for each RedisStore
 * operation. Begin polls its script until the record gives an answer or the wait ends, and Decode
 * turns each reply into a Ticket. A caller given kFirst passes the ticket's Holder to Complete or
 * Release, whose integer replies Held checks. Confirm takes no holder, since it works on a record
 * that is already answered. The store object keeps no per-key state, so what one call knows of
 * another comes from Redis or from the caller.
 */
#include "internal/idempotency/store.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/idempotency/fingerprint.h"
#include "internal/platform/embedded.h"
#include "internal/platform/uuid.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/keys.h"
#include "internal/redis/script.h"

namespace orvanta::idempotency {

// The files of internal/idempotency/lua, built in (internal/idempotency/CMakeLists.txt).
std::span<const platform::EmbeddedFile> IdempotencyScriptFiles();

namespace asio = boost::asio;
using IdempotencyTicket = Ticket;
using platform::Fail;
using platform::Result;
using platform::Status;
using redis::Reply;

namespace {

const redis::Script kBeginScript(IdempotencyScriptFiles(), "begin.lua");
const redis::Script kCompleteScript(IdempotencyScriptFiles(), "complete.lua");
const redis::Script kReleaseScript(IdempotencyScriptFiles(), "release.lua");
const redis::Script kConfirmScript(IdempotencyScriptFiles(), "confirm.lua");

platform::Error Unexpected() { return platform::Error("idempotency: unexpected reply from redis"); }

// The record's answer to Begin; nullopt for "pending".
Result<std::optional<IdempotencyTicket>> Decode(const Reply& reply, const std::string& holder) {
  // Elements[0] is read below without another check, so an empty array or a non-string state has
  // to be turned away here.
  if (reply.Type != Reply::Type::kArray || reply.Elements.empty() || reply.Elements[0].Type != Reply::Type::kString) {
    return Fail(Unexpected());
  }
  const std::string& state = reply.Elements[0].Str;
  IdempotencyTicket t;
  // An empty optional inside a successful Result tells Begin to poll again, while a failed Result
  // ends its loop.
  if (state == "pending") return std::optional<IdempotencyTicket>();
  if (state == "first") {
    t.State = IdempotencyTicket::State::kFirst;
    t.Holder = holder;
  } else if (state == "mismatch") {
    // The ticket carries neither a holder nor a reply, so the caller has nothing to complete or
    // replay.
    t.State = IdempotencyTicket::State::kMismatch;
  } else if (state == "done" && reply.Elements.size() == 5) {
    t.State = IdempotencyTicket::State::kReplay;
    const std::string& status = reply.Elements[1].Str;
    auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), t.Reply.Status);
    // The whole text must be a number: "200" gives 200, while "200x" stops early and an empty
    // string does not parse, and both fail as unexpected.
    if (ec != std::errc() || end != status.data() + status.size()) return Fail(Unexpected());
    t.Reply.ContentType = reply.Elements[2].Str;
    t.Reply.Body = reply.Elements[3].Str;
    t.Reply.Unconfirmed = reply.Elements[4].Str == "1";
  } else {
    return Fail(Unexpected());
  }
  return std::optional<IdempotencyTicket>(std::move(t));
}

// Shared by Complete and Release. A failed call keeps its own error, and of the integers only 1
// counts as success.
Status Held(const Result<Reply>& reply) {
  if (!reply) return Fail(reply.error());
  if (reply->Type != Reply::Type::kInteger) return Fail(Unexpected());
  if (reply->Integer != 1) return Fail("idempotency key no longer held");
  return {};
}

}  // namespace

std::string RecordKey(std::string_view restaurantID, std::string_view branchID, std::string_view key) {
  std::string out(redis::kKeyPrefix);
  out += ":idem:";
  out += restaurantID;
  out += ':';
  out += branchID;
  out += ':';
  // Hashing gives 64 hex digits whatever the key's length or characters, so a colon or blank in a
  // caller's key cannot alter the layout of the record's name.
  out += HexSHA256(key);
  return out;
}

RedisStore::RedisStore(redis::Commands& pool, Options options) : pool_(pool), options_(options) {}

asio::awaitable<Result<IdempotencyTicket>> RedisStore::Begin(const platform::Context& ctx,
                                                             const Key& key, std::string_view body) {
  using Clock = platform::Context::Clock;
  const std::string record = RecordKey(key.RestaurantID, key.BranchID, key.Key);
  const std::string fingerprint = RequestHash(body);
  // One token serves every poll of this call, so the ticket names the same holder whichever round
  // takes the key.
  const std::string holder = platform::NewUUID();
  const std::string hold = std::to_string(options_.Hold.count());
  // The wait ends a poll before the caller's deadline, so the last look still has time to answer.
  Clock::time_point waitUntil = Clock::now() + options_.Wait;
  if (auto deadline = ctx.Deadline()) waitUntil = std::min(waitUntil, *deadline - options_.Poll);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Built anew each round because the call below moves both vectors away.
    std::vector<std::string> keys{record};
    std::vector<std::string> args{fingerprint, holder, hold};
    auto reply = co_await redis::RunScript(pool_, ctx, kBeginScript, std::move(keys), std::move(args));
    if (!reply) co_return Fail(std::move(reply).error());
    auto ticket = Decode(*reply, holder);
    if (!ticket) co_return Fail(std::move(ticket).error());
    if (*ticket) co_return std::move(**ticket);
    // Another request holds the key: look again shortly, until the wait is over.
    if (Clock::now() + options_.Poll >= waitUntil) {
      IdempotencyTicket busy;
      busy.State = IdempotencyTicket::State::kBusy;
      co_return busy;
    }
    timer.expires_after(options_.Poll);
    boost::system::error_code ec;
    // A timer error lands in ec instead of being thrown; the context check that follows decides
    // whether to go on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (auto err = ctx.Err()) co_return Fail(*err);
  }
}

asio::awaitable<Status> RedisStore::Complete(const platform::Context& ctx, const Key& key,
                                             std::string holder, KeptReply reply) {
  std::vector<std::string> keys{RecordKey(key.RestaurantID, key.BranchID, key.Key)};
  // The script takes these by position. The flag goes as "1" or an empty string, matching Decode,
  // which reads only "1" as unconfirmed.
  std::vector<std::string> args{std::move(holder), std::to_string(reply.Status), std::move(reply.ContentType),
                                std::move(reply.Body), std::to_string(options_.Keep.count()),
                                reply.Unconfirmed ? "1" : ""};
  co_return Held(co_await redis::RunScript(pool_, ctx, kCompleteScript, std::move(keys), std::move(args)));
}

asio::awaitable<Status> RedisStore::Release(const platform::Context& ctx, const Key& key,
                                            std::string holder) {
  std::vector<std::string> keys{RecordKey(key.RestaurantID, key.BranchID, key.Key)};
  std::vector<std::string> args{std::move(holder)};
  co_return Held(co_await redis::RunScript(pool_, ctx, kReleaseScript, std::move(keys), std::move(args)));
}

asio::awaitable<Status> RedisStore::Confirm(const platform::Context& ctx, const Key& key) {
  std::vector<std::string> keys{RecordKey(key.RestaurantID, key.BranchID, key.Key)};
  std::vector<std::string> args;
  auto reply = co_await redis::RunScript(pool_, ctx, kConfirmScript, std::move(keys), std::move(args),
                                         redis::Durability::kReplicas);
  // The error is passed on unchanged, so the caller can tell missing replica confirmation from the
  // record being gone.
  if (!reply) co_return Fail(std::move(reply).error());
  if (reply->Type != Reply::Type::kInteger) co_return Fail(Unexpected());
  if (reply->Integer != 1) co_return Fail("idempotency key not answered");
  co_return Status{};
}

}  // namespace orvanta::idempotency
