#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <vector>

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

/// A latency histogram at one moment: cumulative counts per upper bound (seconds), then the sum.
struct HistogramSnapshot {
  std::vector<double> Bounds;
  std::vector<std::int64_t> Cumulative;  // one per bound; the last bound's count is Count
  double SumSeconds = 0;
  std::int64_t Count = 0;
};

/// A histogram of durations with fixed buckets: atomic additions only, so observing never takes a lock.
class Histogram {
 public:
  /// Upper bounds in seconds, from 5 ms to 5 min; anything longer lands in +Inf only.
  static constexpr std::array<double, 14> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60,  300};
  void Observe(std::chrono::nanoseconds d);
  HistogramSnapshot Get() const;

 private:
  std::array<std::atomic<std::int64_t>, kBounds.size() + 1> buckets_{};  // the last one is +Inf
  std::atomic<std::int64_t> sumNanos_{0};
};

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
  /// Tasks that took the dead-letter path (failed for good), whichever way: an acknowledgement, a
  /// lease run out with no attempt left, a claim finding the attempts used up.
  void IncDeadLetteredTasks() { deadLetteredTasks_.fetch_add(1, std::memory_order_relaxed); }
  std::int64_t DeadLetteredTasks() const { return deadLetteredTasks_.load(std::memory_order_relaxed); }
  /// Webhook events given up on after their retries ran out.
  void IncWebhooksDropped() { webhooksDropped_.fetch_add(1, std::memory_order_relaxed); }
  /// Webhook events delivered to every endpoint.
  void IncWebhooksDelivered() { webhooksDelivered_.fetch_add(1, std::memory_order_relaxed); }

  /// Printers whose waiting tasks have raised an alert, as last counted.
  void SetPrintersInAlert(std::int64_t n) { printersInAlert_.store(n, std::memory_order_relaxed); }
  /// Webhook events in the outbox streams not yet delivered, as the sender last saw them.
  void SetWebhookBacklog(std::int64_t n) { webhookBacklog_.store(n, std::memory_order_relaxed); }
  std::int64_t PrintersInAlert() const { return printersInAlert_.load(std::memory_order_relaxed); }
  std::int64_t WebhookBacklog() const { return webhookBacklog_.load(std::memory_order_relaxed); }
  std::int64_t WebhooksDropped() const { return webhooksDropped_.load(std::memory_order_relaxed); }
  std::int64_t WebhooksDelivered() const { return webhooksDelivered_.load(std::memory_order_relaxed); }

  /// A task's time from its creation to its delivery to an agent.
  void ObserveDelivery(std::chrono::nanoseconds d) { delivery_.Observe(d); }
  /// A task's time from its delivery to the agent's acknowledgement.
  void ObserveAck(std::chrono::nanoseconds d) { ack_.Observe(d); }
  HistogramSnapshot DeliverySeconds() const { return delivery_.Get(); }
  HistogramSnapshot AckSeconds() const { return ack_.Get(); }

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
  std::atomic<std::int64_t> webhooksDropped_{0};
  std::atomic<std::int64_t> webhooksDelivered_{0};
  std::atomic<std::int64_t> printersInAlert_{0};
  std::atomic<std::int64_t> webhookBacklog_{0};
  std::atomic<std::int64_t> deadLetteredTasks_{0};
  Histogram delivery_;
  Histogram ack_;
};

}  // namespace orvanta::observability
