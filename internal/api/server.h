#pragma once
// The HTTP API: routes, credentials, and the handlers of printers, jobs, dead letters and the
// operational endpoints. Handlers check the request, call one store or resolver operation with a
// deadline derived from the request, and turn the result into a reply.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "internal/api/idempotency.h"
#include "internal/api/resolvers.h"
#include "internal/api/store.h"
#include "internal/auth/scope.h"
#include "internal/observability/metrics.h"
#include "internal/platform/http.h"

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
  Server(Store& store, std::string wsToken, observability::Metrics* metrics,
         BranchResolver* branchResolver, PrinterResolver* printerResolver, bool allowManualJobs);

  /// Sets where printer presence is read, and the alert time the status reply names. Without it,
  /// GET /v1/printers/status answers 404 and /metrics has no per-printer queue depth.
  void AttachPresence(PrinterStatusReader& presence, std::chrono::seconds alertAfter = std::chrono::seconds(60)) {
    presence_ = &presence;
    alertAfter_ = alertAfter;
  }
  /// Sets where Idempotency-Key requests are remembered. Without it, POST /v1/jobs checks the header
  /// and ignores it.
  void AttachIdempotency(IdempotencyStore& store) { idempotency_ = &store; }

  /// The most printers and items one job created over the API may have; beyond them it is refused
  /// with 400 before anything is written (a single huge job would hold Redis up for everyone).
  void SetJobLimits(std::int64_t maxPrinters, std::int64_t maxItems) {
    maxPrintersPerJob_ = maxPrinters;
    maxItemsPerJob_ = maxItems;
  }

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
  /// GET /v1/jobs?restaurant_id=&branch_id=&order_ref=: the branch's jobs with that order reference,
  /// newest first, at most 50; scope and errors as GET /v1/dlq.
  boost::asio::awaitable<Response> searchJobs(Request& request);
  boost::asio::awaitable<Response> jobRoutes(Request& request);
  boost::asio::awaitable<Response> jobByID(Request& request, std::string jobID);
  boost::asio::awaitable<Response> replayJob(Request& request, std::string jobID);
  /// GET /v1/jobs/{job_id}/tasks/{task_id}/preview.png?paper=58|80: the task's ticket as the agent
  /// prints it, as a PNG; like the job itself it needs no credential beyond the two IDs.
  boost::asio::awaitable<Response> taskPreview(Request& request, std::string jobID, std::string taskID);
  boost::asio::awaitable<Response> listDLQ(Request& request);

  /// Writes the job and answers: 202 with it, 503 when the store failed, 400 with the store's refusal.
  /// A 503 for a job the primary has but its replicas did not confirm puts that job in `*unreplicated`.
  boost::asio::awaitable<Response> insertJob(const platform::Context& ctx, types::CreatePrinterJobRequest req,
                                             std::optional<types::JobDetails>* unreplicated = nullptr);
  /// insertJob at most once per key: a repeat of a request already answered gets that reply again, one
  /// that comes while the first runs waits for its reply, one with another body gets 422.
  boost::asio::awaitable<Response> insertJobOnce(Request& request, IdempotencyKey key,
                                                 types::CreatePrinterJobRequest req);

  Store& store_;
  std::string wsToken_;
  observability::Metrics* metrics_;
  auth::ScopeResolver scopes_;
  PrinterResolver* printerResolver_;
  bool allowManualJobs_;
  PrinterStatusReader* presence_ = nullptr;
  std::chrono::seconds alertAfter_{60};
  IdempotencyStore* idempotency_ = nullptr;
  std::int64_t maxPrintersPerJob_ = 32;
  std::int64_t maxItemsPerJob_ = 500;
};

/// "invalid json payload" for a body that does not decode; blanks trimmed; name defaults to the printer
/// ID and role to "general"; the three IDs are required.
platform::Result<types::PrinterRegistration> DecodePrinterRegistration(const Request& request);
/// "invalid json payload" or "items are required"; IDs trimmed, quantities at least 1, max attempts 3 by default.
platform::Result<types::CreatePrinterJobRequest> DecodeCreateJobRequest(const Request& request);
/// "a job may hold at most N items (it has M)" or "a job may route to at most N printers (it has M)":
/// the printers counted as the job's items are routed (by category, else the default printer).
platform::Status CheckJobLimits(const types::CreatePrinterJobRequest& request, std::int64_t maxPrinters,
                                std::int64_t maxItems);
/// The refusal of a job body whose ticket fields break their limits ("notes" at most 500 characters,
/// "modifiers" at most 20 texts, "qr_code" at most 512 bytes), naming the field; none when they hold.
std::optional<std::string> TicketFieldError(const boost::json::value& body);

}  // namespace orvanta::api
