#pragma once
// Network peers for the agent's transport tests, each on its own thread and loopback port: a
// WebSocket endpoint (plain or TLS) that records what the agent sends, and an HTTP CONNECT proxy.
// They stand in for the server only where a test is about the wire (TLS, proxies, the exact bytes of
// messages); the agent's behaviour against the server is tested against the real one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/agent/test_ca.h"

namespace orvanta::testing {

/// One upgrade request as the peer received it.
struct UpgradeRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string server_name;                     // the TLS SNI; empty without one
};

class TestPeer {
 public:
  /// One message to send: text, or binary when `binary`.
  struct Frame {
    Frame(std::string t, bool b = false) : text(std::move(t)), binary(b) {}  // NOLINT: implicit from text
    /// `text`, sent only once a message holding `needle` has come from the agent on this connection.
    static Frame After(std::string needle, std::string text) {
      Frame f(std::move(text));
      f.after = std::move(needle);
      return f;
    }
    std::string text;
    bool binary;
    std::string after{};
  };
  struct Script {
    std::optional<KeyPair> tls{};      // serve wss with this certificate
    int refuse_status = 0;             // answer every request with this status instead of upgrading
    std::string refuse_body{};
    std::vector<Frame> send{};         // sent, in order, right after each upgrade
    bool close_after_send = false;     // then a close frame instead of waiting for the agent
    uint16_t close_code = 1000;        // the close frame's code
    std::string close_reason{};        // and its reason text
    bool hold_after_close = false;     // after the close frame, keep the TCP connection open and silent
    std::chrono::milliseconds ping_every{0};  // ping the agent this often while waiting (0: never)
  };

  explicit TestPeer(Script script);
  ~TestPeer();

  uint16_t Port() const;
  std::vector<UpgradeRequest> Requests() const;
  /// Every message received from agents, in order.
  std::vector<std::string> Received() const;
  /// When each of them came.
  std::vector<std::chrono::steady_clock::time_point> ReceivedTimes() const;
  /// Waits until at least `n` requests (or messages) have come.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// TCP connections accepted so far.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  /// A proxy that tunnels every CONNECT, or refuses each with `refuse_status` when not 0.
  explicit ConnectProxy(int refuse_status = 0);
  ~ConnectProxy();

  uint16_t Port() const;
  struct Request {
    std::string target;         // of "CONNECT target HTTP/1.1"
    std::string host;           // Host header
    std::string authorization;  // Proxy-Authorization header
  };
  std::vector<Request> Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
