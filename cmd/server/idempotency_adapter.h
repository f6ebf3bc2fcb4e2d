/*
 * Converts keys, tickets and replies between the API's types and the record store's, so that
 * neither side depends on the other. Begin returns a ticket with a state, a holder and a reply;
 * Complete and Release pass a holder back to the store, while Confirm goes by the key alone. All
 * four build the store's key from the same three fields, so equal API keys lead to the same
 * record.
 */
#pragma once
// The Idempotency-Key records in Redis as the API's idempotency store. The adapter only translates
// records; the rules of taking, keeping and letting go of a key stay in internal/idempotency.

#include <string>
#include <string_view>
#include <utility>

#include "internal/api/idempotency.h"
#include "internal/idempotency/store.h"

namespace orvanta::wiring {

class IdempotencyAdapter final : public api::IdempotencyStore {
 public:
  explicit IdempotencyAdapter(idempotency::RedisStore& records) : records_(records) {}

  boost::asio::awaitable<platform::Result<api::IdempotencyTicket>> Begin(const platform::Context& ctx,
                                                                         const api::IdempotencyKey& key,
                                                                         std::string_view body) override {
    // The converted key is a local of the coroutine, so it stays alive while the store call is
    // suspended. `body` is only a view: its bytes must outlive the call.
    const idempotency::Key k = toKey(key);
    auto t = co_await records_.Begin(ctx, k, body);
    if (!t) co_return platform::Fail(std::move(t).error());
    api::IdempotencyTicket ticket;
    ticket.State = toState(t->State);
    ticket.Holder = std::move(t->Holder);
    // The reply is carried over whatever the state is; nothing here checks that it holds one.
    ticket.Reply = api::KeptReply{t->Reply.Status, std::move(t->Reply.ContentType), std::move(t->Reply.Body),
                                  t->Reply.Unconfirmed};
    co_return ticket;
  }
  boost::asio::awaitable<platform::Status> Complete(const platform::Context& ctx, const api::IdempotencyKey& key,
                                                    std::string holder, api::KeptReply reply) override {
    const idempotency::Key k = toKey(key);
    // Filled by position: status, content type, body, unconfirmed flag. Reordering the fields of
    // either reply type means changing this line too.
    idempotency::KeptReply kept{reply.Status, std::move(reply.ContentType), std::move(reply.Body), reply.Unconfirmed};
    co_return co_await records_.Complete(ctx, k, std::move(holder), std::move(kept));
  }
  boost::asio::awaitable<platform::Status> Release(const platform::Context& ctx, const api::IdempotencyKey& key,
                                                   std::string holder) override {
    const idempotency::Key k = toKey(key);
    co_return co_await records_.Release(ctx, k, std::move(holder));
  }
  boost::asio::awaitable<platform::Status> Confirm(const platform::Context& ctx, const api::IdempotencyKey& key) override {
    const idempotency::Key k = toKey(key);
    co_return co_await records_.Confirm(ctx, k);
  }

 private:
  static idempotency::Key toKey(const api::IdempotencyKey& key) { return {key.RestaurantID, key.BranchID, key.Key}; }
  // The `enum` keyword is needed because a data member called State hides the plain name of the
  // type.
  static enum api::IdempotencyTicket::State toState(enum idempotency::Ticket::State s) {
    using From = enum idempotency::Ticket::State;
    using To = enum api::IdempotencyTicket::State;
    switch (s) {
      case From::kFirst:
        return To::kFirst;
      case From::kReplay:
        return To::kReplay;
      case From::kMismatch:
        return To::kMismatch;
      case From::kBusy:
        return To::kBusy;
    }
    // Reached only with a value outside the four enumerators, which then counts as busy and not as
    // a first request or a replay.
    return To::kBusy;
  }

  idempotency::RedisStore& records_;
};

}  // namespace orvanta::wiring
