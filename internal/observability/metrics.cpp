/*
 * Turns the live atomic counters into a plain snapshot and that snapshot into JSON. Writers
 * elsewhere add to the counters without a lock, so a reader loads them one by one and gets values
 * from slightly different moments. The start time is fixed at construction and serves only to work
 * out the uptime.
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

// Atomics can be neither copied nor moved, so each value is loaded from the source and stored
// here. The source keeps its numbers, and an addition made to it after its load is not carried
// over, so move before other threads start counting.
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
  printersInAlert_ = o.printersInAlert_.load();
}

Snapshot Metrics::GetSnapshot() const {
  Snapshot s;
  // Both times are whole Unix seconds: a start at 1000 read at 1090 gives 90.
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

// The key strings are what readers of the JSON depend on; renaming a Snapshot field leaves them
// unchanged.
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
