#pragma once
// The printer agents of the fault run: one WebSocket agent per printer, spread over the servers, each
// reconnecting whenever its connection ends. How an agent answers a delivery is its behaviour, which
// the run changes while the agents work; every acknowledgement of a printed task is tallied by task ID,
// so the run can tell how many tasks were printed more than once. Beast stays inside fleet.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::chaos {

enum class Behaviour {
  kGood,       // prints and acknowledges "completed" at once
  kNeverAck,   // prints nothing, answers nothing: every delivery runs out its lease
  kDoubleAck,  // acknowledges "completed" twice
  kLateAck,    // acknowledges "completed" after the lease ran out
  kFlaky,      // a share of "failed_retry", a few "failed_final", the rest "completed"
};

struct FleetOptions {
  std::vector<uint16_t> ports;  // agent i dials ports[i % n] first, the next one after each failure
  std::string token;
  std::string restaurant;
  std::string branch;
  int printers = 0;                              // printer IDs "1" .. printers
  std::chrono::milliseconds lateBy{0};           // how long a late agent holds its acknowledgement
  std::chrono::milliseconds reconnectDelay{200};
};

/// What the agents saw and sent.
struct FleetTally {
  long connects = 0;
  long deliveries = 0;
  long completedAcks = 0;  // one per delivery acknowledged "completed", a double ack counted once
  long retryAcks = 0;
  long finalAcks = 0;
  long lateAcks = 0;
  long doubleAcks = 0;
  long unanswered = 0;        // deliveries a never-acknowledging agent kept
  long printedTwice = 0;      // task IDs acknowledged "completed" on more than one delivery
  long printedMaxTimes = 0;   // the most deliveries of one task acknowledged "completed"
  std::vector<std::string> printedTwiceSample;  // a few of those task IDs
  long acknowledgedAgain = 0;  // deliveries the agent's ledger showed printed in that round: no paper
  long silentDuplicates = 0;   // copies after a task's first printed without the REPRINT banner
  long firstCopyBanners = 0;   // first copies printed under the REPRINT banner
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  /// Starts every agent (two threads of I/O).
  void Start();
  /// Stops every agent and waits for them.
  void Stop();
  void SetBehaviour(int agent, Behaviour behaviour);
  /// Drops agent's connection without a close frame; it reconnects after its delay.
  void Drop(int agent);
  /// Agents with an open session right now.
  int Connected() const;
  FleetTally Tally() const;
  /// When the first "job.deliver" after `t` reached an agent; nullopt when none has yet.
  std::optional<std::chrono::steady_clock::time_point> FirstDeliveryAfter(std::chrono::steady_clock::time_point t) const;
  /// How many deliveries reached agents within (from, to].
  long DeliveriesWithin(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::chaos
