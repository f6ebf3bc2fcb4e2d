#pragma once

// The agent's WebSocket connection to the server. Beast and OpenSSL stay inside connection.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clients/agent/session_url.h"

namespace orvanta::agent {

/// Success, or the text of a failure as it goes into the log.
using Status = std::expected<void, std::string>;

/// One WebSocket connection: plain ("ws") or TLS ("wss"), direct or through an HTTP CONNECT proxy.
/// One read and one write at a time, all on the executor's one thread.
class Connection {
 public:
  explicit Connection(boost::asio::any_io_executor ex);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Connects to `url` (through `proxy` when there is one), shakes hands with TLS for "wss" (the
  /// server's certificate checked against the system's trust store and the host name) and upgrades to
  /// WebSocket; the whole opening gets `limit`.
  boost::asio::awaitable<Status> Open(const SessionURL& url, const std::optional<ProxyURL>& proxy,
                                      std::chrono::steady_clock::duration limit);
  /// The next text or binary message. Pings are answered and a close frame is returned as the
  /// standard says while it waits; a close ends the read with an error as soon as the answer is out,
  /// and so does a connection on which nothing at all (not even a ping) arrives for `idle`.
  boost::asio::awaitable<std::expected<std::string, std::string>> Read(std::chrono::steady_clock::duration idle);
  /// The code of the server's close frame once a read has ended on one; 0 otherwise.
  std::uint16_t CloseCode() const;
  /// The reason text of that close frame; empty when it had none.
  std::string CloseReason() const;
  /// Sends one text message.
  boost::asio::awaitable<Status> Write(std::string text);
  /// Closes the connection at once; an operation in progress fails.
  void Abort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the opening deadline's handler, which may outlive us
};

}  // namespace orvanta::agent
