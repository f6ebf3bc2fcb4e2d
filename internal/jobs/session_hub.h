#pragma once
// The agents' sessions as the dispatcher sees them: who is connected, and a way to hand a task to
// one. cmd/server binds it to the WebSocket hub.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/types/types.h"

namespace orvanta::jobs {

/// A live agent connection: its session ID (restaurant:branch:printer as received), the printer it
/// serves (trimmed), and the executor its tasks run on, where the worker serving it runs too.
struct AgentSession {
  std::string ID;
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  boost::asio::any_io_executor Executor;
};

/// What a delivery gives back: a context that ends when the very connection the task went out on
/// has ended (also when a newer connection has taken its ID meanwhile).
using ConnectionDone = std::shared_ptr<const platform::Context>;

/// Where the dispatcher finds the agents' live sessions and hands them tasks.
class SessionHub {
 public:
  virtual ~SessionHub() = default;

  /// The live session registered under the ID, if any.
  virtual std::optional<AgentSession> Lookup(const std::string& sessionID) const = 0;
  /// Queues the task on the live session with that ID; fails when there is none or its send queue is
  /// full.
  virtual platform::Result<ConnectionDone> Deliver(const std::string& sessionID, const types::PrinterTask& task) = 0;
};

}  // namespace orvanta::jobs
