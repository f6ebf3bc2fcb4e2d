#pragma once
// A WebSocket test agent: dials "/ws" on a loopback port and speaks to the server with timeouts, one
// call at a time. Pings are answered only while the test reads, so a test that stops reading plays an
// agent that stops answering pings. Beast stays inside ws_client.cpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::testing {

class WsClient {
 public:
  struct Impl;

  /// The outcome of a dial: a connected client, or the HTTP status and body of the refusal.
  struct Dialed {
    std::unique_ptr<WsClient> client;  // null when refused or failed
    int status = 0;                    // 101 when connected; 0 when nothing came back
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  /// Dials ws://127.0.0.1:port + target with the extra request headers.
  static Dialed Dial(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {});
  /// Dial that must succeed; throws std::runtime_error otherwise.
  static std::unique_ptr<WsClient> MustDial(uint16_t port, const std::string& target,
                                            const std::map<std::string, std::string>& headers = {});

  explicit WsClient(std::unique_ptr<Impl> impl);
  ~WsClient();

  /// The next message, or nullopt when none came within the time (or the connection ended: see Closed).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Reads until a message whose text contains `needle`; skips others.
  std::optional<std::string> ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True once a read failed because the connection ended (closed by the server, reset).
  bool Closed() const;
  /// The close code the server's close frame carried (0 when none came).
  int CloseCode() const;
  /// The reason text of that close frame.
  std::string CloseReason() const;
  /// Waits (reading, so pings are answered) until the server ends the connection; false on time-out.
  bool WaitClosed(std::chrono::milliseconds timeout);
  /// Sends one text (or binary) message; false on failure.
  bool Write(const std::string& text, bool binary = false);
  /// Sends one fragment of a message; `fin` ends the message.
  bool WriteFragment(const std::string& text, bool fin);
  /// Closes with a close frame, then the socket.
  void Close();
  /// Drops the TCP connection at once, without a close frame.
  void Drop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
