/*
 * Keeps the process's running counters and duration histograms in atomics, and turns them into
 * plain snapshots for reporting. Observing a duration bumps one bucket and the sum; reading adds
 * the buckets up into cumulative counts. The counters are copied one by one into a snapshot, which
 * is then written out as JSON. Relaxed loads take no lock, so values read together may straddle a
 * concurrent update.
 */
#include "internal/observability/metrics.h"

#include <chrono>

#include "internal/platform/json.h"

namespace orvanta::observability {

namespace {
std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

Metrics Metrics::New() { return Metrics(NowUnixSeconds()); }

// Atomics can be neither copied nor moved, so each value is loaded and stored by hand; a counter
// left out here would restart at its initial value. The start time is carried over, so uptime
// continues.
Metrics::Metrics(Metrics&& o) noexcept : startedAtUnix_(o.startedAtUnix_) {
  connectedAgents_ = o.connectedAgents_.load();
  dispatchedTasks_ = o.dispatchedTasks_.load();
  completedAcks_ = o.completedAcks_.load();
  retryAcks_ = o.retryAcks_.load();
  finalFailedAcks_ = o.finalFailedAcks_.load();
  ackTimeouts_ = o.ackTimeouts_.load();
  claimErrors_ = o.claimErrors_.load();
  requeuedTasks_ = o.requeuedTasks_.load();
  storeWriteFailures_ = o.storeWriteFailures_.load();
  ingestReclaimedRows_ = o.ingestReclaimedRows_.load();
  webhooksDropped_ = o.webhooksDropped_.load();
  webhooksDelivered_ = o.webhooksDelivered_.load();
  printersInAlert_ = o.printersInAlert_.load();
  webhookBacklog_ = o.webhookBacklog_.load();
  deadLetteredTasks_ = o.deadLetteredTasks_.load();
  // Histograms start empty: a moved-from Metrics only exists before anything is observed.
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero, so the sum never goes down.
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  const double seconds = static_cast<double>(ns) / 1e9;
  // Finds the first bound not below the value: one exactly on a bound belongs to that bucket, and
  // one above them all ends at index kBounds.size(), the overflow bucket.
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(ns, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Get() const {
  HistogramSnapshot h;
  h.Bounds.assign(kBounds.begin(), kBounds.end());
  // With bucket counts 2 and 3 and an overflow of 1, Cumulative becomes 2, 5 and Count 6.
  std::int64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    h.Cumulative.push_back(running);
  }
  h.Count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  h.SumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return h;
}

Snapshot Metrics::GetSnapshot() const {
  Snapshot s;
  // Both times are whole wall-clock seconds, so a system clock adjustment shifts the uptime.
  s.UptimeSeconds = NowUnixSeconds() - startedAtUnix_;
  s.ConnectedAgents = connectedAgents_.load(std::memory_order_relaxed);
  s.DispatchedTasks = dispatchedTasks_.load(std::memory_order_relaxed);
  s.CompletedAcks = completedAcks_.load(std::memory_order_relaxed);
  s.RetryAcks = retryAcks_.load(std::memory_order_relaxed);
  s.FinalFailedAcks = finalFailedAcks_.load(std::memory_order_relaxed);
  s.AckTimeouts = ackTimeouts_.load(std::memory_order_relaxed);
  s.ClaimErrors = claimErrors_.load(std::memory_order_relaxed);
  s.RequeuedTasks = requeuedTasks_.load(std::memory_order_relaxed);
  s.StoreWriteFailures = storeWriteFailures_.load(std::memory_order_relaxed);
  s.IngestReclaimedRows = ingestReclaimedRows_.load(std::memory_order_relaxed);
  return s;
}

boost::json::value ToJSON(const Snapshot& s) {
  return platform::ObjectWriter()
      .Field("uptime_seconds", s.UptimeSeconds)
      .Field("connected_agents", s.ConnectedAgents)
      .Field("dispatched_tasks", s.DispatchedTasks)
      .Field("completed_acks", s.CompletedAcks)
      .Field("retry_acks", s.RetryAcks)
      .Field("final_failed_acks", s.FinalFailedAcks)
      .Field("ack_timeouts", s.AckTimeouts)
      .Field("claim_errors", s.ClaimErrors)
      .Field("requeued_tasks", s.RequeuedTasks)
      .Field("store_write_failures", s.StoreWriteFailures)
      .Field("ingest_reclaimed_rows", s.IngestReclaimedRows)
      .Build();
}

}  // namespace orvanta::observability
