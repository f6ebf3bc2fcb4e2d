/*
 * Builds a tree of states in which a child points up to its parent and a parent below the root
 * holds callbacks that reach its children. Cancellation is pushed down: Cancel sets the flag, then
 * runs the callbacks, which cancel the children in turn. Deadlines are pulled instead: Err and
 * Deadline walk up the parents, so a passed deadline runs no callback. Each state has its own
 * mutex, released before callbacks run.
 */
#include "internal/platform/context.h"

#include <mutex>
#include <utility>
#include <vector>

namespace orvanta::platform {

namespace detail {
struct ContextState {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Context::Clock::time_point> deadline;
  // The parent whose deadline also bounds this context; kept alive while the child lives.
  std::shared_ptr<ContextState> parent;
  // Starts at 1 because id 0 marks an empty Registration.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      fns.swap(callbacks);
    }
    // Run after the unlock: a callback may drop a Registration on this state, whose destructor
    // takes the same mutex.
    for (auto& [id, fn] : fns) fn();
  }
};
}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  // The root is never cancelled and nothing registers on it (see OnCancel), so one shared, unchanging
  // root serves every caller without an allocation.
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  bool expired = false;
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(const_cast<ContextState*>(s)->mu);
    // A cancellation observed before the deadline wins, as it would with a live timer.
    if (s->cancelled) return Error(kCanceled);
    if (s->deadline && Clock::now() >= *s->deadline) expired = true;
    if (expired) break;
  }
  if (expired) return Error(kDeadlineExceeded);
  return std::nullopt;
}

bool Context::CanEnd() const { return state_->parent != nullptr; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> d;
  // No lock is needed, since parent and deadline are set before a state is shared. With 5 s left
  // here and 2 s on the parent, the parent's deadline is returned.
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!CanEnd()) return reg;  // the root never ends: nothing to register
  {
    std::lock_guard lock(state_->mu);
    // Checking and adding under one lock means a concurrent Cancel either takes this callback or
    // is seen here.
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the current registration, so the end of this block removes it from its state.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(s->mu);
    // Finds nothing once Cancel has taken the list; that callback may still be running, and this
    // does not wait for it.
    for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
      if (it->first == id_) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
        break;
      }
    }
  }
}

ScopedContext::ScopedContext(const Context& parent, std::optional<Context::Clock::time_point> deadline)
    : ctx_(std::make_shared<ContextState>()) {
  ctx_.state_->parent = parent.state_;
  ctx_.state_->deadline = deadline;
  // Weak, so the parent's callback list does not keep the child alive.
  std::weak_ptr<ContextState> weak = ctx_.state_;
  parent_link_ = parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
}

ScopedContext::~ScopedContext() {
  // The state is null after a move, and then there is nothing to cancel.
  if (ctx_.state_) ctx_.state_->Cancel();
}

void ScopedContext::Cancel() const { ctx_.state_->Cancel(); }

ScopedContext WithCancel(const Context& parent) { return ScopedContext(parent, std::nullopt); }

ScopedContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

ScopedContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ScopedContext(parent, deadline);
}

}  // namespace orvanta::platform
