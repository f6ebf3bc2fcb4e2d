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

/// Carried besides kUnavailable when nothing was sent: a refused or failed dial, or no primary known
/// yet, so the command certainly did not run.
inline constexpr platform::ErrorKind kNotSent{"redis command not sent"};
/// A durable write (Durability::kReplicas) is on the primary but fewer replicas than asked confirmed it
/// in time: it took effect, but may be lost with a failover. Worth retrying later, with a key that
/// makes the retry find what the first attempt wrote.
inline constexpr platform::ErrorKind kNotReplicated{"redis write not confirmed by enough replicas"};

}  // namespace orvanta::redis
