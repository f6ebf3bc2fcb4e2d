#include "internal/ingest/service.h"

#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context_await.h"
#include "internal/platform/strings.h"

namespace orvanta::ingest {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using platform::Context;

namespace {

constexpr std::int64_t kDefaultBatch = 50;
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(1);

// A decimal signed 64-bit integer, with an optional sign, and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The ticks of the pass rhythm. A tick that fell while a pass ran is kept (one at most), so the wait
// after a long pass ends at once; the ticks after it keep the rhythm of the start.
class Ticker {
 public:
  Ticker(const asio::any_io_executor& ex, std::chrono::nanoseconds period)
      : timer_(ex), period_(period), next_(Clock::now() + period) {}

  // False when `ctx` ended first.
  asio::awaitable<bool> Wait(const Context& ctx) {
    if (ctx.Err()) co_return false;
    auto now = Clock::now();
    if (now < next_) {
      timer_.expires_at(next_);
      co_await (timer_.async_wait(asio::as_tuple(asio::use_awaitable)) || platform::WaitDone(ctx));
      if (ctx.Err()) co_return false;
      now = Clock::now();
    }
    next_ += ((now - next_) / period_ + 1) * period_;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::vector<std::int64_t> parseBranchAllowList(std::string_view value) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto comma = value.find(',');
    std::string_view piece = platform::TrimSpace(value.substr(0, comma));
    if (auto id = parseInt64(piece); id && *id > 0) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::unique_ptr<Service> Service::New(RowSource& source, JobStore& store, Mode mode,
                                      std::chrono::nanoseconds pollInterval, std::int64_t batchSize,
                                      std::vector<std::int64_t> branchAllowList, platform::Logger& log) {
  return std::make_unique<Service>(source, store, std::move(mode), pollInterval, batchSize,
                                   std::move(branchAllowList), log);
}

Service::Service(RowSource& source, JobStore& store, Mode mode, std::chrono::nanoseconds pollInterval,
                 std::int64_t batchSize, std::vector<std::int64_t> branchAllowList, platform::Logger& log)
    : source_(source),
      store_(store),
      mode_(mode == kModeActive ? Mode(kModeActive) : Mode(kModeShadow)),
      pollInterval_(pollInterval > std::chrono::nanoseconds::zero() ? pollInterval : kDefaultInterval),
      batchSize_(batchSize > 0 ? batchSize : kDefaultBatch),
      branchAllowList_(std::move(branchAllowList)),
      log_(log) {}

asio::awaitable<void> Service::Run(Context ctx) {
  Ticker ticker(co_await asio::this_coro::executor, pollInterval_);
  while (co_await ticker.Wait(ctx)) co_await tick(ctx);
}

asio::awaitable<void> Service::tick(const Context& ctx) {
  auto rows = co_await source_.FetchPending(ctx, batchSize_, branchAllowList_);
  if (!rows) {
    log_.Printf("ingest fetch failed: {}", rows.error());
    co_return;
  }
  for (const auto& row : *rows) co_await feedRow(ctx, row);
}

asio::awaitable<void> Service::feedRow(const Context& ctx, const source::PrintJobRecord& row) {
  const bool active = mode_ == kModeActive;
  if (active) {
    auto claimed = co_await source_.TryClaimActive(ctx, row.ID, std::string(kWorkerTag));
    if (!claimed) {
      log_.Printf("ingest claim failed for print_job={}: {}", row.ID, claimed.error());
      co_return;
    }
    if (!*claimed) co_return;  // another consumer took it
  }

  types::PrinterRegistration printer{.RestaurantID = decimal(row.RestaurantID),
                                     .BranchID = decimal(row.BranchID),
                                     .PrinterID = decimal(row.PrinterID),
                                     .Name = "Printer " + decimal(row.PrinterID),
                                     .Role = "external"};
  (void)co_await store_.RegisterPrinter(ctx, printer);  // the row is fed in all the same

  std::string orderRef(platform::TrimSpace(row.OrderNumber));
  if (orderRef.empty()) orderRef = "PRINTJOB-" + decimal(row.ID);
  redis::SourcePrintJobInput input{.SourcePrintJobID = row.ID,
                                   .RestaurantID = std::move(printer.RestaurantID),
                                   .BranchID = std::move(printer.BranchID),
                                   .PrinterID = std::move(printer.PrinterID),
                                   .OrderRef = std::move(orderRef),
                                   .Payload = row.Payload,
                                   .MaxAttempts = row.MaxRetries};
  auto queued = co_await store_.EnqueueSourcePrintJob(ctx, std::move(input));
  if (queued) co_return;
  log_.Printf("ingest enqueue failed for print_job={}: {}", row.ID, queued.error());
  // A row already queued has its job; any other failure left it without one, and in active mode
  // nothing else would ever take a row this pass moved to "printing".
  if (active && !queued.error().Is(redis::kSourcePrintJobAlreadyEnqueued)) co_await releaseClaim(row.ID);
}

asio::awaitable<void> Service::releaseClaim(std::int64_t printJobID) {
  // Its own deadline, not the pass's: on shutdown the pass's context has ended, and the row must still
  // go back.
  auto ctx = platform::WithTimeout(Context::Background(), kReleaseTimeout);
  auto released = co_await source_.ReleaseClaim(ctx, printJobID);
  if (!released) {
    log_.Printf("ingest release failed for print_job={}: {}", printJobID, released.error());
  } else if (*released) {
    log_.Printf("ingest released print_job={} back to pending", printJobID);
  }
}

}  // namespace orvanta::ingest
