#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/error.h"

namespace orvanta::platform {

/// Error of a context that was cancelled: "context canceled".
inline constexpr ErrorKind kCanceled{"context canceled"};
/// Error of a context whose deadline passed: "context deadline exceeded".
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

/// A cancellation handle with an optional deadline, passed first to every operation that leaves the
/// process. Copies share one state; cancelling a parent cancels every context derived from it.
/// The deadline is evaluated lazily, so a context needs no timer of its own: waiters arm one.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// The root context: never cancelled, no deadline.
  static Context Background();

  /// No error while the context lives; "context canceled" or "context deadline exceeded" once it ended.
  std::optional<Error> Err() const;
  /// The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  bool Done() const { return Err().has_value(); }
  /// False for the root context, which never ends; waiting on it is pointless.
  bool CanEnd() const;

  /// A registration that runs `fn` once when the context ends by cancellation (not by deadline,
  /// which waiters observe through their own timer). Removing it is RAII.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };
  /// Runs `fn` at once (on this thread) if the context is already cancelled; never runs it for the root.
  Registration OnCancel(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& State() const { return state_; }

 private:
  friend class ScopedContext;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

/// Owns a derived context: cancels (releases) it when it goes out of scope, on every way out.
class ScopedContext {
 public:
  ScopedContext(ScopedContext&&) noexcept = default;
  ScopedContext& operator=(ScopedContext&&) noexcept = default;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext();

  const Context& Get() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT(google-explicit-constructor)
  /// Cancels this context and everything derived from it; later calls do nothing.
  void Cancel() const;

 private:
  friend ScopedContext WithCancel(const Context&);
  friend ScopedContext WithTimeout(const Context&, std::chrono::nanoseconds);
  friend ScopedContext WithDeadline(const Context&, Context::Clock::time_point);
  ScopedContext(const Context& parent, std::optional<Context::Clock::time_point> deadline);
  Context ctx_;
  Context::Registration parent_link_;
};

/// A child that ends when the parent ends or when `Cancel` is called.
ScopedContext WithCancel(const Context& parent);
/// A child that also ends `timeout` from now.
ScopedContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
/// A child that also ends at `deadline`.
ScopedContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);

}  // namespace orvanta::platform
