#pragma once

#include <memory>
#include <string>

namespace orvanta::ws {

class Session;

/// Hears of each agent's signs of life and of what it reports about its printer. Called on the
/// session's executor, never under a lock of the hub's table; must not block.
class PresenceListener {
 public:
  /// The session entered the table (after the connect hook).
  virtual void SessionConnected(const std::shared_ptr<Session>& session) = 0;
  /// A pong came back on the session.
  virtual void SessionPong(const Session& session) = 0;
  /// The agent sent "printer.status"; the texts are as received.
  virtual void PrinterStatus(const Session& session, std::string condition, std::string detail) = 0;
  /// The session ended and no newer session holds its ID (after the disconnect hook).
  virtual void SessionEnded(const std::shared_ptr<Session>& session) = 0;

 protected:
  ~PresenceListener() = default;
};

}  // namespace orvanta::ws
