#include "internal/platform/in_flight.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/platform/context_await.h"

namespace orvanta::platform {

void InFlight::enter() {
  std::lock_guard lock(mu_);
  ++n_;
}

void InFlight::leave() {
  std::vector<std::shared_ptr<ScopedContext>> wake;
  {
    std::lock_guard lock(mu_);
    if (--n_ > 0) return;
    wake.swap(waiters_);
  }
  for (auto& w : wake) w->Cancel();
}

std::int64_t InFlight::Count() const {
  std::lock_guard lock(mu_);
  return n_;
}

boost::asio::awaitable<void> InFlight::WaitNone(Context ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto none = std::make_shared<ScopedContext>(WithCancel(Context::Background()));
  {
    std::lock_guard lock(mu_);
    if (n_ <= 0) co_return;
    waiters_.push_back(none);
  }
  co_await (WaitDone(none->Get()) || WaitDone(ctx));
  std::lock_guard lock(mu_);
  std::erase(waiters_, none);
}

}  // namespace orvanta::platform
