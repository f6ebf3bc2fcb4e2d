#pragma once
// Kinds of the Redis layer's own failures, so callers can tell "the store could not answer" apart from
// "the store answered no" without reading messages.

#include "internal/platform/error.h"

namespace orvanta::redis {

/// The store could not be reached or did not answer in time: dial failures, a dropped or closed
/// connection, an overdue reply, a protocol fault. Worth retrying later.
inline constexpr platform::ErrorKind kUnavailable{"redis unavailable"};
/// The server answered with an error reply (LOADING, OOM, BUSY, READONLY, ...) that the caller did
/// not ask for as part of its own logic.
inline constexpr platform::ErrorKind kServerError{"redis server error"};

}  // namespace orvanta::redis
