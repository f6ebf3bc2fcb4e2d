/*
 * Builds errors that hold their cause through a shared pointer to const, forming a chain that Is
 * walks from the outermost error inward.
 */
#include "internal/platform/error.h"

namespace orvanta::platform {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message_.size());
  msg.append(prefix).append(": ").append(cause.message_);
  // The cause's text is copied into msg first, because moving the cause may empty its message.
  return WithCause(std::move(msg), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::OfKind(const ErrorKind& kind, Error cause) {
  Error e(kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace orvanta::platform
