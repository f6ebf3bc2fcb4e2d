#pragma once
// The agents' endpoint: authenticates connect requests on "/ws", keeps the table of live sessions
// (at most one per session ID), and moves messages between the network and the dispatcher through
// three hooks (connect, disconnect, acknowledgement) and SendJob.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/types/types.h"
#include "internal/ws/branch_context_resolver.h"
#include "internal/ws/presence_listener.h"
#include "internal/ws/session.h"

namespace orvanta::platform {
class Logger;
}

namespace orvanta::ws {

/// "session not found": no live session holds the ID.
inline constexpr platform::ErrorKind kSessionNotFound{"session not found"};

/// The close frame an older connection gets when a newer one with its session ID takes its place:
/// the agent learns why at once instead of staying connected and never served again.
inline constexpr std::uint16_t kReplacedCloseCode = 4001;
inline constexpr const char* kReplacedCloseReason = "replaced by a newer connection";

class Hub {
 public:
  using SessionHook = std::function<void(const std::shared_ptr<Session>&)>;
  /// Runs on the session's read task; the next message is read only once it returns.
  using AckHook = std::function<void(const std::shared_ptr<Session>&, types::AgentAck)>;

  /// A hub with no sessions; any hook may be empty.
  static std::unique_ptr<Hub> NewHub(SessionHook onConnect, SessionHook onDisconnect, AckHook onAck,
                                     SessionLimits limits = {});
  Hub(SessionHook onConnect, SessionHook onDisconnect, AckHook onAck, SessionLimits limits);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  /// The handler of "/ws". The resolver (null without the order database) lets agents connect with
  /// a branch API key; it must outlive the hub. A key the database cannot check in time is answered
  /// 503 with Retry-After, like on the API.
  platform::http::Handler ServeWS(std::string expectedToken, BranchContextResolver* resolver);

  /// Queues one task as "job.deliver" on the live session with that ID: "session not found" when
  /// there is none, "session send buffer full" when its queue is full.
  platform::Status SendJob(const std::string& sessionID, const types::PrinterTask& task);
  /// SendJob that also gives the session the message was queued on, so that the caller can tell
  /// when that very connection goes away.
  platform::Result<std::shared_ptr<Session>> Deliver(const std::string& sessionID, const types::PrinterTask& task);

  /// Sets who hears of connections, pongs and printer reports; before any session can connect. It must
  /// outlive the hub.
  void AttachPresence(PresenceListener& listener) { presence_ = &listener; }
  /// Where the hub reports a session replaced by a newer connection; before any session can connect.
  /// It must outlive the hub. Without one the hub writes nothing.
  void AttachLog(platform::Logger& log) { log_ = &log; }

  /// The live session registered under the ID, or null.
  std::shared_ptr<Session> Lookup(const std::string& sessionID) const;
  /// How many sessions are registered.
  std::size_t SessionCount() const;
  /// Takes every session out of the table and closes it with the WebSocket close code (1001 "going
  /// away" on shutdown, so that agents reconnect elsewhere at once); gives the sessions closed.
  std::vector<std::shared_ptr<Session>> CloseAll(std::uint16_t closeCode);

 private:
  friend class Session;

  boost::asio::awaitable<platform::http::Response> serve(platform::http::Request& request,
                                                         const auth::ScopeResolver& scopes);

  /// Enters the session in the table. An older one with its ID leaves the table and is closed with
  /// kReplacedCloseCode; it is returned (null when there was none).
  std::shared_ptr<Session> register_(const std::shared_ptr<Session>& session);
  /// Removes the session if the table holds this very session, and closes its send queue.
  void unregister(const std::shared_ptr<Session>& session);

  // Connects and ends of one session ID are handled one at a time, so whatever the interleaving
  // of a new connection and the end of an old one, the dispatcher hears of them in table order and
  // the newest live session keeps its worker. A stripe of locks, picked by the ID's hash, serves
  // every ID without a lock per ID. Only hooks and table updates run under them, never I/O.
  std::mutex& lifecycleLock(const std::string& sessionID);
  /// Register, then the connect hook, as one step.
  void connected(const std::shared_ptr<Session>& session);
  /// Unregister, then the disconnect hook unless a newer session holds the ID, as one step.
  void ended(const std::shared_ptr<Session>& session);
  void deliverAck(const std::shared_ptr<Session>& session, types::AgentAck ack);
  void pong(const Session& session);
  void printerStatus(const Session& session, std::string condition, std::string detail);
  const SessionLimits& limits() const { return limits_; }

  mutable std::shared_mutex mu_;  // guards sessionsByID_
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessionsByID_;
  SessionHook onConnect_;
  SessionHook onDisconnect_;
  AckHook onAck_;
  SessionLimits limits_;
  PresenceListener* presence_ = nullptr;
  platform::Logger* log_ = nullptr;
  std::array<std::mutex, 64> lifecycle_;
};

}  // namespace orvanta::ws
