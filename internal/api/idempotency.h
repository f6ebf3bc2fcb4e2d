#pragma once
// What POST /v1/jobs needs of the store that remembers Idempotency-Key requests: a key of a branch is
// held by the first request that brings it, and its reply is kept for the requests that repeat it.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvanta::api {

/// One key of one branch, as the caller sent it.
struct IdempotencyKey {
  std::string RestaurantID;
  std::string BranchID;
  std::string Key;
};

/// A reply as it is kept and given again.
struct KeptReply {
  int Status = 0;
  std::string ContentType;
  std::string Body;
  /// The job the reply names is on the primary, and its replicas have not confirmed it: the reply is
  /// given again only once Confirm succeeds.
  bool Unconfirmed = false;
};

/// Where a request stands with its key.
struct IdempotencyTicket {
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

class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;

  /// Takes the key for a request with `body` (compared as a JSON value: key order and blanks do not
  /// count). While another request holds it, waits for that one's reply until the store's wait bound
  /// or shortly before `ctx`'s deadline (then kBusy); a holder that went away without an answer loses
  /// the key when its hold runs out, and a waiting request then takes it. Errors are the store failing.
  virtual boost::asio::awaitable<platform::Result<IdempotencyTicket>> Begin(const platform::Context& ctx,
                                                                            const IdempotencyKey& key,
                                                                            std::string_view body) = 0;
  /// Keeps `reply` as the key's answer, if `holder` still holds it; the key then lives its full time.
  virtual boost::asio::awaitable<platform::Status> Complete(const platform::Context& ctx, const IdempotencyKey& key,
                                                            std::string holder, KeptReply reply) = 0;
  /// Lets the key go without an answer, if `holder` still holds it: the next request with it runs anew.
  virtual boost::asio::awaitable<platform::Status> Release(const platform::Context& ctx, const IdempotencyKey& key,
                                                           std::string holder) = 0;
  /// For a reply kept Unconfirmed: succeeds once the store's replicas confirm they have everything the
  /// primary had when it was kept; an error otherwise (fewer confirmed in time, the store failing).
  virtual boost::asio::awaitable<platform::Status> Confirm(const platform::Context& ctx,
                                                           const IdempotencyKey& key) = 0;
};

}  // namespace orvanta::api
