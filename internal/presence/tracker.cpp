/*
 * Holds the sessions connected to this server in one in-memory table and mirrors each into its
 * branch's presence hash, then reads those hashes back, together with the dispatch backlog, for
 * status lists. The writing methods change the table and build the Redis command under the mutex,
 * then start the command on the session's executor after the lock is released, so no caller waits
 * for Redis. Connected has to come first: the other session methods do nothing for a session ID
 * that is not in the table or is held by another connection. Both readers go through walk, which
 * pages a script over one branch and hands each row to a callback.
 */
#include "internal/presence/tracker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/presence/scripts.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/keys.h"
#include "internal/redis/script.h"

namespace orvanta::presence {

namespace asio = boost::asio;
using platform::Context;
using platform::Fail;
using platform::Result;

namespace {

// How long one presence write may take; a write that does not make it is made good by the next pong.
constexpr auto kWriteLimit = std::chrono::seconds(5);
// A report's detail is kept to this many bytes.
constexpr std::size_t kMaxDetail = 200;

// Wall-clock time, not a steady clock, because the values are stored in Redis and compared by
// other servers.
std::int64_t NowMs() { return platform::Time::Now().UnixMilli(); }

// A plain function, not a capturing lambda, for co_spawn (README, Layout: g++ 12 and coroutines, 3).
asio::awaitable<void> Send(redis::Commands& pool, redis::Command command) {
  // The write has its own time limit instead of a caller's context, since it is started detached.
  // The reply is dropped, and the pool is held by reference, so it must outlive these coroutines.
  auto ctx = platform::WithTimeout(Context::Background(), kWriteLimit);
  (void)co_await pool.Do(ctx.Get(), std::move(command));
}

const redis::Script kStatusScript(PresenceScriptFiles(), "status.lua");
const redis::Script kRemoveScript(PresenceScriptFiles(), "remove.lua");

asio::awaitable<void> SendRemove(redis::Commands& pool, std::vector<std::string> keys, std::vector<std::string> args) {
  // Nothing repeats a removal that fails: the session has already left the table, so no pong
  // refreshes its entry either, and it turns offline by age.
  auto ctx = platform::WithTimeout(Context::Background(), kWriteLimit);
  (void)co_await redis::RunScript(pool, ctx.Get(), kRemoveScript, std::move(keys), std::move(args));
}

// The piece of text that the remove script gets to recognise this connection's entry. It has to
// match byte for byte what Encode writes, so a change to the field's name or spacing there must be
// made here too.
std::string TokenNeedle(std::string_view token) { return fmt::format("\"token\":\"{}\"", token); }

}  // namespace

std::string PresenceKey(std::string_view restaurantID, std::string_view branchID) {
  return redis::presenceKey(restaurantID, branchID);
}

boost::json::value ToJSON(const PrinterStatus& s) {
  platform::ObjectWriter w;
  w.Field("printer_id", s.PrinterID).Field("online", s.Online);
  w.FieldIfPresent("connected_since_utc", s.ConnectedSince).FieldIfPresent("last_seen_utc", s.LastSeen);
  w.Field("condition", s.Condition).Field("condition_detail", s.ConditionDetail);
  w.Field("pending_tasks", s.PendingTasks).FieldIfPresent("oldest_pending_age_seconds", s.OldestPendingAgeSeconds);
  return w.Build();
}

// Passing one byte less than the zeroed buffer keeps a cut host name terminated, and a failed call
// leaves the host part empty. The random part tells apart processes with equal host name and
// process ID, as containers can have. Host "pos1", process 4711 and random bits 0xa3f give
// "pos1:4711:0a3f".
std::string NewServerID() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::random_device rd;
  return fmt::format("{}:{}:{:04x}", host, static_cast<long>(getpid()), rd() & 0xffff);
}

Tracker::Tracker(redis::Commands& pool, std::string serverID, std::chrono::milliseconds pingPeriod)
    : pool_(pool), serverID_(std::move(serverID)), pingPeriod_(pingPeriod) {}

// Reads a table entry by reference, so callers hold mu_. The whole entry is written each time, not
// a difference, which is why any later write makes up for a lost one.
std::vector<std::string> Tracker::writeCommand(const Live& live) const {
  return {"HSET", redis::BranchKeys(pool_.Layout(), live.session.RestaurantID, live.session.BranchID).Presence(),
          live.session.PrinterID,
          Encode(live.entry)};
}

void Tracker::Connected(SessionInfo session) {
  const std::int64_t now = NowMs();
  redis::Command write;
  // Copied out before the session is moved into the table below.
  asio::any_io_executor ex = session.Executor;
  {
    std::lock_guard lock(mu_);
    Live live{.session = std::move(session), .entry = {}};
    live.entry.Server = serverID_;
    // The counter makes the token new for each connection, even when a session ID comes back: the
    // first two on server "pos1:4711:0a3f" end in "/1" and "/2".
    live.entry.Token = fmt::format("{}/{}", serverID_, ++nextToken_);
    live.entry.SinceMs = now;
    live.entry.SeenMs = now;
    live.entry.PingMs = pingPeriod_.count();
    live.entry.ChangedMs = now;
    write = writeCommand(live);
    std::string id = live.session.SessionID;
    // A reconnect under the same session ID replaces the older connection's record. Late calls
    // from that older connection then fail the Connection comparison and change nothing.
    live_.insert_or_assign(std::move(id), std::move(live));
  }
  asio::co_spawn(ex, Send(pool_, std::move(write)), asio::detached);
}

void Tracker::Pong(const std::string& sessionID, const void* connection) {
  redis::Command write;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(sessionID);
    // The pointer is only compared, never followed, so a connection that has been replaced cannot
    // refresh its successor's entry.
    if (it == live_.end() || it->second.session.Connection != connection) return;
    it->second.entry.SeenMs = NowMs();
    write = writeCommand(it->second);
    ex = it->second.session.Executor;
  }
  asio::co_spawn(ex, Send(pool_, std::move(write)), asio::detached);
}

bool Tracker::Reported(const std::string& sessionID, const void* connection, std::string_view condition,
                       std::string_view detail) {
  if (!KnownCondition(condition)) return false;
  // Cut before the comparison below, so that an over-long detail sent again equals the stored one
  // and causes no write.
  detail = detail.substr(0, kMaxDetail);
  redis::Command write;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(sessionID);
    if (it == live_.end() || it->second.session.Connection != connection) return false;
    Entry& e = it->second.entry;
    // A report that changes nothing costs nothing: the pongs keep the entry fresh.
    if (e.Condition == condition && e.Detail == detail) return true;
    const std::int64_t now = NowMs();
    // Only a new condition moves this time; a new detail under the same condition leaves it, so it
    // still tells how long the condition has lasted.
    if (e.Condition != condition) e.ChangedMs = now;
    e.Condition = std::string(condition);
    e.Detail = std::string(detail);
    e.SeenMs = now;
    write = writeCommand(it->second);
    ex = it->second.session.Executor;
  }
  asio::co_spawn(ex, Send(pool_, std::move(write)), asio::detached);
  return true;
}

void Tracker::Ended(const std::string& sessionID, const void* connection) {
  std::vector<std::string> keys, args;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(sessionID);
    if (it == live_.end() || it->second.session.Connection != connection) return;
    // This refers into the table, so the keys, arguments and executor are all copied out before
    // the erase.
    const Live& live = it->second;
    keys = {redis::BranchKeys(pool_.Layout(), live.session.RestaurantID, live.session.BranchID).Presence()};
    args = {live.session.PrinterID, TokenNeedle(live.entry.Token)};
    ex = live.session.Executor;
    live_.erase(it);
  }
  asio::co_spawn(ex, SendRemove(pool_, std::move(keys), std::move(args)), asio::detached);
}

asio::awaitable<Result<std::vector<Tracker::Pending>>> Tracker::PendingByPrinter(const Context& ctx) {
  // The branches: on a cluster every branch (each walked on its own shard); on one Redis those with
  // dispatch streams.
  std::vector<std::pair<std::string, std::string>> branches;
  if (pool_.Layout() == redis::KeyLayout::kCluster) {
    auto all = co_await redis::ListBranches(pool_, ctx);
    if (!all) co_return Fail(std::move(all).error());
    branches = std::move(*all);
  } else {
    std::string cursor = "0";
    // A page may be empty while the scan goes on; only a returned cursor of "0" ends it.
    do {
      redis::Command scan{"SSCAN", redis::dispatchBranchesKey(), cursor, "COUNT", "200"};
      auto page = co_await pool_.Do(ctx, std::move(scan));
      if (!page) co_return Fail(std::move(page).error());
      if (page->Elements.size() != 2) co_return Fail(std::string("pending tasks: unexpected reply from redis"));
      cursor = page->Elements[0].Str;
      for (const redis::Reply& member : page->Elements[1].Elements) {
        // Members have the form BranchMember writes, split at the first tab: "r1", tab, "b2" gives
        // restaurant r1 and branch b2. A member without a tab is skipped.
        auto tab = member.Str.find('\t');
        if (tab == std::string::npos) continue;
        branches.emplace_back(member.Str.substr(0, tab), member.Str.substr(tab + 1));
      }
    } while (cursor != "0");
  }
  std::vector<Pending> out;
  for (auto& [restaurantID, branchID] : branches) {
    std::set<std::string> seen;  // a scan may give a printer twice
    const std::function<void(Row)> each = [&](Row row) {
      if (seen.insert(row.PrinterID).second) {
        out.push_back({restaurantID, branchID, std::move(row.PrinterID), row.Tasks});
      }
    };
    // One branch that fails fails the whole call, so a caller never takes a partial list for a
    // complete one.
    auto walked = co_await walk(ctx, restaurantID, branchID, "pending", each);
    if (!walked) co_return Fail(std::move(walked).error());
  }
  co_return out;
}

asio::awaitable<Result<std::vector<PrinterStatus>>> Tracker::Statuses(const Context& ctx, std::string restaurantID,
                                                                      std::string branchID) {
  // By printer ID: in order, and once however often the scans give it.
  std::map<std::string, PrinterStatus> found;
  const std::function<void(Row)> each = [&](Row row) {
    if (found.contains(row.PrinterID)) return;
    PrinterStatus s;
    s.PrinterID = row.PrinterID;
    s.PendingTasks = row.Tasks;
    // A negative OldestMs means no oldest task is known, and the age stays unset. Otherwise it is
    // in whole seconds, rounded down: now 10500 and oldest 8000 give 2. Clocks that disagree could
    // make it negative, hence the floor of 0.
    if (row.OldestMs >= 0 && s.PendingTasks > 0) {
      s.OldestPendingAgeSeconds = std::max<std::int64_t>(0, (row.NowMs - row.OldestMs) / 1000);
    }
    // A missing entry and one that does not decode are treated alike: the printer stays listed,
    // offline and "unknown". A stale entry adds only the last-seen time, because its condition may
    // no longer hold.
    if (auto e = row.Entry ? Decode(*row.Entry) : std::nullopt) {
      s.LastSeen = platform::Time::FromUnixNanos(e->SeenMs * 1'000'000);
      s.Online = Online(*e, row.NowMs);
      if (s.Online) {
        s.ConnectedSince = platform::Time::FromUnixNanos(e->SinceMs * 1'000'000);
        if (!e->Condition.empty()) {
          s.Condition = e->Condition;
          s.ConditionDetail = e->Detail;
        }
      }
    }
    std::string id = row.PrinterID;
    found.emplace(std::move(id), std::move(s));
  };
  // The walks of a list's kinds, in this order: a printer is given in the first that holds it.
  const std::array<const char*, 3> kinds{"registered", "present", "streams"};
  for (const char* kind : kinds) {
    auto walked = co_await walk(ctx, restaurantID, branchID, kind, each);
    if (!walked) co_return Fail(std::move(walked).error());
  }
  std::vector<PrinterStatus> out;
  out.reserve(found.size());
  for (auto& [id, s] : found) out.push_back(std::move(s));
  co_return out;
}

// The callback and the IDs are taken by reference and used across suspensions, so the caller must
// keep them alive until the walk ends. Rows already handed over are not taken back when a later
// page fails; both callers then drop what they gathered.
asio::awaitable<platform::Status> Tracker::walk(const Context& ctx, const std::string& restaurantID,
                                                const std::string& branchID, const char* kind,
                                                const std::function<void(Row)>& each) {
  // Redis rejects a scan COUNT below 1, so a Slice of 0 or less is raised to 1.
  const std::string slice = std::to_string(std::max<std::int64_t>(1, Slice));
  std::string cursor = "0";
  do {
    // Built outside the co_await: g++ 12 mishandles a braced list inside one.
    const redis::BranchKeys k(pool_.Layout(), restaurantID, branchID);
    // The last key is a prefix that needs a printer ID added to name a stream. On a cluster it
    // carries the branch's tag like the others, so all four share a slot.
    std::vector<std::string> keys{k.PrintersSet(), k.Presence(), k.PrinterStreams(), k.StreamPrefix()};
    std::vector<std::string> args{std::string(redis::kDispatchGroup), std::to_string(NowMs()), kind, cursor, slice};
    auto reply = co_await redis::RunScript(pool_, ctx, kStatusScript, std::move(keys), std::move(args));
    if (!reply) co_return Fail(std::move(reply).error());
    // The reply is the time to judge by, the next cursor and the rows. A wrong outer shape fails
    // the walk, while a row without its four fields is just skipped.
    if (reply->Type != redis::Reply::Type::kArray || reply->Elements.size() != 3 ||
        reply->Elements[0].Type != redis::Reply::Type::kInteger) {
      co_return Fail(std::string("printer status: unexpected reply from redis"));
    }
    const std::int64_t now = reply->Elements[0].Integer;
    cursor = reply->Elements[1].Str;
    for (redis::Reply& row : reply->Elements[2].Elements) {
      if (row.Elements.size() != 4) continue;
      std::optional<std::string> entry;
      // Nil means no entry was read, and is kept apart from an entry with empty text.
      if (!row.Elements[1].IsNil()) entry = std::move(row.Elements[1].Str);
      each(Row{.PrinterID = std::move(row.Elements[0].Str),
               .Entry = std::move(entry),
               .Tasks = row.Elements[2].Integer,
               .OldestMs = row.Elements[3].Integer,
               .NowMs = now});
    }
  } while (cursor != "0" && !cursor.empty());
  co_return platform::Status{};
}

}  // namespace orvanta::presence
