#pragma once

// The agent's life: sessions with the server, reconnect waits, and each delivered task printed (on
// the printer of -output, or into the log) and acknowledged. Beast stays inside connection.cpp.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "clients/agent/options.h"
#include "ticket/bitmap.h"

namespace spdlog {
class logger;
}

namespace orvanta::agent {

class Agent {
 public:
  Agent(boost::asio::io_context& io, Options opts, spdlog::logger& log);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// The logo printed at the top of every ticket (read before the agent starts).
  void SetLogo(ticket::Bitmap logo);

  /// Sessions and waits until a signal is found; then the shutdown line.
  boost::asio::awaitable<void> Run();

  /// A SIGINT or SIGTERM came in. Whatever the agent waits on (an opening, a read, a reconnect wait,
  /// the printer) is cut short, so that it ends within a second: a task being printed is still
  /// acknowledged, as far as the printer answers in that time.
  void Interrupt();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::agent
