#pragma once
// The job store: printers, jobs, tasks, dispatch streams and dead letters, all kept in Redis.
// `Client` holds nothing but its connection pool (and, with the wake-up on, its announcement
// settings); every operation reads what it needs from Redis and writes its changes back at once, so
// one Client is shared by every caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/executor_set.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/ingest_claims.h"
#include "internal/types/types.h"

namespace orvanta::redis {

class Commands;
class Pool;
class Subscriber;
class ClusterSubscriber;
struct Options;

/// "job not found": no job hash under the ID.
inline constexpr platform::ErrorKind kJobNotFound{"job not found"};
/// "task not found": no task hash under the ID.
inline constexpr platform::ErrorKind kTaskNotFound{"task not found"};
/// "source print job already enqueued": the dedupe marker of the source print job exists.
inline constexpr platform::ErrorKind kSourcePrintJobAlreadyEnqueued{"source print job already enqueued"};

/// One print job row of the order database, to be queued as a one-item job.
struct SourcePrintJobInput {
  std::int64_t SourcePrintJobID = 0;
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  std::string OrderRef;
  std::string Payload;  // the row's payload, stored beside the task byte for byte
  std::int64_t MaxAttempts = 0;
  std::optional<platform::Time> PrintBy;  // the row's print-by deadline, if it has one
};

/// The outcome of an order-database row, recorded with its task's final status and kept until it
/// has been written to the row.
struct RowOutcome {
  std::int64_t RowID = 0;
  bool Completed = false;  // printed; otherwise failed for `Reason`
  std::string Reason;
  // The branch whose keys hold the outcome on a cluster; empty on one Redis (one hash for all).
  std::string RestaurantID;
  std::string BranchID;
};

/// What `MarkTaskFailed` did: Final is true when it took the dead-letter path (even if that then
/// failed), false when it requeued the task or could not load it.
struct MarkFailedResult {
  bool Final = false;
  platform::Status Err;
};

/// What a dispatch worker claims from: a printer's stream, under a consumer name, with a lease.
struct ClaimRequest {
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  std::string Consumer;
  std::chrono::nanoseconds Lease{};
};

/// What a claim found: the task claimed and leased, or none. With none, `NextDue` tells how long until
/// an entry pending on the stream may be taken over (none pending: nullopt), and `DeadLettered` that the
/// entry claimed named a task whose attempts were used up, which was failed for good instead.
struct ClaimResult {
  std::optional<types::PrinterTask> Task;
  std::optional<std::chrono::milliseconds> NextDue;
  bool DeadLettered = false;
};

/// What became of a delivered task.
enum class Outcome {
  kCompleted,  // printed
  kRetry,      // failed: requeued while attempts are left, failed for good otherwise
  kFailed,     // failed for good
  kRequeue,    // to be delivered again, the attempt spent
  kReturned,   // the delivery never left the server: requeued with its attempt given back
};

/// What `FinishTask` did. `Final`: the task took the dead-letter path; `Requeued`: it went back to its
/// stream; `Recorded`: whether the outcome was written, else why not (its write failed, or the task did
/// not load); `Next`: the claim that followed, when one was asked for and the outcome was written.
struct FinishResult {
  bool Final = false;
  bool Requeued = false;
  platform::Status Recorded;
  std::optional<platform::Result<ClaimResult>> Next;
};

/// Hears of dispatch entries as they are added, by the entry's stream key (see `streamKey`): at once
/// for entries this client adds (on the thread that added them), and through a subscriber connection
/// for entries other clients announce. Must not block.
class EntryListener {
 public:
  virtual void EntryAdded(std::string_view streamKey) = 0;
  /// The subscriber connection (re)subscribed: what was announced while it was away is lost, so a
  /// listener looks once for itself. Must not block.
  virtual void Resubscribed() {}

 protected:
  ~EntryListener() = default;
};

/// The handle on the job store. Safe for concurrent use; holds no state but its connection pool.
class Client {
 public:
  /// Makes a client for a redis://[user[:password]@]host[:port][/db] URL. Sends nothing, so an
  /// unreachable server shows at the first command. A bad URL gives "parse redis url: %w".
  static platform::Result<std::unique_ptr<Client>> New(boost::asio::any_io_executor executor,
                                                       std::string_view redisURL);
  /// The same over several io_contexts: each caller's commands go over a connection of its own io_context.
  static platform::Result<std::unique_ptr<Client>> New(platform::ExecutorSet executors,
                                                       std::string_view redisURL);
  /// The same on a Redis Cluster when `cluster` is true: the URL names one node, database 0 (another
  /// is refused: a cluster has none), and the keys take the cluster layout (cluster_keys.h).
  static platform::Result<std::unique_ptr<Client>> New(platform::ExecutorSet executors,
                                                       std::string_view redisURL, bool cluster);
  /// The same from options already parsed, which may name a locator and replicas to wait for,
  /// and on a cluster when `cluster` is true.
  static platform::Result<std::unique_ptr<Client>> New(platform::ExecutorSet executors, Options options,
                                                       bool cluster = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Turns the wake-up on: `listener` hears of the dispatch entries of this client and of every other
  /// client. Every client announces each entry it adds on the wake channel ("pj:wake:<db>") in the
  /// same script that adds it, listening or not, so that workers waiting on other clients never miss
  /// an entry for want of an announcement. Call once, before the client
  /// is shared; `listener` must outlive the client.
  void EnableWake(EntryListener& listener);
  /// Turns the webhook outbox on: the dispatch scripts write the events of the outcomes they record
  /// ("job.completed", "job.failed", "task.dead_lettered") to the branch's outbox stream in the same step.
  /// Call once, before the client is shared.
  void EnableOutbox() { outbox_ = true; }
  /// Whether events are to be written: scripts of other components that write to the outbox pass this
  /// as their flag too, so that without endpoints nothing is written.
  bool OutboxEnabled() const { return outbox_; }
  /// Closes the connections; commands in flight fail and later ones are refused.
  void Close();
  /// Sends PING and asks ROLE: fails unless the node is the primary.
  boost::asio::awaitable<platform::Status> Ping(const platform::Context& ctx);

  // Printers.

  /// Writes the printer hash and adds the printer to its branch's set, in one MULTI/EXEC round trip.
  boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                           types::PrinterRegistration registration);
  /// The printers registered for a branch, in the set's order; unreadable ones are left out.
  boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrinters(const platform::Context& ctx,
                                                                                    std::string restaurantID,
                                                                                    std::string branchID);

  // Jobs and tasks.

  /// Routes the items to printers and writes the job, one task per printer and one dispatch entry per task.
  /// With replicas to wait for (Options::WaitReplicas), a job the primary has but that fewer replicas
  /// confirmed in time (or whose confirmation never came) fails with kNotReplicated: it may still print,
  /// and `*unreplicated`, when given, gets it as the primary has it.
  boost::asio::awaitable<platform::Result<types::JobDetails>> CreateJob(
      const platform::Context& ctx, types::CreatePrinterJobRequest request,
      std::optional<types::JobDetails>* unreplicated = nullptr);
  /// Queues one order-database print job once: a one-item job for its printer, whose task carries the
  /// source print job ID and payload from the moment it can be claimed.
  boost::asio::awaitable<platform::Result<types::JobDetails>> EnqueueSourcePrintJob(const platform::Context& ctx,
                                                                                    SourcePrintJobInput input);
  /// Loads one task; "task not found" when it has no hash.
  boost::asio::awaitable<platform::Result<types::PrinterTask>> GetTask(const platform::Context& ctx,
                                                                       std::string taskID);
  /// A job with the tasks that load; "job not found" when it has no hash.
  boost::asio::awaitable<platform::Result<types::JobDetails>> GetJobDetails(const platform::Context& ctx,
                                                                            std::string jobID);
  /// The branch's jobs with this order reference, newest first, at most `limit` (1 to 50), read through
  /// the branch's index of the reference: two round trips, no scan. A job gone since it was indexed is
  /// left out.
  boost::asio::awaitable<platform::Result<std::vector<types::PrinterJob>>> SearchJobsByOrderRef(
      const platform::Context& ctx, std::string restaurantID, std::string branchID, std::string orderRef,
      std::int64_t limit);

  // Dispatch.

  /// Claims the next task of a printer's dispatch stream for `consumer` and leases it, in one round trip:
  /// first an entry left unacknowledged for at least `lease`, else a new one; never waits. No task and
  /// no error when there is nothing to deliver, or when the task was just dead-lettered for having used
  /// up its attempts.
  boost::asio::awaitable<platform::Result<std::optional<types::PrinterTask>>> ClaimNextTask(
      const platform::Context& ctx, std::string restaurantID, std::string branchID, std::string printerID,
      std::string consumer, std::chrono::nanoseconds lease);
  /// The same claim, telling also when an entry pending on the stream comes due for a take-over. An
  /// entry without a usable task (no task ID, a blank one, or a task without a hash) delays nothing:
  /// the claim passes over it, leaving it pending, and goes on with the next entry.
  boost::asio::awaitable<platform::Result<ClaimResult>> Claim(const platform::Context& ctx, ClaimRequest request);
  /// Records what became of a delivered task (with its job's recount) and, when `next` is given, claims
  /// that printer's next task, all in one round trip. The claim is made only when the outcome was written.
  /// `restaurantID` and `branchID`: the task's branch, when the caller knows it (on a cluster, where a
  /// task's key names its branch, a task is found by them or by `next`'s; on one Redis its hash says).
  boost::asio::awaitable<FinishResult> FinishTask(const platform::Context& ctx, std::string taskID, Outcome outcome,
                                                  std::string errorMessage, std::optional<ClaimRequest> next,
                                                  std::string restaurantID = {}, std::string branchID = {});

  // Outcomes.

  /// The task was printed: "completed", its entry acknowledged, the job recomputed.
  boost::asio::awaitable<platform::Status> MarkTaskCompleted(const platform::Context& ctx, std::string taskID);
  /// The task is to be delivered again: a new dispatch entry, "pending", the old entry acknowledged.
  boost::asio::awaitable<platform::Status> RequeueTask(const platform::Context& ctx, std::string taskID,
                                                       std::string errorMessage);
  /// Requeues the task while it has attempts left, dead-letters it otherwise.
  boost::asio::awaitable<MarkFailedResult> MarkTaskFailed(const platform::Context& ctx, std::string taskID,
                                                          std::string errorMessage);
  /// Dead-letters the task whatever its attempts.
  boost::asio::awaitable<platform::Status> ForceFailTask(const platform::Context& ctx, std::string taskID,
                                                         std::string errorMessage);

  // Settling what a crash between two steps leaves behind. Every change of a task's status marks
  // its job unsettled, and a final status of a task from the order database records the row's
  // outcome, in the same step as the change; both are cleared once their follow-up step is done.

  /// Jobs marked unsettled at least `olderThan` ago, oldest first, at most `limit` (on a cluster:
  /// oldest first within each branch, the branches visited in turn).
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> UnsettledJobs(const platform::Context& ctx,
                                                                                  std::chrono::milliseconds olderThan,
                                                                                  std::int64_t limit);
  /// Recomputes a job's status and counters from its tasks, and settles it.
  boost::asio::awaitable<platform::Status> SettleJob(const platform::Context& ctx, std::string jobID);
  /// Row outcomes recorded at least `olderThan` ago, from one scan of about `limit` entries (on a
  /// cluster: of each branch, at most `limit` in all).
  boost::asio::awaitable<platform::Result<std::vector<RowOutcome>>> PendingRowOutcomes(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit);
  /// The row's outcome has been written back: forgets it, unless an outcome of the other status
  /// (a replayed task's) replaced it meanwhile.
  /// On a cluster the outcome is the branch's (RowOutcome's restaurant and branch).
  boost::asio::awaitable<platform::Status> ForgetRowOutcome(const platform::Context& ctx, std::int64_t rowID,
                                                            bool completed, std::string_view restaurantID = {},
                                                            std::string_view branchID = {});

  // Dead letters.

  /// The newest dead letters of a branch, newest first; limit outside 1..500 means 100.
  boost::asio::awaitable<platform::Result<std::vector<types::DLQEntry>>> ListDLQ(const platform::Context& ctx,
                                                                                std::string restaurantID,
                                                                                std::string branchID,
                                                                                std::int64_t limit);
  /// Puts every failed task of a job back on its printer's dispatch stream with its attempts reset. A
  /// replayed task has the deadline `printBy` when given and none otherwise, and is queued at once.
  boost::asio::awaitable<platform::Result<types::ReplayResult>> ReplayFailedTasksByJob(
      const platform::Context& ctx, std::string jobID, std::optional<platform::Time> printBy = std::nullopt);

  // For the components whose scripts run with the store's (internal/schedule): the connections, the
  // head of the dispatch scripts' arguments, and the announcement of entries they add.

  /// The connections the store's commands go over.
  Commands& Connections() { return *pool_; }
  /// On a cluster, the branches this client has claimed from since it started (the branches its
  /// server serves, which the passes over every branch visit every time); none on one Redis.
  std::vector<std::pair<std::string, std::string>> ClaimedBranches() const;
  /// On a cluster, where a task's key names its branch, the calls that name a task by its ID alone
  /// (GetTask, MarkTaskCompleted, RequeueTask, MarkTaskFailed, ForceFailTask, FinishTask without a
  /// branch) find the tasks this client created, claimed or read; others are "task not found".
  /// The layout of the store's keys, and the keys of a branch in it.
  KeyLayout Layout() const { return layout_; }
  BranchKeys KeysOf(std::string_view restaurantID, std::string_view branchID) const {
    return BranchKeys(layout_, restaurantID, branchID);
  }
  /// The arguments every dispatch script starts with (lua/includes/dispatch.lua) for a branch, with the
  /// claim's part when `claim` is given; their keys are `dispatchScriptKeys` (keys.h).
  std::vector<std::string> DispatchArgs(const platform::Time& now, std::string_view restaurantID,
                                        std::string_view branchID, const ClaimRequest* claim) const;
  /// Tells the listener of an entry a script of this client added to the stream `streamKey`; nothing when
  /// the wake-up is off.
  void Announce(std::string_view streamKey) const;

 private:
  Client(std::unique_ptr<Commands> pool, boost::asio::any_io_executor executor, Options options);
  /// Tells the listener of an entry added by this client to a printer's stream; nothing when the
  /// wake-up is off.
  void announce(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) const;
  /// The channel the scripts announce the branch's entries on: one for every branch on one Redis, the
  /// branch's own on a cluster (which the scripts send with SPUBLISH, the channel carrying a hash tag).
  std::string wakeChannel(std::string_view restaurantID, std::string_view branchID) const;
  /// On a cluster: notes the branch as one this client serves, and with the wake-up on listens on the
  /// branch's channel from now on, telling of `streamKey` once after each subscription.
  void watch(std::string_view restaurantID, std::string_view branchID, std::string streamKey);
  /// On a cluster: remembers the task's branch (ClaimedBranches' note on tasks named by ID alone).
  void noteTask(const types::PrinterTask& task) const;
  /// The branch noted for the task; empty when none is (or on one Redis).
  std::pair<std::string, std::string> branchOfTask(const std::string& taskID) const;

  /// CreateJob with extra fields written into every task hash together with its first fields. With a
  /// `marker` (an order-database row's queued marker), nothing is written when the marker exists
  /// (kSourcePrintJobAlreadyEnqueued), and the marker is set with the job's first dispatch entry.
  boost::asio::awaitable<platform::Result<types::JobDetails>> createJob(
      const platform::Context& ctx, types::CreatePrinterJobRequest request,
      std::vector<std::pair<std::string, std::string>> extraTaskFields, std::string marker,
      std::optional<types::JobDetails>* unreplicated = nullptr);

  /// The keys of a branch in this client's layout.
  BranchKeys keysOf(std::string_view restaurantID, std::string_view branchID) const {
    return BranchKeys(layout_, restaurantID, branchID);
  }
  /// On a cluster: refuses a branch the layout cannot place, and lists the branch in
  /// GlobalKeys::Branches once per process. Nothing on one Redis.
  boost::asio::awaitable<platform::Status> noteBranch(const platform::Context& ctx, std::string_view restaurantID,
                                                      std::string_view branchID);
  /// The branch of a job, for the keys of a job named by its ID alone: on one Redis none is needed
  /// (the keys name no branch) and both are empty; on a cluster the job's index says, and a job
  /// without one is "job not found".
  boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> branchOfJob(
      const platform::Context& ctx, std::string_view jobID);

  /// One claim script.
  boost::asio::awaitable<platform::Result<ClaimResult>> claimOnce(const platform::Context& ctx,
                                                                  const ClaimRequest& request);
  /// After a claim that found an entry naming a task without a hash, claims again at once.
  boost::asio::awaitable<platform::Result<ClaimResult>> passOverMissing(const platform::Context& ctx,
                                                                        const ClaimRequest& request,
                                                                        platform::Result<ClaimResult> claimed);
  /// Recomputes the job's status and counters from its tasks, atomically against their current statuses.
  boost::asio::awaitable<platform::Status> refreshJobStatus(const platform::Context& ctx, std::string jobID);

  std::unique_ptr<Commands> pool_;
  KeyLayout layout_ = KeyLayout::kSingle;  // pool_'s
  struct NotedBranches;
  std::unique_ptr<NotedBranches> notedBranches_;  // the branches this process listed (cluster)
  boost::asio::any_io_executor executor_;  // where the wake subscriber runs
  std::unique_ptr<Options> options_;  // what the pool was made with; the wake subscriber follows it too
  std::string wakeChannel_;  // "pj:wake:<db>"
  std::string wakePrefix_;   // this client's instance ID and a blank, before the stream key
  // Set once by EnableWake, before the client is shared; read-only afterwards.
  EntryListener* wakeListener_ = nullptr;
  bool outbox_ = false;  // set once by EnableOutbox, before the client is shared
  std::shared_ptr<Subscriber> subscriber_;
  // On a cluster: each branch's wake channel on the shard that owns it, subscribed once a claim of
  // this client reads the branch, with the streams claimed from on it (looked at once after each
  // subscription).
  std::shared_ptr<ClusterSubscriber> clusterSubscriber_;
  struct Watched;
  std::unique_ptr<Watched> watched_;  // on a cluster
  struct Rounds;
  std::unique_ptr<Rounds> rounds_;  // on a cluster: the settler's passes over every branch

 public:
  // Ingest claims (store_ingest_claims.cpp): the rows a poller is claiming, per branch, so that a row
  // left "printing" by a poller that died before queueing it can be given back.

  /// Records the claim, scored by the time of the claim; gives that time in milliseconds. Recording a claim
  /// again moves its time.
  boost::asio::awaitable<platform::Result<std::int64_t>> RecordIngestClaim(const platform::Context& ctx,
                                                                           IngestClaim claim);
  /// Drops the record, but only while it still holds `recordedAtMs` (a record made again since stays).
  boost::asio::awaitable<platform::Status> ClearIngestClaim(const platform::Context& ctx, IngestClaim claim,
                                                            std::int64_t recordedAtMs);
  /// Records of every branch made at least `olderThan` ago, at most about `limit`, each with whether its
  /// row was queued (on a cluster: of the branches served here and a share of the others, every
  /// branch once per full round).
  boost::asio::awaitable<platform::Result<std::vector<StaleIngestClaim>>> StaleIngestClaims(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit);
};

}  // namespace orvanta::redis
