#pragma once
// The HTTP API: routes, credentials, and the handlers of printers, jobs, dead letters and the
// operational endpoints. Handlers check the request, call one store or resolver operation with a
// deadline derived from the request, and turn the result into a reply.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "internal/api/idempotency.h"
#include "internal/api/resolvers.h"
#include "internal/auth/scope.h"
#include "internal/observability/metrics.h"
#include "internal/platform/http.h"
#include "internal/redis/store.h"

namespace orvanta::api {

using platform::http::Handler;
using platform::http::Request;
using platform::http::Response;

/// The JSON success reply: "application/json", compact JSON with <, >, & escaped, and a newline.
Response WriteJSON(int statusCode, const boost::json::value& payload);
/// The same for a job and its tasks, written without building a JSON value first.
Response WriteJSON(int statusCode, const types::JobDetails& details);

/// Runs `next` only for requests whose method is exactly `expected`; others get 405 "method not allowed".
Handler Method(std::string expected, Handler next);

/// A signed decimal 64-bit integer; text that is not one gives 0, one out of range the nearest bound.
std::int64_t ParseInt64Saturating(std::string_view text);

/// True when `error` is the store failing rather than refusing: unreachable, overdue, an error reply of
/// its own, or the request's deadline passing while it waited. Such a failure is worth retrying later,
/// unlike the caller's own mistakes (an unknown job, an unmapped category), which keep their replies.
bool StoreFailed(const platform::Error& error);
/// The reply to a store failure: 503 "store unavailable, retry later" with "Retry-After: 1".
Response StoreUnavailable();

/// The restaurant and branch a request may act for.
using Scope = auth::Scope;

class Server {
 public:
  /// Keeps its arguments; checks nothing and performs no I/O. The optional collaborators may be null.
  Server(redis::Client& redisClient, std::string wsToken, observability::Metrics* metrics,
         BranchResolver* branchResolver, PrinterResolver* printerResolver, bool allowManualJobs);

  /// Sets where printer presence is read. Without it, GET /v1/printers/status answers 404.
  void AttachPresence(PrinterStatusReader& presence) { presence_ = &presence; }
  /// Sets where Idempotency-Key requests are remembered. Without it, POST /v1/jobs checks the header
  /// and ignores it.
  void AttachIdempotency(IdempotencyStore& store) { idempotency_ = &store; }

  /// Registers every API route on the multiplexer.
  void Register(platform::http::Mux& mux);

 private:
  /// The WS token with both IDs, or a branch API key that the order database maps to the IDs given
  /// (or to any, where an ID was left empty).
  boost::asio::awaitable<Scope> resolveScope(const Request& request, std::string restaurantID,
                                             std::string branchID);

  boost::asio::awaitable<Response> health(Request& request);
  boost::asio::awaitable<Response> ready(Request& request);
  boost::asio::awaitable<Response> metricsSnapshot(Request& request);
  /// The metrics in Prometheus's text format; no credential, like /metrics.
  boost::asio::awaitable<Response> prometheus(Request& request);
  boost::asio::awaitable<Response> printers(Request& request);
  boost::asio::awaitable<Response> listPrinters(Request& request);
  boost::asio::awaitable<Response> registerPrinter(Request& request);
  boost::asio::awaitable<Response> printerStatus(Request& request);
  boost::asio::awaitable<Response> jobs(Request& request);
  boost::asio::awaitable<Response> createJob(Request& request);
  boost::asio::awaitable<Response> jobRoutes(Request& request);
  boost::asio::awaitable<Response> jobByID(Request& request, std::string jobID);
  boost::asio::awaitable<Response> replayJob(Request& request, std::string jobID);
  boost::asio::awaitable<Response> listDLQ(Request& request);

  /// Writes the job and answers: 202 with it, 503 when the store failed, 400 with the store's refusal.
  /// A 503 for a job the primary has but its replicas did not confirm puts that job in `*unreplicated`.
  boost::asio::awaitable<Response> insertJob(const platform::Context& ctx, types::CreatePrinterJobRequest req,
                                             std::optional<types::JobDetails>* unreplicated = nullptr);
  /// insertJob at most once per key: a repeat of a request already answered gets that reply again, one
  /// that comes while the first runs waits for its reply, one with another body gets 422.
  boost::asio::awaitable<Response> insertJobOnce(Request& request, IdempotencyKey key,
                                                 types::CreatePrinterJobRequest req);

  redis::Client& redisClient_;
  std::string wsToken_;
  observability::Metrics* metrics_;
  auth::ScopeResolver scopes_;
  PrinterResolver* printerResolver_;
  bool allowManualJobs_;
  PrinterStatusReader* presence_ = nullptr;
  IdempotencyStore* idempotency_ = nullptr;
};

/// "invalid json payload" for a body that does not decode; blanks trimmed; name defaults to the printer
/// ID and role to "general"; the three IDs are required.
platform::Result<types::PrinterRegistration> DecodePrinterRegistration(const Request& request);
/// "invalid json payload" or "items are required"; IDs trimmed, quantities at least 1, max attempts 3 by default.
platform::Result<types::CreatePrinterJobRequest> DecodeCreateJobRequest(const Request& request);

}  // namespace orvanta::api
