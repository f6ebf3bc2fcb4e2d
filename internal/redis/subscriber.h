#pragma once
// A connection of its own that stays subscribed to one Redis pub/sub channel and hands every message
// to a handler. It reconnects by itself (after 100 ms, doubling up to 2 s) and checks a quiet
// connection with PING, dropping one whose answer is overdue. Messages sent while it is not
// subscribed are lost: it serves hints that have another way to arrive.

#include <functional>
#include <memory>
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
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  /// Unsubscribes for good: the connection is closed and no message reaches the handler afterwards.
  /// Safe from any thread, and more than once.
  void Close();

  struct Impl;

 private:
  explicit Subscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
