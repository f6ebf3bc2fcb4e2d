#pragma once

#include <atomic>
#include <cstdint>

#include <boost/json/value.hpp>

namespace orvanta::observability {

/// The counters at one moment, as "/metrics" shows them.
struct Snapshot {
  std::int64_t UptimeSeconds = 0;
  std::int64_t ConnectedAgents = 0;
  std::int64_t DispatchedTasks = 0;
  std::int64_t CompletedAcks = 0;
  std::int64_t RetryAcks = 0;
  std::int64_t FinalFailedAcks = 0;
  std::int64_t AckTimeouts = 0;
  std::int64_t ClaimErrors = 0;
  std::int64_t RequeuedTasks = 0;
  std::int64_t StoreWriteFailures = 0;  // outcomes, requeues and row write-backs that failed
  /// Rows of the order database given back to "pending" after a claim that never became a job.
  std::int64_t IngestReclaimedRows = 0;
};

/// Every key, always, in field order.
boost::json::value ToJSON(const Snapshot& s);

/// Process-wide counters: atomic additions and loads only, no lock, no allocation. Components that may
/// run without counters hold a nullable pointer and skip the increment when it is null.
class Metrics {
 public:
  /// Every counter at zero; the start time is now, in whole seconds.
  static Metrics New();
  Metrics(const Metrics& o) = delete;
  Metrics(Metrics&& o) noexcept;

  Snapshot GetSnapshot() const;

  void IncConnectedAgents(std::int64_t delta) { connectedAgents_.fetch_add(delta, std::memory_order_relaxed); }
  void IncDispatchedTasks() { dispatchedTasks_.fetch_add(1, std::memory_order_relaxed); }
  void IncCompletedAcks() { completedAcks_.fetch_add(1, std::memory_order_relaxed); }
  void IncRetryAcks() { retryAcks_.fetch_add(1, std::memory_order_relaxed); }
  void IncFinalFailedAcks() { finalFailedAcks_.fetch_add(1, std::memory_order_relaxed); }
  void IncAckTimeouts() { ackTimeouts_.fetch_add(1, std::memory_order_relaxed); }
  void IncClaimErrors() { claimErrors_.fetch_add(1, std::memory_order_relaxed); }
  void IncRequeuedTasks() { requeuedTasks_.fetch_add(1, std::memory_order_relaxed); }
  void IncStoreWriteFailures() { storeWriteFailures_.fetch_add(1, std::memory_order_relaxed); }
  void IncIngestReclaimedRows() { ingestReclaimedRows_.fetch_add(1, std::memory_order_relaxed); }
  /// The gauge of printers in alert, as the last alert check counted them.
  void SetPrintersInAlert(std::int64_t n) { printersInAlert_.store(n, std::memory_order_relaxed); }
  std::int64_t PrintersInAlert() const { return printersInAlert_.load(std::memory_order_relaxed); }

 private:
  explicit Metrics(std::int64_t startedAtUnix) : startedAtUnix_(startedAtUnix) {}

  std::int64_t startedAtUnix_;
  std::atomic<std::int64_t> connectedAgents_{0};
  std::atomic<std::int64_t> dispatchedTasks_{0};
  std::atomic<std::int64_t> completedAcks_{0};
  std::atomic<std::int64_t> retryAcks_{0};
  std::atomic<std::int64_t> finalFailedAcks_{0};
  std::atomic<std::int64_t> ackTimeouts_{0};
  std::atomic<std::int64_t> claimErrors_{0};
  std::atomic<std::int64_t> requeuedTasks_{0};
  std::atomic<std::int64_t> storeWriteFailures_{0};
  std::atomic<std::int64_t> ingestReclaimedRows_{0};
  std::atomic<std::int64_t> printersInAlert_{0};
};

}  // namespace orvanta::observability
