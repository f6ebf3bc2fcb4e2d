#pragma once
// Sharded pub/sub over a Redis Cluster: any number of channels (SSUBSCRIBE), each on a connection
// to the primary that serves the channel's slot, one connection per primary, every message handed to
// one handler. When a channel's slot moves (the server ends its subscription with "sunsubscribe", or
// answers MOVED), the channel is subscribed on the new owner at once, after a fresh slot map; when a
// connection fails (its primary died), its channels wait 100 ms, doubling up to 2 s, and go wherever
// the map then says. `onSubscribed` runs for a channel after each confirmed subscription of it, so
// that its user can catch up on what was announced while it was not subscribed (messages sent then
// are lost).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/redis/cluster_pool.h"

namespace orvanta::redis {

class ClusterSubscriber {
 public:
  using Handler = std::function<void(std::string_view channel, std::string_view message)>;
  using SubscribedHandler = std::function<void(std::string_view channel)>;

  /// Starts with no channel, on a strand of `executor`, where the handlers run. `pool` gives the
  /// slot map and the nodes' options; it must outlive the subscriber (Close it first).
  static std::shared_ptr<ClusterSubscriber> Start(boost::asio::any_io_executor executor, ClusterPool& pool,
                                                  Handler handler, SubscribedHandler onSubscribed = {});
  ~ClusterSubscriber();
  ClusterSubscriber(const ClusterSubscriber&) = delete;
  ClusterSubscriber& operator=(const ClusterSubscriber&) = delete;

  /// Adds a channel (again: nothing). Safe from any thread.
  void Subscribe(std::string channel);
  /// Drops a channel; no message of it reaches the handler once the server has confirmed. Safe from
  /// any thread.
  void Unsubscribe(std::string channel);
  /// Ends every subscription for good; no message reaches the handler afterwards. Safe from any
  /// thread, and more than once.
  void Close();

  struct Impl;

 private:
  explicit ClusterSubscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
