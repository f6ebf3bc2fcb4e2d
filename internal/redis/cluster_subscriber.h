#pragma once
// A connection of its own that stays subscribed to one sharded pub/sub channel of a Redis Cluster
// (SSUBSCRIBE), on the primary that serves the channel's slot, and hands every message to a handler.
// When that slot moves (the server ends the subscription with "sunsubscribe"), or the primary fails
// over, or the node names another with MOVED, it asks the cluster for the slot map again and
// subscribes on the new owner at once; after a failed connection it waits 100 ms, doubling up to 2 s.
// `onSubscribed` runs after every confirmed subscription, so that a user can catch up on what was
// announced while it was not subscribed (messages sent then are lost).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/redis/cluster_pool.h"

namespace orvanta::redis {

class ClusterSubscriber {
 public:
  using Handler = std::function<void(std::string_view message)>;

  /// Subscribes on a strand of `executor`, calling `handler` there. `pool` gives the slot map and the
  /// nodes' options; it must outlive the subscriber (Close it first).
  static std::shared_ptr<ClusterSubscriber> Start(boost::asio::any_io_executor executor, ClusterPool& pool,
                                                  std::string channel, Handler handler,
                                                  std::function<void()> onSubscribed = {});
  ~ClusterSubscriber();
  ClusterSubscriber(const ClusterSubscriber&) = delete;
  ClusterSubscriber& operator=(const ClusterSubscriber&) = delete;

  /// Unsubscribes for good; no message reaches the handler afterwards. Safe from any thread, and more
  /// than once.
  void Close();

  struct Impl;

 private:
  explicit ClusterSubscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
