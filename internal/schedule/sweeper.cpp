#include "internal/schedule/sweeper.h"

#include <algorithm>

#include "internal/platform/periodic.h"

namespace orvanta::schedule {

namespace asio = boost::asio;
using platform::Context;
using platform::Status;

namespace {

// Batches per pass at most, so that a huge backlog never holds a pass for long.
constexpr int kMaxBatches = 50;
// Backup passes read every printer with a backup; once a second is soon enough.
constexpr auto kBackupPeriod = std::chrono::seconds(1);
// One pass's limit: a stalled Redis ends it, the next pass tries again.
constexpr auto kPassLimit = std::chrono::seconds(10);

// One pass of Run, within its own limit; a failure is logged and the next pass comes a period later.
asio::awaitable<void> limitedPass(Sweeper& sweeper, const Context& ctx, platform::Logger& log) {
  auto limited = platform::WithTimeout(ctx, kPassLimit);
  Status st = co_await sweeper.Pass(limited.Get());
  if (!st && !ctx.Done()) log.Printf("dispatch timers failed: {}", st.error());
}

}  // namespace

Sweeper::Sweeper(Store& store, Options options, platform::Logger& log)
    : store_(store), options_(std::move(options)), log_(log) {
  options_.Period = std::clamp<std::chrono::milliseconds>(options_.Period, std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(1000));
  options_.Batch = std::max<std::int64_t>(1, options_.Batch);
}

asio::awaitable<void> Sweeper::Run(Context ctx) {
  co_await platform::RunPeriodically(ctx, options_.Period, [this, &ctx] { return limitedPass(*this, ctx, log_); });
}

asio::awaitable<Status> Sweeper::Pass(const Context& ctx) {
  const std::int64_t batch = options_.Batch;
  for (int i = 0; i < kMaxBatches; ++i) {
    auto pass = co_await store_.RunTimers(ctx, options_.Lease, batch);
    if (!pass) co_return platform::Fail(std::move(pass).error());
    if (pass->Expired > 0) log_.Printf("{} task(s) expired past their print-by deadline", pass->Expired);
    if (pass->Fired < batch && pass->Expired < batch) break;
  }
  if (options_.BackupAfter.count() <= 0) co_return Status{};
  const auto now = std::chrono::steady_clock::now();
  if (now < nextBackups_) co_return Status{};
  nextBackups_ = now + kBackupPeriod;
  auto printers = co_await store_.BackupPrinters(ctx);
  if (!printers) co_return platform::Fail(std::move(printers).error());
  for (const BackupPrinter& p : *printers) {
    auto moved = co_await store_.MoveToBackup(ctx, p, options_.BackupAfter, options_.Lease, batch);
    if (!moved) {
      if (ctx.Done()) co_return platform::Fail(std::move(moved).error());
      log_.Printf("backup move of restaurant={} branch={} printer={} failed: {}", p.RestaurantID, p.BranchID,
                  p.PrinterID, moved.error());
      continue;
    }
    for (const std::string& task : moved->ToBackup) {
      log_.Printf("task={} of printer={} moved to its backup (restaurant={} branch={})", task, p.PrinterID,
                  p.RestaurantID, p.BranchID);
    }
    for (const std::string& task : moved->Returned) {
      log_.Printf("task={} of printer={} back from its backup, which cannot print (restaurant={} branch={})", task,
                  p.PrinterID, p.RestaurantID, p.BranchID);
    }
  }
  co_return Status{};
}

}  // namespace orvanta::schedule
