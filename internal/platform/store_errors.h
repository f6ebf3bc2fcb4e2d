#pragma once
// Kinds of the store's own failures, so that callers which know the store only through an interface
// of their own can tell "the store could not answer" apart from "the store answered no" without
// reading messages. The Redis layer gives its failures these kinds (internal/redis/errors.h).

#include "internal/platform/error.h"

namespace orvanta::platform {

/// The store could not be reached or did not answer in time: dial failures, a dropped or closed
/// connection, an overdue reply, a protocol fault. Worth retrying later.
inline constexpr ErrorKind kStoreUnavailable{"redis unavailable"};
/// The store answered with an error reply of its own (LOADING, OOM, BUSY, READONLY, ...) that the
/// caller did not ask for as part of its own logic.
inline constexpr ErrorKind kStoreServerError{"redis server error"};
/// Carried besides kStoreUnavailable when nothing was sent, so the command certainly did not run.
inline constexpr ErrorKind kStoreNotSent{"redis command not sent"};
/// A durable write is on the primary but fewer replicas than asked confirmed it in time: it took
/// effect, but may be lost with a failover. Worth retrying later, with a key that makes the retry find
/// what the first attempt wrote.
inline constexpr ErrorKind kStoreNotReplicated{"redis write not confirmed by enough replicas"};

}  // namespace orvanta::platform
