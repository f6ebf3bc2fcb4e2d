#pragma once
// A connection of its own that stays subscribed to one Redis pub/sub channel and hands every message
// to a handler. It reconnects by itself (after 100 ms, doubling up to 2 s) and checks a quiet
// connection with PING, dropping one whose answer is overdue. With Options::Primary set it follows
// the primary: each connection goes to the primary known then, and a move of the primary ends the
// connection on the old one at once. Messages sent while it is not subscribed are lost: it serves
// hints that have another way to arrive.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/redis/conn.h"

namespace orvanta::redis {

class Subscriber {
 public:
  using Handler = std::function<void(std::string_view message)>;

  /// Connects and subscribes on a strand of `executor`, calling `handler` there for each message, and
  /// `onSubscribed` (when given) each time the subscription is confirmed, after every reconnect too.
  static std::shared_ptr<Subscriber> Start(boost::asio::any_io_executor executor, Options options,
                                           std::string channel, Handler handler,
                                           std::function<void()> onSubscribed = {});
  /// Where each new connection goes (host, port, credentials); nullopt: nowhere yet, try again later.
  using Target = std::function<std::optional<Options>()>;
  /// The same, asking `target` before every connection.
  static std::shared_ptr<Subscriber> Start(boost::asio::any_io_executor executor, Target target,
                                           std::string channel, Handler handler,
                                           std::function<void()> onSubscribed = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  /// Unsubscribes for good: the connection is closed and no message reaches the handler afterwards.
  /// Safe from any thread, and more than once.
  void Close();
  /// Ends the current connection and makes the next one at once (a new target). Safe from any thread.
  void Reconnect();

  struct Impl;

 private:
  explicit Subscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
