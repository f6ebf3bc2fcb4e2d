#pragma once

// One holder at a time among the coroutines of one thread: the printer takes one client at a time,
// and the WebSocket one write at a time.

#include <chrono>
#include <list>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::agent {

class Turn {
 public:
  /// Held until it goes out of scope, also when its coroutine is cancelled.
  class Guard {
   public:
    explicit Guard(Turn* t) : turn_(t) {}
    Guard(Guard&& o) noexcept : turn_(std::exchange(o.turn_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (turn_ != nullptr) turn_->release();
    }

   private:
    Turn* turn_;
  };

  /// Waits until no one else holds the turn, then holds it.
  boost::asio::awaitable<Guard> Take() {
    while (held_) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      // Leaves the queue however the wait ends; a waiter that was woken but is gone (its coroutine
      // cancelled) passes the wake-up on.
      struct Queued {
        Turn& turn;
        std::list<boost::asio::steady_timer*>::iterator it;
        ~Queued() {
          turn.waiting_.erase(it);
          if (!turn.held_ && !turn.waiting_.empty()) turn.waiting_.front()->cancel();
        }
      } queued{*this, waiting_.insert(waiting_.end(), &wait)};
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    held_ = true;
    co_return Guard(this);
  }

 private:
  void release() {
    held_ = false;
    if (!waiting_.empty()) waiting_.front()->cancel();
  }

  bool held_ = false;
  std::list<boost::asio::steady_timer*> waiting_;
};

}  // namespace orvanta::agent
