#pragma once
// A count of things in flight (tasks out, workers alive) that a shutdown can wait on: the last one
// to leave wakes the waiters, so a wait costs nothing while the count moves.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"

namespace orvanta::platform {

class InFlight {
 public:
  /// One thing in flight for as long as it lives.
  class Token {
   public:
    explicit Token(InFlight& owner) : owner_(&owner) { owner_->enter(); }
    ~Token() { owner_->leave(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    InFlight* owner_;
  };

  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  /// Waits until nothing is in flight, or `ctx` ends.
  boost::asio::awaitable<void> WaitNone(Context ctx);
  std::int64_t Count() const;

 private:
  void enter();
  void leave();

  mutable std::mutex mu_;  // guards n_ and waiters_; held for the update only
  std::int64_t n_ = 0;
  std::vector<std::shared_ptr<ScopedContext>> waiters_;  // each ends when the count reaches zero
};

}  // namespace orvanta::platform
