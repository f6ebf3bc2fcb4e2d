#pragma once
// One timer that watches a deadline which moves often: moving it is an assignment, and the timer is
// re-armed only when the deadline moves earlier than the moment it is set for, so a busy connection
// costs no timer work per request. When the deadline has passed, the owner's action runs.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvanta::platform {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  /// When the watched deadline is (Clock::time_point::max() for none); asked at each wake-up.
  using DueFn = std::function<Clock::time_point()>;
  /// Runs on the executor once the deadline has passed; gives whether to go on watching (the action
  /// may have moved the deadline).
  using ActionFn = std::function<bool()>;

  explicit Watchdog(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Starts watching. The timer keeps no owner alive: once `owner` is gone, nothing runs. The
  /// watchdog must live as long as the owner (be one of its members).
  void Start(std::weak_ptr<void> owner, DueFn due, ActionFn onDue) {
    owner_ = std::move(owner);
    due_ = std::move(due);
    onDue_ = std::move(onDue);
    stopped_ = false;
    arm();
  }
  /// Tells the watchdog the deadline moved to `when`; a move earlier than the armed moment re-arms.
  /// Call on the executor.
  void Moved(Clock::time_point when) {
    if (!stopped_ && when < armed_) timer_.cancel();
  }
  /// Stops for good: the action never runs after this.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool Stopped() const { return stopped_; }

 private:
  void arm() {
    armed_ = due_();
    timer_.expires_at(armed_);
    timer_.async_wait([this, owner = owner_](const boost::system::error_code&) {
      auto alive = owner.lock();
      if (!alive || stopped_) return;
      if (Clock::now() < due_()) {
        arm();  // woken early (the deadline moved earlier, or later)
        return;
      }
      if (onDue_()) {
        if (!stopped_) arm();
      } else {
        stopped_ = true;
      }
    });
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  DueFn due_;
  ActionFn onDue_;
  Clock::time_point armed_ = Clock::time_point::max();
  bool stopped_ = true;
};

}  // namespace orvanta::platform
