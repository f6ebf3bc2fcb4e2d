#pragma once
// Idempotency-Key records in Redis. A key of a branch has one hash, pj:idem:{restaurant}:{branch}:{hex
// SHA-256 of the key}, with the fingerprint of the request that took it and its state: "pending" with the
// holder's token while the first request runs (the hash then lives only as long as a hold, so a holder
// that went away frees the key on its own), then "done" with the reply's status, content type and body
// for the rest of its time (24 h). Taking a key, keeping its reply and letting it go are each one Lua
// step, so however many requests bring a key at once, exactly one holds it. A reply kept "unconfirmed"
// (its job is on the primary, its replicas did not confirm it) is given again only after Confirm.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvanta::redis {
class Commands;
}

namespace orvanta::idempotency {

/// One key of one branch, as the caller sent it.
struct Key {
  std::string RestaurantID;
  std::string BranchID;
  std::string Key;
};

/// A reply as it is kept and given again.
struct KeptReply {
  int Status = 0;
  std::string ContentType;
  std::string Body;
  /// What the reply tells of is on the primary, and its replicas have not confirmed it: the reply is
  /// given again only once Confirm succeeds.
  bool Unconfirmed = false;
};

/// Where a request stands with its key.
struct Ticket {
  enum class State {
    kFirst,     // the key is this request's: it runs, then Completes or Releases with `Holder`
    kReplay,    // a request with the same body was answered: `Reply` is its reply
    kMismatch,  // the key is held or was answered for another body
    kBusy,      // the request holding the key was still running when the wait ended
  };
  enum State State = State::kFirst;
  std::string Holder;
  KeptReply Reply;
};

/// The record of a key: pj:idem:{restaurant}:{branch}:{hex SHA-256 of the key}.
std::string RecordKey(std::string_view restaurantID, std::string_view branchID, std::string_view key);

struct Options {
  /// How long a request holds a key it took. Longer than the longest a holder runs (the create's 8 s
  /// deadline plus the writes around it), so only a holder that went away loses its key this way.
  std::chrono::milliseconds Hold{30'000};
  /// How long a kept reply is given again.
  std::chrono::milliseconds Keep{std::chrono::hours(24)};
  /// How often a request waiting for a holder's reply looks again.
  std::chrono::milliseconds Poll{25};
  /// The longest a request waits for a holder's reply (never beyond its context's deadline).
  std::chrono::milliseconds Wait{9'000};
};

/// The records in Redis, with the calls the API's idempotency store makes (cmd/server binds the two).
class RedisStore final {
 public:
  /// Keeps the pool; sends nothing until the first request.
  explicit RedisStore(redis::Commands& pool, Options options = {});

  /// Takes the key for a request with `body` (compared as a JSON value: key order and blanks do not
  /// count). While another request holds it, waits for that one's reply until `Options::Wait` or
  /// shortly before `ctx`'s deadline (then kBusy); a holder that went away loses the key when its hold
  /// runs out, and a waiting request then takes it. Errors are the store failing.
  boost::asio::awaitable<platform::Result<Ticket>> Begin(const platform::Context& ctx, const Key& key,
                                                         std::string_view body);
  /// Fails with "idempotency key no longer held" when the hold ran out (or the key was never taken).
  boost::asio::awaitable<platform::Status> Complete(const platform::Context& ctx, const Key& key, std::string holder,
                                                    KeptReply reply);
  boost::asio::awaitable<platform::Status> Release(const platform::Context& ctx, const Key& key, std::string holder);
  /// Writes to the answered record of `key` and waits until the pool's replicas confirm that write
  /// (redis::Options::WaitReplicas; none: at once), so that they have all that came before it on the
  /// primary. Fails with the pool's kNotReplicated when fewer confirm in time, and with "idempotency
  /// key not answered" when the record is gone.
  boost::asio::awaitable<platform::Status> Confirm(const platform::Context& ctx, const Key& key);

 private:
  redis::Commands& pool_;
  Options options_;
};

}  // namespace orvanta::idempotency
