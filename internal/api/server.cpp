#include "internal/api/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/api/openapi.h"
#include "internal/api/task_preview.h"
#include "internal/auth/auth.h"
#include "internal/console/console.h"
#include "internal/observability/prometheus.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/store_errors.h"

namespace orvanta::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::TextError;

namespace {

constexpr auto kReadyDeadline = 2s;
constexpr auto kPrinterDeadline = 5s;
constexpr auto kPendingDeadline = 2s;
// Most jobs a search by order reference gives: the index keeps no more per reference.
constexpr std::int64_t kSearchLimit = 50;
constexpr auto kJobReadDeadline = 5s;
constexpr auto kDLQDeadline = 5s;
// Bounds the creation itself. With an Idempotency-Key it runs inside the 9 s budget, so after a 4
// s wait for the key about 5 s are left, not 8.
constexpr auto kCreateJobDeadline = 8s;
// The listener drops a reply that is not written within its write time-out (10 s by default), counted
// from the end of the request: a replay stuck on a stalled store must give up before that to be answered.
constexpr auto kReplayDeadline = 9s;
// A create with an Idempotency-Key: waiting for a request that holds the same key, then creating,
// within the same bound as a replay.
constexpr auto kIdempotentCreateDeadline = kReplayDeadline;
// Keeping or letting go of a key's reply, whatever became of the request meanwhile.
constexpr auto kIdempotencyRecordDeadline = 2s;
constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";

// 1 to 255 printable ASCII characters, blank included; an empty value counts as no key.
bool ValidIdempotencyKey(std::string_view key) {
  // Bytes from 0x80 up fail on either kind of platform: a signed char makes them negative, an
  // unsigned one puts them above 0x7e. The empty string passes, and createJob then takes the path
  // without a key.
  return key.size() <= 255 && std::ranges::all_of(key, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Wraps a finished reply as an awaitable, so that both branches of method return the same type.
// The reply is taken by value because the coroutine frame must own it until it is awaited.
asio::awaitable<Response> Ready(Response r) { co_return r; }

boost::json::value StatusBody(std::string_view status) {
  return platform::ObjectWriter().Field("status", status).Build();
}

// Returns an owned copy rather than a view, so a field can be assigned from its own trimmed text.
std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// The optional body of a replay: a new deadline for the replayed tasks.
struct ReplayRequest {
  // Optional, so that an absent field differs from a zero: ttl_seconds of 0 asks for a deadline of
  // now, an absent one for no deadline.
  std::optional<platform::Time> PrintByUTC;
  std::optional<std::int64_t> TTLSeconds;
};
// Only maps JSON names to fields; that the two exclude each other, and the range of the seconds,
// is checked later by requestedDeadline.
void Decode(platform::ObjectReader& r, ReplayRequest& v) {
  r.Field("print_by_utc", v.PrintByUTC).Field("ttl_seconds", v.TTLSeconds);
}

// The limits of what a ticket prints beside its items' names.
constexpr std::size_t kMaxNotesCharacters = 500;
constexpr std::size_t kMaxModifiers = 20;
constexpr std::size_t kMaxModifierCharacters = 500;
constexpr std::size_t kMaxQRCodeBytes = 512;

std::size_t Characters(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The member `key` of `o` as the record reader finds it: exactly, else ignoring letter case; null
// counts as absent.
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* found = nullptr;
  if (auto it = o.find(key); it != o.end()) {
    found = &it->value();
  } else {
    for (const auto& kv : o) {
      if (platform::EqualFoldASCII(kv.key(), key)) {
        found = &kv.value();
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

}  // namespace

std::optional<std::string> TicketFieldError(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  const boost::json::object& o = body.as_object();
  if (const auto* qr = Member(o, "qr_code"); qr != nullptr && (!qr->is_string() || qr->as_string().size() > kMaxQRCodeBytes)) {
    return "qr_code must be text of at most 512 bytes";
  }
  const auto* items = Member(o, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const boost::json::value& item : items->as_array()) {
    if (!item.is_object()) continue;
    const boost::json::object& i = item.as_object();
    if (const auto* n = Member(i, "notes"); n != nullptr && (!n->is_string() || Characters(n->as_string()) > kMaxNotesCharacters)) {
      return "notes must be text of at most 500 characters";
    }
    const auto* m = Member(i, "modifiers");
    if (m == nullptr) continue;
    if (!m->is_array() || m->as_array().size() > kMaxModifiers) return "modifiers must be a list of at most 20 texts";
    for (const boost::json::value& text : m->as_array()) {
      if (!text.is_string()) return "modifiers must be a list of at most 20 texts";
      if (Characters(text.as_string()) > kMaxModifierCharacters) return "modifiers must be texts of at most 500 characters";
    }
  }
  return std::nullopt;
}

Response WriteJSON(int statusCode, const boost::json::value& payload) {
  Response r;
  r.Status = statusCode;
  r.Headers.Set("Content-Type", "application/json");
  r.Body = platform::EncodeJSON(payload);
  r.Body.push_back('\n');
  return r;
}

Response WriteJSON(int statusCode, const types::JobDetails& details) {
  Response r;
  r.Status = statusCode;
  r.Headers.Set("Content-Type", "application/json");
  r.Body.reserve(512 + 640 * details.Tasks.size());  // a two-task job's reply is about 1.1 KiB
  types::AppendJSON(r.Body, details);
  r.Body.push_back('\n');
  return r;
}

bool StoreFailed(const platform::Error& error) {
  // The store's own refusals (job not found, no printer mapped, ...) carry kinds of their own or none,
  // and keep the replies callers already act on; only these five say "try again later".
  return error.Is(platform::kStoreUnavailable) || error.Is(platform::kStoreServerError) ||
         error.Is(platform::kDeadlineExceeded) || error.Is(platform::kCanceled) ||
         error.Is(platform::kStoreNotReplicated);
}

Response StoreUnavailable() { return auth::StoreUnavailable(); }

Handler Method(std::string expected, Handler next) {
  // Not a coroutine itself: it only picks which awaitable the caller runs.
  return [expected = std::move(expected), next = std::move(next)](Request& r) -> asio::awaitable<Response> {
    if (r.Method != expected) return Ready(TextError(405, "method not allowed"));
    return next(r);
  };
}

std::int64_t ParseInt64Saturating(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text and a lone sign have no digits and give 0.
  if (digits.empty()) return 0;
  std::int64_t value = 0;
  // Checks the whole text before any arithmetic, because the loop below returns early on overflow:
  // "99999999999999999999x" must give 0, not the upper bound. Blanks count as non-digits, so
  // callers trim first where blanks may occur.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  for (char c : digits) {
    int d = c - '0';
    if (!negative) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // 922337203685477580, a next digit of 7 passes and gives exactly the maximum,
      // 9223372036854775807; a digit of 8 lowers the limit to 922337203685477579 and the maximum
      // is returned.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
      value = value * 10 + d;
    } else {
      // Negative numbers are built downwards because the minimum has no positive counterpart.
      // Division truncates towards zero: from -922337203685477580 a digit of 8 still gives exactly
      // the minimum, while a 9 raises the limit to -922337203685477579 and saturates.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::numeric_limits<std::int64_t>::min();
      value = value * 10 - d;
    }
  }
  return value;
}

Server::Server(Store& store, std::string wsToken, observability::Metrics* metrics,
               BranchResolver* branchResolver, PrinterResolver* printerResolver, bool allowManualJobs)
    : store_(store),
      wsToken_(std::move(wsToken)),
      metrics_(metrics),
      scopes_(wsToken_, branchResolver),
      printerResolver_(printerResolver),
      allowManualJobs_(allowManualJobs) {}

void Server::Register(platform::http::Mux& mux) {
  mux.Handle("/health", Method("GET", [this](Request& r) { return health(r); }));
  mux.Handle("/ready", Method("GET", [this](Request& r) { return ready(r); }));
  mux.Handle("/metrics", Method("GET", [this](Request& r) { return metricsSnapshot(r); }));
  mux.Handle("/metrics/prometheus", Method("GET", [this](Request& r) { return prometheus(r); }));
  mux.Handle("/v1/printers", [this](Request& r) { return printers(r); });
  mux.Handle("/v1/printers/status", Method("GET", [this](Request& r) { return printerStatus(r); }));
  mux.Handle("/v1/jobs", [this](Request& r) { return jobs(r); });
  mux.Handle("/v1/jobs/", [this](Request& r) { return jobRoutes(r); });
  mux.Handle("/v1/dlq", Method("GET", [this](Request& r) { return listDLQ(r); }));
  console::Register(mux);
  mux.Handle("/openapi.json", Method("GET", ServeOpenAPI));
}

// Callers test Unavailable before Authorized, so that a credential that could not be looked up is
// answered with a retryable 503 and not with 401.
asio::awaitable<Scope> Server::resolveScope(const Request& request, std::string restaurantID, std::string branchID) {
  Scope scope = co_await scopes_.Resolve(request, restaurantID, branchID);
  // The token names no branch of its own, so a request that relies on it must name both IDs.
  if (scope.ByToken && (scope.RestaurantID.empty() || scope.BranchID.empty())) co_return Scope{};
  co_return scope;
}

asio::awaitable<Response> Server::health(Request&) { co_return WriteJSON(200, StatusBody("ok")); }

asio::awaitable<Response> Server::ready(Request& request) {
  auto ctx = platform::WithTimeout(request.Context, kReadyDeadline);
  auto st = co_await store_.Ping(ctx);
  if (!st) co_return WriteJSON(503, StatusBody("not_ready"));
  co_return WriteJSON(200, StatusBody("ready"));
}

asio::awaitable<Response> Server::metricsSnapshot(Request&) {
  if (metrics_ == nullptr) co_return WriteJSON(200, StatusBody("metrics_unavailable"));
  co_return WriteJSON(200, observability::ToJSON(metrics_->GetSnapshot()));
}

asio::awaitable<Response> Server::prometheus(Request& request) {
  if (metrics_ == nullptr) co_return TextError(503, "metrics unavailable");
  // The queue depth of every printer with work is read from Redis at each scrape, so every server
  // shows the same figures; when Redis does not answer in time the family is left out, the counters
  // are still served.
  std::optional<std::vector<observability::PrinterPending>> pending;
  if (presence_ != nullptr) {
    auto ctx = platform::WithTimeout(request.Context, kPendingDeadline);
    auto read = co_await presence_->PendingByPrinter(ctx);
    if (read) pending = std::move(*read);
  }
  Response r;
  r.Status = 200;
  r.Headers.Set("Content-Type", std::string(observability::kPrometheusContentType));
  r.Body = observability::PrometheusText(*metrics_, observability::ReadProcessStats(), pending ? &*pending : nullptr);
  co_return r;
}

// Printers.

platform::Result<types::PrinterRegistration> DecodePrinterRegistration(const Request& request) {
  auto decoded = platform::DecodeFirstJSON<types::PrinterRegistration>(request.Body);
  if (!decoded) return platform::Fail("invalid json payload");
  types::PrinterRegistration reg = std::move(*decoded);
  reg.RestaurantID = Trimmed(reg.RestaurantID);
  reg.BranchID = Trimmed(reg.BranchID);
  reg.PrinterID = Trimmed(reg.PrinterID);
  reg.Name = Trimmed(reg.Name);
  reg.Role = Trimmed(reg.Role);
  // Tested after trimming, so an ID made of blanks counts as missing.
  if (reg.RestaurantID.empty() || reg.BranchID.empty() || reg.PrinterID.empty()) {
    return platform::Fail("restaurant_id, branch_id and printer_id are required");
  }
  // Has to follow the check above, which guarantees that the printer ID used as the name is not
  // empty.
  if (reg.Name.empty()) reg.Name = reg.PrinterID;
  if (reg.Role.empty()) reg.Role = "general";
  if (reg.BackupPrinterID) {
    // Trimmed before the comparison, so that " p1 " is recognised as printer "p1" naming itself.
    reg.BackupPrinterID = Trimmed(*reg.BackupPrinterID);
    if (*reg.BackupPrinterID == reg.PrinterID) return platform::Fail("backup_printer_id must name another printer");
  }
  return reg;
}

asio::awaitable<Response> Server::printers(Request& request) {
  if (request.Method == "GET") co_return co_await listPrinters(request);
  if (request.Method == "POST") co_return co_await registerPrinter(request);
  co_return TextError(405, "method not allowed");
}

asio::awaitable<Response> Server::registerPrinter(Request& request) {
  if (!auth::IsAuthorized(request, wsToken_)) co_return TextError(401, "unauthorized");
  auto reg = DecodePrinterRegistration(request);
  if (!reg) co_return TextError(400, reg.error().Message());
  auto ctx = platform::WithTimeout(request.Context, kPrinterDeadline);
  auto st = co_await store_.RegisterPrinter(ctx, std::move(*reg));
  if (!st) co_return StoreFailed(st.error()) ? StoreUnavailable() : TextError(500, "failed to register printer");
  co_return WriteJSON(201, StatusBody("registered"));
}

asio::awaitable<Response> Server::listPrinters(Request& request) {
  auto scope = co_await resolveScope(request, request.Query("restaurant_id"), request.Query("branch_id"));
  if (scope.Unavailable) co_return StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  auto ctx = platform::WithTimeout(request.Context, kPrinterDeadline);
  platform::Result<std::vector<types::Printer>> list;
  // "source=registry" reads the printers registered here (over the API or by ingestion) also when the
  // order database is the usual source: their names are known only here.
  const bool registry = platform::TrimSpace(request.Query("source")) == "registry";
  if (printerResolver_ != nullptr && !registry) {
    list = co_await printerResolver_->ListPrintersByBranch(ctx, ParseInt64Saturating(scope.RestaurantID),
                                                          ParseInt64Saturating(scope.BranchID));
  } else {
    list = co_await store_.ListPrinters(ctx, scope.RestaurantID, scope.BranchID);
  }
  if (!list) {
    if (StoreFailed(list.error())) co_return StoreUnavailable();
    co_return TextError(500, "failed to list printers: " + list.error().Message());
  }
  co_return WriteJSON(200, platform::ObjectWriter().Field("printers", *list).Build());
}

asio::awaitable<Response> Server::printerStatus(Request& request) {
  // A server put together without presence has no such route.
  if (presence_ == nullptr) co_return TextError(404, "404 page not found");
  auto scope = co_await resolveScope(request, request.Query("restaurant_id"), request.Query("branch_id"));
  if (scope.Unavailable) co_return StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  auto ctx = platform::WithTimeout(request.Context, kPrinterDeadline);
  auto list = co_await presence_->PrinterStatuses(ctx, scope.RestaurantID, scope.BranchID);
  if (!list) {
    if (StoreFailed(list.error())) co_return StoreUnavailable();
    co_return TextError(500, "failed to read printer status: " + list.error().Message());
  }
  const boost::json::value printers(std::move(*list));
  co_return WriteJSON(200, platform::ObjectWriter()
                               .Field("printers", printers)
                               .Field("alert_after_seconds", static_cast<std::int64_t>(alertAfter_.count()))
                               .Build());
}

// Jobs.

/// The print-by deadline a request asks for, given as a time or as seconds from now (not both).
platform::Result<std::optional<platform::Time>> requestedDeadline(const std::optional<platform::Time>& printBy,
                                                                  const std::optional<std::int64_t>& ttlSeconds) {
  if (printBy && ttlSeconds) return platform::Fail("print_by_utc and ttl_seconds are exclusive");
  if (printBy) return printBy;
  // Success holding an empty optional: the outer result tells whether the request was valid, the
  // inner one whether it has a deadline. Callers must test the outer before reading the inner.
  if (!ttlSeconds) return std::optional<platform::Time>();
  // A year and a half of seconds is far beyond any ticket; bounding it keeps the sum in range.
  if (*ttlSeconds < 0 || *ttlSeconds > 50'000'000) return platform::Fail("ttl_seconds must be between 0 and 50000000");
  // The clock is read here, while decoding: 90 means 90 s from this moment, and time spent later
  // waiting for an idempotency key or the store counts against it. Zero gives a deadline of now.
  return std::optional<platform::Time>(platform::Time::Now().Add(std::chrono::seconds(*ttlSeconds)));
}

platform::Result<types::CreatePrinterJobRequest> DecodeCreateJobRequest(const Request& request) {
  auto parsed = platform::ParseFirstJSON(request.Body);
  if (!parsed) return platform::Fail("invalid json payload");
  // The ticket's own fields are checked first, so that a refusal names the field.
  if (auto bad = TicketFieldError(*parsed)) return platform::Fail(std::move(*bad));
  types::CreatePrinterJobRequest req{};
  if (platform::Status st = platform::DecodeValue(*parsed, req); !st) return platform::Fail("invalid json payload");
  req.RestaurantID = Trimmed(req.RestaurantID);
  req.BranchID = Trimmed(req.BranchID);
  req.OrderRef = Trimmed(req.OrderRef);
  req.DefaultPrinterID = Trimmed(req.DefaultPrinterID);
  if (!req.Items || req.Items->empty()) return platform::Fail("items are required");
  for (auto& item : *req.Items) {
    item.Name = Trimmed(item.Name);
    item.Category = Trimmed(item.Category);
    if (item.Quantity <= 0) item.Quantity = 1;
  }
  if (req.MaxAttempts <= 0) req.MaxAttempts = 3;
  auto deadline = requestedDeadline(req.PrintByUTC, req.TTLSeconds);
  if (!deadline) return platform::Fail(std::move(deadline).error());
  req.PrintByUTC = *deadline;
  req.TTLSeconds.reset();
  if (req.NotBeforeUTC && req.PrintByUTC && req.NotBeforeUTC->After(*req.PrintByUTC)) {
    return platform::Fail("not_before_utc is after print_by_utc");
  }
  return req;
}

asio::awaitable<Response> Server::jobs(Request& request) {
  if (request.Method == "POST") co_return co_await createJob(request);
  // A GET with a query is the search by order reference; a bare GET is still no route of its own.
  if (request.Method == "GET" && !request.RawQuery.empty()) co_return co_await searchJobs(request);
  co_return TextError(405, "method not allowed");
}

asio::awaitable<Response> Server::searchJobs(Request& request) {
  std::string restaurantID = Trimmed(request.Query("restaurant_id"));
  std::string branchID = Trimmed(request.Query("branch_id"));
  if (restaurantID.empty() || branchID.empty()) co_return TextError(400, "restaurant_id and branch_id are required");
  auto scope = co_await resolveScope(request, restaurantID, branchID);
  if (scope.Unavailable) co_return StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  // Jobs keep their order reference trimmed, so the search trims it too.
  std::string orderRef = Trimmed(request.Query("order_ref"));
  if (orderRef.empty()) co_return TextError(400, "order_ref is required");
  auto ctx = platform::WithTimeout(request.Context, kJobReadDeadline);
  auto found = co_await store_.SearchJobsByOrderRef(ctx, scope.RestaurantID, scope.BranchID, std::move(orderRef),
                                                          kSearchLimit);
  if (!found) co_return StoreFailed(found.error()) ? StoreUnavailable() : TextError(500, "failed to search jobs");
  co_return WriteJSON(200, platform::ObjectWriter().Field("jobs", *found).Build());
}

platform::Status CheckJobLimits(const types::CreatePrinterJobRequest& request, std::int64_t maxPrinters,
                                std::int64_t maxItems) {
  const std::size_t items = request.Items ? request.Items->size() : 0;
  if (static_cast<std::int64_t>(items) > maxItems) {
    return platform::Fail(fmt::format("a job may hold at most {} items (it has {})", maxItems, items));
  }
  // The same routing as the store's: an item's category, else the default printer. An item routed
  // nowhere is the store's to refuse.
  std::unordered_set<std::string> printers;
  for (const types::OrderItem& item : request.Items ? *request.Items : std::vector<types::OrderItem>{}) {
    std::string printerID;
    if (request.RoutingByCategory) {
      auto it = request.RoutingByCategory->find(item.Category);
      if (it != request.RoutingByCategory->end()) printerID = platform::TrimSpace(it->second);
    }
    if (printerID.empty()) printerID = request.DefaultPrinterID;
    if (!printerID.empty()) printers.insert(std::move(printerID));
  }
  if (static_cast<std::int64_t>(printers.size()) > maxPrinters) {
    return platform::Fail(
        fmt::format("a job may route to at most {} printers (it has {})", maxPrinters, printers.size()));
  }
  return {};
}

asio::awaitable<Response> Server::createJob(Request& request) {
  if (!allowManualJobs_) co_return TextError(403, "manual job creation disabled; use print_jobs table ingestion");
  std::string idempotencyKey(request.Headers.Get(kIdempotencyHeader));
  if (!ValidIdempotencyKey(idempotencyKey)) co_return TextError(400, "invalid Idempotency-Key");
  auto req = DecodeCreateJobRequest(request);
  if (!req) co_return TextError(400, req.error().Message());
  if (auto limits = CheckJobLimits(*req, maxPrintersPerJob_, maxItemsPerJob_); !limits) {
    co_return TextError(400, limits.error().Message());
  }
  auto scope = co_await resolveScope(request, req->RestaurantID, req->BranchID);
  if (scope.Unavailable) co_return StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  req->RestaurantID = std::move(scope.RestaurantID);
  req->BranchID = std::move(scope.BranchID);
  if (!idempotencyKey.empty() && idempotency_ != nullptr) {
    IdempotencyKey key{req->RestaurantID, req->BranchID, std::move(idempotencyKey)};
    co_return co_await insertJobOnce(request, std::move(key), std::move(*req));
  }
  auto ctx = platform::WithTimeout(request.Context, kCreateJobDeadline);
  co_return co_await insertJob(ctx, std::move(*req));
}

asio::awaitable<Response> Server::insertJob(const platform::Context& ctx, types::CreatePrinterJobRequest req,
                                            std::optional<types::JobDetails>* unreplicated) {
  auto details = co_await store_.CreateJob(ctx, std::move(req), unreplicated);
  if (!details) {
    if (StoreFailed(details.error())) co_return StoreUnavailable();
    co_return TextError(400, details.error().Message());
  }
  co_return WriteJSON(202, *details);
}

asio::awaitable<Response> Server::insertJobOnce(Request& request, IdempotencyKey key,
                                                types::CreatePrinterJobRequest req) {
  auto budget = platform::WithTimeout(request.Context, kIdempotentCreateDeadline);
  auto ticket = co_await idempotency_->Begin(budget, key, request.Body);
  // A key that cannot be checked lets nothing through: the job is never created without its guard.
  if (!ticket) co_return StoreUnavailable();
  switch (ticket->State) {
    case IdempotencyTicket::State::kReplay: {
      // Its job was on the primary alone when the first request was answered 503: it is given as
      // accepted only once the replicas confirm they have it, and until then refused the same way.
      if (ticket->Reply.Unconfirmed) {
        auto confirmed = co_await idempotency_->Confirm(budget, key);
        if (!confirmed) co_return StoreUnavailable();
      }
      Response r;
      r.Status = ticket->Reply.Status;
      if (!ticket->Reply.ContentType.empty()) r.Headers.Set("Content-Type", ticket->Reply.ContentType);
      r.Body = std::move(ticket->Reply.Body);
      co_return r;
    }
    case IdempotencyTicket::State::kMismatch:
      co_return TextError(422, "idempotency key reused with a different request");
    case IdempotencyTicket::State::kBusy: {
      Response r = TextError(409, "a request with this Idempotency-Key is still in progress, retry later");
      r.Headers.Set("Retry-After", "1");
      co_return r;
    }
    case IdempotencyTicket::State::kFirst:
      break;
  }
  auto ctx = platform::WithTimeout(budget, kCreateJobDeadline);
  std::optional<types::JobDetails> unreplicated;
  Response reply = co_await insertJob(ctx, std::move(req), &unreplicated);
  // Only a job created is remembered. A refusal is not (the same request is refused the same way
  // again), nor a store failure that wrote nothing, so that a retry can still succeed. A job the
  // primary has but its replicas did not confirm is answered 503 and yet bound to the key, as a 202
  // would be: a retry gets this job (once the replicas confirm), never a second one.
  auto recordCtx = platform::WithTimeout(platform::Context::Background(), kIdempotencyRecordDeadline);
  if (reply.Status >= 200 && reply.Status < 300) {
    KeptReply kept{reply.Status, std::string(reply.Headers.Get("Content-Type")), reply.Body};
    (void)co_await idempotency_->Complete(recordCtx, key, std::move(ticket->Holder), std::move(kept));
  } else if (unreplicated) {
    Response accepted = WriteJSON(202, *unreplicated);
    KeptReply kept{accepted.Status, std::string(accepted.Headers.Get("Content-Type")), std::move(accepted.Body), true};
    (void)co_await idempotency_->Complete(recordCtx, key, std::move(ticket->Holder), std::move(kept));
  } else {
    (void)co_await idempotency_->Release(recordCtx, key, std::move(ticket->Holder));
  }
  co_return reply;
}

asio::awaitable<Response> Server::jobRoutes(Request& request) {
  std::string_view rest = request.Path;
  rest.remove_prefix(std::min(rest.size(), std::string_view("/v1/jobs/").size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) co_return TextError(400, "job id is required");
  // {job_id}/tasks/{task_id}/preview.png: the picture of one task's ticket.
  if (rest.ends_with("/preview.png")) {
    std::string_view ids = rest.substr(0, rest.size() - std::string_view("/preview.png").size());
    if (auto at = ids.rfind("/tasks/"); at != std::string_view::npos) {
      if (request.Method != "GET") co_return TextError(405, "method not allowed");
      co_return co_await taskPreview(request, std::string(ids.substr(0, at)), std::string(ids.substr(at + 7)));
    }
  }
  // "replay" alone is a job ID; the replay route needs "/replay" after an ID.
  if (rest.ends_with("/replay")) {
    if (request.Method != "POST") co_return TextError(405, "method not allowed");
    std::string_view id = rest.substr(0, rest.size() - std::string_view("/replay").size());
    if (id.ends_with('/')) id.remove_suffix(1);
    co_return co_await replayJob(request, std::string(id));
  }
  if (request.Method != "GET") co_return TextError(405, "method not allowed");
  co_return co_await jobByID(request, std::string(rest));
}

asio::awaitable<Response> Server::jobByID(Request& request, std::string jobID) {
  jobID = Trimmed(jobID);
  if (jobID.empty()) co_return TextError(400, "job id is required");
  auto ctx = platform::WithTimeout(request.Context, kJobReadDeadline);
  auto details = co_await store_.GetJobDetails(ctx, std::move(jobID));
  if (!details) co_return StoreFailed(details.error()) ? StoreUnavailable() : TextError(404, "job not found");
  co_return WriteJSON(200, *details);
}

asio::awaitable<Response> Server::taskPreview(Request& request, std::string jobID, std::string taskID) {
  const std::string paperText = Trimmed(request.Query("paper"));
  if (paperText != "" && paperText != "58" && paperText != "80") co_return TextError(400, "paper must be 58 or 80");
  jobID = Trimmed(jobID);
  taskID = Trimmed(taskID);
  if (jobID.empty() || taskID.empty()) co_return TextError(404, "task not found");
  auto ctx = platform::WithTimeout(request.Context, kJobReadDeadline);
  auto details = co_await store_.GetJobDetails(ctx, std::move(jobID));
  if (!details) co_return StoreFailed(details.error()) ? StoreUnavailable() : TextError(404, "task not found");
  for (const types::PrinterTask& task : details->Tasks) {
    if (task.TaskID != taskID) continue;
    Response r;
    r.Status = 200;
    r.Headers.Set("Content-Type", "image/png");
    r.Headers.Set("Cache-Control", "no-store");  // the ticket changes with the task (a reprint, a backup)
    r.Body = TaskPreviewPNG(task, paperText == "58" ? 58 : 80);
    co_return r;
  }
  co_return TextError(404, "task not found");
}

asio::awaitable<Response> Server::replayJob(Request& request, std::string jobID) {
  if (!auth::IsAuthorized(request, wsToken_)) co_return TextError(401, "unauthorized");
  jobID = Trimmed(jobID);
  if (jobID.empty()) co_return TextError(400, "job id is required");
  // A replay may give the replayed tasks a new deadline; without one they have none.
  std::optional<platform::Time> printBy;
  if (!Trimmed(request.Body).empty()) {
    auto body = platform::DecodeFirstJSON<ReplayRequest>(request.Body);
    if (!body) co_return TextError(400, "invalid json payload");
    auto deadline = requestedDeadline(body->PrintByUTC, body->TTLSeconds);
    if (!deadline) co_return TextError(400, deadline.error().Message());
    printBy = *deadline;
  }
  auto ctx = platform::WithTimeout(request.Context, kReplayDeadline);
  auto result = co_await store_.ReplayFailedTasksByJob(ctx, std::move(jobID), printBy);
  if (!result) {
    if (StoreFailed(result.error())) co_return StoreUnavailable();
    co_return TextError(400, result.error().Message());
  }
  co_return WriteJSON(200, types::ToJSON(*result));
}

asio::awaitable<Response> Server::listDLQ(Request& request) {
  std::string restaurantID = Trimmed(request.Query("restaurant_id"));
  std::string branchID = Trimmed(request.Query("branch_id"));
  if (restaurantID.empty() || branchID.empty()) co_return TextError(400, "restaurant_id and branch_id are required");
  auto scope = co_await resolveScope(request, restaurantID, branchID);
  if (scope.Unavailable) co_return StoreUnavailable();
  if (!scope.Authorized) co_return TextError(401, "unauthorized");
  std::int64_t limit = ParseInt64Saturating(Trimmed(request.Query("limit")));
  auto ctx = platform::WithTimeout(request.Context, kDLQDeadline);
  auto entries = co_await store_.ListDLQ(ctx, scope.RestaurantID, scope.BranchID, limit);
  if (!entries) co_return StoreFailed(entries.error()) ? StoreUnavailable() : TextError(500, "failed to list dlq entries");
  co_return WriteJSON(200, platform::ObjectWriter().Field("entries", *entries).Build());
}

}  // namespace orvanta::api
