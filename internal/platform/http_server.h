#pragma once
// The HTTP listener: accept loop, one coroutine per connection on its own strand, read / write /
// idle time-outs, bounded requests, and a graceful shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/executor_set.h"
#include "internal/platform/http.h"

namespace orvanta::platform::http {

/// Largest request body the server reads; larger ones get 413.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
/// Largest request head (request line and header fields); larger ones get 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 << 10;

/// The error with which serving ends after `Shutdown`: the normal way out, not a fault.
inline constexpr ErrorKind kServerClosed{"http: Server closed"};

struct ServerOptions {
  std::string Port;  // listen address is ":" + port, on every interface
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(30)};
  std::size_t MaxBodyBytes = kMaxBodyBytes;
  std::size_t MaxHeaderBytes = kMaxHeaderBytes;
};

class Server {
 public:
  /// `handler` serves every request (usually a Mux's Serve); nothing is bound until ListenAndServe.
  Server(boost::asio::any_io_executor executor, ServerOptions options, Handler handler);
  /// The same with connections spread round-robin over several executors (the io_contexts of an
  /// IoPool); a connection needs no strand where each executor is run by one thread. The first accepts.
  Server(ExecutorSet executors, ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds ":port" and serves until Shutdown (then gives kServerClosed) or a listener failure.
  boost::asio::awaitable<Status> ListenAndServe();
  /// Stops accepting, closes idle connections and waits for requests in progress until they end
  /// or `ctx` ends (then gives the context's error). Connections taken over by a handler are not
  /// waited for.
  boost::asio::awaitable<Status> Shutdown(const Context& ctx);
  /// The bound port once listening (useful with port "0"), else 0.
  std::uint16_t BoundPort() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::http
