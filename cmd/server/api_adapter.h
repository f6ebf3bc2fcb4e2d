/*
 * Lets the API's routes run on the Redis client while knowing only their own store interface. Each
 * method is a coroutine that awaits the client method of the same name and returns its status or
 * result untouched, so a failure reaches the route just as the client reported it. The adapter's
 * one member is a reference to the client.
 */
#pragma once
// The Redis store as the API's store: each route's operation forwarded as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/store.h"
#include "internal/redis/store.h"

namespace orvanta::wiring {

class APIStore final : public api::Store {
 public:
  // The client is borrowed: it must outlive this adapter and any call still suspended in it.
  explicit APIStore(redis::Client& client) : client_(client) {}

  // The context is held by reference across the co_await, here and in the methods below, so it has
  // to live until the awaitable has finished.
  boost::asio::awaitable<platform::Status> Ping(const platform::Context& ctx) override {
    co_return co_await client_.Ping(ctx);
  }
  boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                           types::PrinterRegistration registration) override {
    co_return co_await client_.RegisterPrinter(ctx, std::move(registration));
  }
  boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrinters(
      const platform::Context& ctx, std::string restaurantID, std::string branchID) override {
    co_return co_await client_.ListPrinters(ctx, std::move(restaurantID), std::move(branchID));
  }
  boost::asio::awaitable<platform::Result<types::JobDetails>> CreateJob(
      const platform::Context& ctx, types::CreatePrinterJobRequest request,
      std::optional<types::JobDetails>* unreplicated) override {
    // The caller's `unreplicated` pointer is handed on without being read or written here, so what
    // it points to must stay valid until the call completes.
    co_return co_await client_.CreateJob(ctx, std::move(request), unreplicated);
  }
  boost::asio::awaitable<platform::Result<types::JobDetails>> GetJobDetails(const platform::Context& ctx,
                                                                            std::string jobID) override {
    co_return co_await client_.GetJobDetails(ctx, std::move(jobID));
  }
  boost::asio::awaitable<platform::Result<std::vector<types::PrinterJob>>> SearchJobsByOrderRef(
      const platform::Context& ctx, std::string restaurantID, std::string branchID, std::string orderRef,
      std::int64_t limit) override {
    // Three strings in a row share one type, so a swapped pair would still compile; keep them in
    // the client's order.
    co_return co_await client_.SearchJobsByOrderRef(ctx, std::move(restaurantID), std::move(branchID),
                                                    std::move(orderRef), limit);
  }
  boost::asio::awaitable<platform::Result<std::vector<types::DLQEntry>>> ListDLQ(const platform::Context& ctx,
                                                                                std::string restaurantID,
                                                                                std::string branchID,
                                                                                std::int64_t limit) override {
    co_return co_await client_.ListDLQ(ctx, std::move(restaurantID), std::move(branchID), limit);
  }
  boost::asio::awaitable<platform::Result<types::ReplayResult>> ReplayFailedTasksByJob(
      const platform::Context& ctx, std::string jobID, std::optional<platform::Time> printBy) override {
    // A `printBy` without a value goes on as such; no default deadline is filled in here.
    co_return co_await client_.ReplayFailedTasksByJob(ctx, std::move(jobID), printBy);
  }

 private:
  redis::Client& client_;
};

}  // namespace orvanta::wiring
