#pragma once
// Who is online where, across every server on the same Redis. Each connected session keeps its
// printer's entry in the branch's presence hash (pj:presence:{restaurant}:{branch}, one field per
// printer): written on connect and on each report that changes the printer's condition, refreshed by
// one HSET per pong (the only cost of an idle agent), removed on disconnect. An entry older than two
// of its writer's ping periods counts as offline, so a server that crashed leaves nothing wrong for long.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/presence/entry.h"

namespace orvanta::redis {
class Commands;
}

namespace orvanta::presence {

/// The presence hash of a branch: pj:presence:{restaurant}:{branch}.
std::string PresenceKey(std::string_view restaurantID, std::string_view branchID);

/// One printer as GET /v1/printers/status shows it.
struct PrinterStatus {
  std::string PrinterID;
  bool Online = false;
  std::optional<platform::Time> ConnectedSince;  // while online
  std::optional<platform::Time> LastSeen;        // whenever an entry is there, even a stale one
  std::string Condition = "unknown";             // as reported while online; "unknown" otherwise
  std::string ConditionDetail;
  std::int64_t PendingTasks = 0;
  std::optional<std::int64_t> OldestPendingAgeSeconds;
};

/// {"printer_id","online","connected_since_utc","last_seen_utc","condition","condition_detail",
/// "pending_tasks","oldest_pending_age_seconds"}, times left out when unknown.
boost::json::value ToJSON(const PrinterStatus& s);

/// A session as presence knows it: the connection (for identity only), its printer, and where its
/// writes run.
struct SessionInfo {
  std::string SessionID;
  const void* Connection = nullptr;
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  boost::asio::any_io_executor Executor;
};

class Tracker {
 public:
  /// `serverID` names this server in the entries; `pingPeriod` is its sessions' ping period.
  Tracker(redis::Commands& pool, std::string serverID, std::chrono::milliseconds pingPeriod);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  /// A session connected: its entry is written, condition unknown. Never blocks.
  void Connected(SessionInfo session);
  /// A pong came back: the entry's last sign of life moves, in one HSET. Never blocks.
  void Pong(const std::string& sessionID, const void* connection);
  /// The agent reported its printer's condition. False when the report is ignored (a condition not
  /// known, or a connection that no longer holds the ID); the entry is written only when the condition
  /// or detail changed. Never blocks.
  bool Reported(const std::string& sessionID, const void* connection, std::string_view condition,
                std::string_view detail);
  /// The session ended: its entry is removed, unless another connection wrote it since. Never blocks.
  void Ended(const std::string& sessionID, const void* connection);

  /// Printers read per script call (the scans' COUNT) unless set otherwise.
  static constexpr std::int64_t kDefaultSlice = 100;
  /// Printers read per script call.
  std::int64_t Slice = kDefaultSlice;

  /// One printer with tasks pending, as Pending gives it.
  struct Pending {
    std::string RestaurantID;
    std::string BranchID;
    std::string PrinterID;
    std::int64_t Tasks = 0;
  };
  /// Every printer, of any branch with dispatch streams, that has tasks not yet acknowledged; idle
  /// printers are left out. Read a slice of a branch per script call.
  boost::asio::awaitable<platform::Result<std::vector<Pending>>> PendingByPrinter(const platform::Context& ctx);

  /// Every printer of the branch that is registered, has an entry, or has a dispatch stream, in
  /// printer-ID order. Read a slice per script call, so that Redis serves others between two slices
  /// however large the branch is.
  boost::asio::awaitable<platform::Result<std::vector<PrinterStatus>>> Statuses(const platform::Context& ctx,
                                                                                std::string restaurantID,
                                                                                std::string branchID);

 private:
  struct Live {
    SessionInfo session;
    Entry entry;
  };
  /// The entry's write: HSET of the printer's field.
  std::vector<std::string> writeCommand(const Live& live) const;
  /// One printer as the status script gives it.
  struct Row {
    std::string PrinterID;
    std::optional<std::string> Entry;  // the presence entry as stored, when read
    std::int64_t Tasks = 0;
    std::int64_t OldestMs = -1;
    std::int64_t NowMs = 0;
  };
  /// Walks one of the status script's walks ("registered", "present", "streams", "pending") over the
  /// branch, a slice per call, handing each printer to `each`.
  boost::asio::awaitable<platform::Status> walk(const platform::Context& ctx, const std::string& restaurantID,
                                                const std::string& branchID, const char* kind,
                                                const std::function<void(Row)>& each);

  redis::Commands& pool_;
  std::string serverID_;
  std::chrono::milliseconds pingPeriod_;
  std::uint64_t nextToken_ = 0;  // under mu_
  std::mutex mu_;                // guards live_; held for table updates only
  std::unordered_map<std::string, Live> live_;
};

/// An identifier for this server process: host name, process ID and a random part.
std::string NewServerID();

}  // namespace orvanta::presence
