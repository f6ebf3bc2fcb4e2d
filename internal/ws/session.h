#pragma once
// One agent connection: its identity, its bounded send queue, and the two tasks that own the stream
// (one reader, one writer). The WebSocket stream itself stays inside session.cpp, so users of a
// Session never pull in Beast.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"

namespace orvanta::ws {

class Hub;

/// "session send buffer full": the session's send queue already holds its capacity of messages.
inline constexpr platform::ErrorKind kSendBufferFull{"session send buffer full"};

/// The timing and size limits of agent connections, named in one place. Tests shorten them; the
/// server always runs with the defaults.
struct SessionLimits {
  /// Messages the send queue holds (pings and the close frame are not queued).
  std::size_t SendQueueCapacity = 64;
  /// Largest message accepted from an agent, in bytes; a larger one ends the session.
  std::size_t ReadLimit = 8192;
  /// How long the server waits for a pong: the read deadline, renewed by each pong only.
  std::chrono::nanoseconds PongWait = std::chrono::seconds(60);
  /// Interval of the server's pings.
  std::chrono::nanoseconds PingPeriod = std::chrono::seconds(54);
  /// Deadline of each write (a message, a ping, the close frame, the upgrade reply).
  std::chrono::nanoseconds WriteWait = std::chrono::seconds(10);
  /// How long a message may take from its first fragment to its last: a peer that trickles
  /// fragments (or sends empty ones forever) cannot hold a read open while answering pings.
  std::chrono::nanoseconds MessageWait = std::chrono::seconds(10);
};

/// Session ID: the restaurant, branch and printer as received, joined by ":".
std::string SessionID(std::string_view restaurantID, std::string_view branchID, std::string_view printerID);

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Conn;  // the stream, the queue and the timers; defined in session.cpp

  /// Takes the request's connection over and completes the WebSocket upgrade. Null when the
  /// upgrade failed; the WebSocket layer has then answered the request itself.
  static boost::asio::awaitable<std::shared_ptr<Session>> Upgrade(platform::http::Request& request,
                                                                  const SessionLimits& limits,
                                                                  std::string restaurantID, std::string branchID,
                                                                  std::string printerID);

  Session(std::unique_ptr<Conn> conn, std::string restaurantID, std::string branchID, std::string printerID);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;            // restaurant:branch:printer as received
  const std::string RestaurantID;  // trimmed
  const std::string BranchID;      // trimmed
  const std::string PrinterID;     // trimmed

  /// Encodes a record as JSON and queues it without waiting; "session send buffer full" when the
  /// queue is at capacity, and an error when the session has ended.
  template <class T>
  platform::Status SendJSON(const T& payload) {
    return SendText(platform::EncodeJSONOf(payload));
  }
  /// Queues an already encoded message, as SendJSON does.
  platform::Status SendText(std::string message);

  /// Starts the write task, then the read task, on the connection's executor.
  void Start(Hub& hub);

  /// The connection's executor, where the session's tasks run.
  boost::asio::any_io_executor Executor() const;
  /// A context that ends when the session has ended (its read task is over).
  const platform::Context& Done() const { return done_.Get(); }
  /// The agent's address as host:port, as seen when it connected.
  const std::string& RemoteAddress() const;

 private:
  friend class Hub;
  /// Closes the send queue: the write task sends a close frame (with `closeCode` and `reason`, no
  /// code when 0) and ends. Called by the hub only, under its write lock, when the session leaves the
  /// table. The reason must be a string literal: the write task reads it later.
  void closeQueue(std::uint16_t closeCode = 0, const char* reason = "");

  boost::asio::awaitable<void> readPump(Hub& hub);
  boost::asio::awaitable<void> writePump(Hub& hub);
  void handleMessage(Hub& hub, std::string_view text);

  std::unique_ptr<Conn> conn_;
  std::atomic<std::uint16_t> closeCode_{0};
  std::atomic<const char*> closeReason_{""};
  platform::ScopedContext done_ = platform::WithCancel(platform::Context::Background());
};

}  // namespace orvanta::ws
