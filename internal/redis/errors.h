#pragma once
// Kinds of the Redis layer's own failures, so callers can tell "the store could not answer" apart from
// "the store answered no" without reading messages. They are the store's kinds of platform, so that a
// caller that knows the store only through an interface of its own recognises them too.

#include "internal/platform/error.h"
#include "internal/platform/store_errors.h"

namespace orvanta::redis {

/// The store could not be reached or did not answer in time: dial failures, a dropped or closed
/// connection, an overdue reply, a protocol fault. Worth retrying later.
inline constexpr const platform::ErrorKind& kUnavailable = platform::kStoreUnavailable;
/// The server answered with an error reply (LOADING, OOM, BUSY, READONLY, ...) that the caller did
/// not ask for as part of its own logic.
inline constexpr const platform::ErrorKind& kServerError = platform::kStoreServerError;

/// Carried besides kUnavailable when nothing was sent: a refused or failed dial, or no primary known
/// yet, so the command certainly did not run.
inline constexpr const platform::ErrorKind& kNotSent = platform::kStoreNotSent;
/// A durable write (Durability::kReplicas) is on the primary but fewer replicas than asked confirmed it
/// in time: it took effect, but may be lost with a failover. Worth retrying later, with a key that
/// makes the retry find what the first attempt wrote.
inline constexpr const platform::ErrorKind& kNotReplicated = platform::kStoreNotReplicated;

}  // namespace orvanta::redis
