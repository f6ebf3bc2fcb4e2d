#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvanta::platform {

/// Identity of an error that callers must recognise without comparing text.
/// Declare one as an inline constant; two kinds are equal only if they are the same object.
struct ErrorKind {
  std::string_view Text;
};

/// An error value: a message, an optional kind and an optional wrapped cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  /// An error of a recognisable kind whose message is the kind's text.
  Error(const ErrorKind& kind) : message_(kind.Text), kind_(&kind) {}  // NOLINT(google-explicit-constructor)

  /// "prefix: cause", with the cause kept for `Is` and `Cause`.
  static Error Wrap(std::string_view prefix, Error cause);
  /// A message of one's own with the cause kept.
  static Error WithCause(std::string message, Error cause);
  /// An error of `kind` (its message the kind's text) that wraps `cause`: recognisable as both.
  static Error OfKind(const ErrorKind& kind, Error cause);

  const std::string& Message() const { return message_; }
  /// The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }
  /// True if this error or any error it wraps is of the given kind.
  bool Is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace orvanta::platform

template <>
struct fmt::formatter<orvanta::platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvanta::platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
