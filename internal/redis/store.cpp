// The store's connection, printer registry, job creation and loading.

#include "internal/redis/store.h"

#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/platform/parse.h"
#include "internal/platform/strings.h"
#include "internal/platform/uuid.h"
#include "internal/redis/cluster_pool.h"
#include "internal/redis/cluster_subscriber.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/errors.h"
#include "internal/redis/keys.h"
#include "internal/redis/store_scripts.h"
#include "internal/redis/store_util.h"
#include "internal/redis/subscriber.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::Time;

// ---------------------------------------------------------------------------------------------
// Connection

Result<std::unique_ptr<Client>> Client::New(asio::any_io_executor executor, std::string_view redisURL) {
  Result<Options> options = ParseURL(redisURL);
  if (!options) return Fail(Error::Wrap("parse redis url", std::move(options).error()));
  auto pool = std::make_unique<PoolCommands>(std::make_unique<Pool>(executor, *options));
  return std::unique_ptr<Client>(new Client(std::move(pool), std::move(executor), std::move(*options)));
}

Result<std::unique_ptr<Client>> Client::New(platform::ExecutorSet executors, std::string_view redisURL) {
  return New(std::move(executors), redisURL, false);
}

Result<std::unique_ptr<Client>> Client::New(platform::ExecutorSet executors, std::string_view redisURL, bool cluster) {
  Result<Options> options = ParseURL(redisURL);
  if (!options) return Fail(Error::Wrap("parse redis url", std::move(options).error()));
  return New(std::move(executors), std::move(*options), cluster);
}

Result<std::unique_ptr<Client>> Client::New(platform::ExecutorSet executors, Options options, bool cluster) {
  asio::any_io_executor first = executors.Executors.at(0);
  auto pool = Connect(std::move(executors), options, cluster);
  if (!pool) return Fail(std::move(pool).error());
  return std::unique_ptr<Client>(new Client(std::move(*pool), std::move(first), std::move(options)));
}

struct Client::NotedBranches {
  std::mutex mu;
  std::unordered_set<std::string> members;
};

Client::Client(std::unique_ptr<Commands> pool, asio::any_io_executor executor, Options options)
    : pool_(std::move(pool)),
      layout_(pool_->Layout()),
      notedBranches_(std::make_unique<NotedBranches>()),
      executor_(std::move(executor)),
      options_(std::make_unique<Options>(std::move(options))) {
  if (layout_ == KeyLayout::kCluster) {
    watched_ = std::make_unique<Watched>();
    rounds_ = std::make_unique<Rounds>();
  }
  wakeChannel_ = fmt::format("pj:wake:{}", options_->DB);
  // The instance ID tells this client's own announcements apart: it hears of those at once.
  wakePrefix_ = platform::NewUUID() + " ";
}

struct Client::Watched {
  struct Branch {
    std::string RestaurantID, BranchID;
    std::unordered_set<std::string> Streams;
  };
  std::mutex mu;
  std::unordered_map<std::string, Branch> byChannel;
  // Task ID to branch, for the tasks this client created, claimed or read: a call that names a task
  // by its ID alone finds it by them. Forgotten all at once when full.
  std::unordered_map<std::string, std::pair<std::string, std::string>> taskBranch;
};

namespace {
constexpr std::size_t kKnownTasks = 100000;
}  // namespace

void Client::noteTask(const types::PrinterTask& task) const {
  if (!watched_) return;
  std::lock_guard lock(watched_->mu);
  if (watched_->taskBranch.size() >= kKnownTasks) watched_->taskBranch.clear();
  watched_->taskBranch.insert_or_assign(task.TaskID, std::pair(task.RestaurantID, task.BranchID));
}

std::pair<std::string, std::string> Client::branchOfTask(const std::string& taskID) const {
  if (!watched_) return {};
  std::lock_guard lock(watched_->mu);
  auto it = watched_->taskBranch.find(taskID);
  return it == watched_->taskBranch.end() ? std::pair<std::string, std::string>() : it->second;
}

Client::~Client() {
  if (subscriber_) subscriber_->Close();
  if (clusterSubscriber_) clusterSubscriber_->Close();
}

void Client::EnableWake(EntryListener& listener) {
  wakeListener_ = &listener;
  if (layout_ == KeyLayout::kCluster) {
    // Sharded pub/sub: a branch's announcements reach only the shard that owns it, and this client
    // listens there for the branches it claims from. A subscription that ends (its slot moved, its
    // primary failed) is made again on the new owner; then the branch's streams are looked at once,
    // for what was announced meanwhile.
    auto& cluster = static_cast<ClusterCommands&>(*pool_).Connections();
    clusterSubscriber_ = ClusterSubscriber::Start(
        executor_, cluster,
        [this](std::string_view, std::string_view message) {
          if (message.starts_with(wakePrefix_)) return;
          auto blank = message.find(' ');
          if (blank == std::string_view::npos) return;
          wakeListener_->EntryAdded(message.substr(blank + 1));
        },
        [this](std::string_view channel) {
          std::vector<std::string> streams;
          {
            std::lock_guard lock(watched_->mu);
            auto it = watched_->byChannel.find(std::string(channel));
            if (it != watched_->byChannel.end()) streams.assign(it->second.Streams.begin(), it->second.Streams.end());
          }
          for (const std::string& s : streams) wakeListener_->EntryAdded(s);
        });
    return;
  }
  subscriber_ = Subscriber::Start(executor_, *options_, wakeChannel_,
                                  [this](std::string_view message) {
                                    if (message.starts_with(wakePrefix_)) return;
                                    auto blank = message.find(' ');
                                    if (blank == std::string_view::npos) return;
                                    wakeListener_->EntryAdded(message.substr(blank + 1));
                                  },
                                  [this] { wakeListener_->Resubscribed(); });
}

void Client::announce(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) const {
  if (wakeListener_ != nullptr) wakeListener_->EntryAdded(keysOf(restaurantID, branchID).Stream(printerID));
}

std::string Client::wakeChannel(std::string_view restaurantID, std::string_view branchID) const {
  if (layout_ != KeyLayout::kCluster) return wakeChannel_;
  return keysOf(restaurantID, branchID).WakeChannel(0);
}

void Client::watch(std::string_view restaurantID, std::string_view branchID, std::string streamKey) {
  if (!watched_) return;
  std::string channel = wakeChannel(restaurantID, branchID);
  {
    std::lock_guard lock(watched_->mu);
    auto [it, added] = watched_->byChannel.try_emplace(channel);
    if (added) {
      it->second.RestaurantID = restaurantID;
      it->second.BranchID = branchID;
    }
    if (!it->second.Streams.contains(streamKey)) it->second.Streams.insert(std::move(streamKey));
    if (!added) return;
  }
  if (clusterSubscriber_) clusterSubscriber_->Subscribe(std::move(channel));
}

std::vector<std::pair<std::string, std::string>> Client::ClaimedBranches() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!watched_) return out;
  std::lock_guard lock(watched_->mu);
  out.reserve(watched_->byChannel.size());
  for (const auto& [channel, b] : watched_->byChannel) out.emplace_back(b.RestaurantID, b.BranchID);
  return out;
}

void Client::Close() {
  if (subscriber_) subscriber_->Close();
  if (clusterSubscriber_) clusterSubscriber_->Close();
  pool_->Close();
}

asio::awaitable<Status> Client::Ping(const Context& ctx) { co_return co_await pool_->CheckPrimary(ctx); }

// ---------------------------------------------------------------------------------------------
// Printers

asio::awaitable<Status> Client::RegisterPrinter(const Context& ctx, types::PrinterRegistration reg) {
  if (Status noted = co_await noteBranch(ctx, reg.RestaurantID, reg.BranchID); !noted) co_return noted;
  const BranchKeys k = keysOf(reg.RestaurantID, reg.BranchID);
  const std::string now = detail::timeText(Time::Now());
  // The backup passes look only at the printers that have one. A registration that names none leaves
  // the backup as it is.
  const std::string member = reg.RestaurantID + "\t" + reg.BranchID + "\t" + reg.PrinterID;
  const char* backup = !reg.BackupPrinterID ? "keep" : reg.BackupPrinterID->empty() ? "remove" : "set";
  // Built outside the co_await: g++ 12 mishandles a braced list inside one.
  std::vector<std::string> keys{k.Printer(reg.PrinterID), k.PrintersSet(), k.Backups()};
  std::vector<std::string> args{reg.RestaurantID, reg.BranchID, reg.PrinterID, reg.Name, reg.Role, now, backup,
                                reg.BackupPrinterID.value_or(""), member, detail::giveUpMs(ctx)};
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kRegisterPrinter, std::move(keys), std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  if (r->IsError()) co_return Fail(Error(r->Str));
  co_return Status{};
}

asio::awaitable<Result<std::vector<types::Printer>>> Client::ListPrinters(const Context& ctx, std::string restaurantID,
                                                                          std::string branchID) {
  const BranchKeys k = keysOf(restaurantID, branchID);
  Command smembers{"SMEMBERS", k.PrintersSet()};
  Result<Reply> members = co_await pool_->Do(ctx, std::move(smembers));
  if (!members) co_return Fail(std::move(members).error());
  std::vector<types::Printer> printers;
  for (const Reply& member : members->Elements) {
    // A printer whose hash cannot be read is left out; only the set's failure is reported.
    Command hgetall{"HGETALL", k.Printer(member.Str)};
    Result<Reply> hash = co_await pool_->Do(ctx, std::move(hgetall));
    if (!hash) continue;
    Fields fields = fieldsFromReply(*hash);
    if (fields.empty()) continue;
    printers.push_back(decodePrinter(fields));
  }
  co_return printers;
}

// ---------------------------------------------------------------------------------------------
// Jobs and tasks

namespace {

// How long the store asks, after the caller's deadline, whether a creation it gave up on was written.
constexpr auto kLookAfterGivingUp = std::chrono::seconds(1);
// How often it asks meanwhile, and how long it waits for one answer.
constexpr auto kLookEvery = std::chrono::milliseconds(200);
constexpr auto kLookTimeout = std::chrono::milliseconds(500);

// A failure after which a script sent may have run, or may still run: the reply never came.
bool outcomeUnknown(const Error& e) {
  if (e.Is(kNotSent)) return false;
  return e.Is(kUnavailable) || e.Is(platform::kDeadlineExceeded) || e.Is(platform::kCanceled);
}


enum class Written { kYes, kNo, kUnknown };

// Whether a create script whose reply never came wrote its job, asked of Redis as soon as and as often
// as it answers until `until`: Redis's clock, then the job hash. The hash there: kYes. Not there with the
// clock already past the give-up moment, after which the script refuses to write: kNo, for good (read
// in that order, a script run between the two reads still shows). Redis silent until `until`, or its
// clock never past the moment: kUnknown.
asio::awaitable<Written> writtenYet(Commands& pool, std::string job, std::int64_t giveUpMs,
                                    Context::Clock::time_point until) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = Context::Clock::now();
    if (now >= until) co_return Written::kUnknown;
    auto look = platform::WithDeadline(Context::Background(), std::min(until, now + kLookTimeout));
    std::vector<Command> reads{{"TIME"}, {"EXISTS", job}};
    Result<std::vector<Reply>> r = co_await pool.DoPipeline(look, std::move(reads));
    if (r && r->size() == 2) {
      if ((*r)[1].Type == Reply::Type::kInteger && (*r)[1].Integer == 1) co_return Written::kYes;
      const Reply& t = (*r)[0];
      if (t.Type == Reply::Type::kArray && t.Elements.size() == 2) {
        const auto s = platform::ParseInt64(t.Elements[0].Str);
        const auto us = platform::ParseInt64(t.Elements[1].Str);
        if (s && us && *s * 1000 + *us / 1000 > giveUpMs) co_return Written::kNo;
      }
    }
    pause.expires_after(kLookEvery);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<types::JobDetails>> Client::CreateJob(const Context& ctx, types::CreatePrinterJobRequest request,
                                                             std::optional<types::JobDetails>* unreplicated) {
  co_return co_await createJob(ctx, std::move(request), std::vector<std::pair<std::string, std::string>>(),
                              std::string(), unreplicated);
}

asio::awaitable<Result<types::JobDetails>> Client::createJob(
    const Context& ctx, types::CreatePrinterJobRequest request,
    std::vector<std::pair<std::string, std::string>> extraTaskFields, std::string marker,
    std::optional<types::JobDetails>* unreplicated) {
  const Time now = Time::Now();
  const std::string nowText = detail::timeText(now);
  const std::string jobID = platform::NewUUID();

  // Route every item before writing anything, so a routing error leaves nothing behind. Printers are
  // kept in the order of their first item.
  std::vector<std::pair<std::string, std::vector<types::OrderItem>>> groups;
  std::unordered_map<std::string, std::size_t> groupOf;
  if (request.Items) {
    for (types::OrderItem& item : *request.Items) {
      std::string printerID;
      if (request.RoutingByCategory) {
        auto it = request.RoutingByCategory->find(item.Category);
        if (it != request.RoutingByCategory->end()) printerID = platform::TrimSpace(it->second);
      }
      if (printerID.empty()) printerID = request.DefaultPrinterID;
      if (printerID.empty()) co_return Fail(fmt::format("no printer mapped for category '{}'", item.Category));
      auto [it, added] = groupOf.try_emplace(printerID, groups.size());
      if (added) groups.emplace_back(printerID, std::vector<types::OrderItem>{});
      groups[it->second].second.push_back(std::move(item));
    }
  }
  if (groups.empty()) co_return Fail(Error("at least one item is required"));

  types::JobDetails details;
  details.Job.JobID = jobID;
  details.Job.RestaurantID = request.RestaurantID;
  details.Job.BranchID = request.BranchID;
  details.Job.OrderRef = request.OrderRef;
  details.Job.Status = "queued";
  details.Job.CreatedAtUTC = now;
  details.Job.UpdatedAtUTC = now;

  // The writes all go out in one script (lua/create_job.lua): the keys (job hash, job's task set, then
  // per task its hash and its stream, then the branch's set of printers with streams, the set of
  // branches with streams, the deadlines, the scheduled tasks, the branch's index of the order
  // reference, and a row's queued marker), then the shared values once, the extra task fields, and per
  // task its ID, printer and payload.
  // A deadline or a not-before time goes into every task hash with its first write (as UTC text, and
  // in milliseconds for the scripts); a not-before time still to come holds the entries back.
  std::string printByMs, notBeforeMs;
  if (request.PrintByUTC) {
    const Time by = request.PrintByUTC->UTC();
    printByMs = std::to_string(by.UnixMilli());
    extraTaskFields.emplace_back("print_by_utc", detail::timeText(by));
    extraTaskFields.emplace_back("print_by_ms", printByMs);
  }
  if (request.NotBeforeUTC) {
    const Time at = request.NotBeforeUTC->UTC();
    extraTaskFields.emplace_back("not_before_utc", detail::timeText(at));
    if (at.After(now)) notBeforeMs = std::to_string(at.UnixMilli());
  }

  const BranchKeys k = keysOf(request.RestaurantID, request.BranchID);
  std::vector<std::string> keys;
  keys.reserve(8 + 2 * groups.size());
  keys.push_back(k.Job(jobID));
  keys.push_back(k.JobTasks(jobID));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    keys.emplace_back();  // the task's hash, once its ID is drawn
    keys.push_back(k.Stream(groups[i].first));
  }
  keys.push_back(k.PrinterStreams());
  keys.push_back(k.DispatchBranches());
  keys.push_back(k.Deadlines());
  keys.push_back(k.Scheduled());
  keys.push_back(k.JobsByOrderRef(request.OrderRef));
  const bool marked = !marker.empty();
  if (marked) keys.push_back(std::move(marker));
  std::vector<std::string> args;
  args.reserve(14 + extraTaskFields.size() * 2 + 3 * groups.size());
  args.insert(args.end(), {jobID, request.RestaurantID, request.BranchID, request.OrderRef, nowText,
                           std::to_string(groups.size()), std::to_string(request.MaxAttempts),
                           wakeChannel(request.RestaurantID, request.BranchID), wakePrefix_,
                           std::to_string(extraTaskFields.size() * 2), printByMs, notBeforeMs,
                           std::to_string(now.UnixNanos() / 1000), marked ? "1" : ""});
  for (auto& [field, value] : extraTaskFields) {
    args.push_back(std::move(field));
    args.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto& [printerID, items] = groups[i];
    types::PrinterTask task;
    task.TaskID = platform::NewUUID();
    task.JobID = jobID;
    task.RestaurantID = request.RestaurantID;
    task.BranchID = request.BranchID;
    task.PrinterID = printerID;
    task.Status = "pending";
    task.Attempts = 0;
    task.MaxAttempts = request.MaxAttempts;
    task.CreatedAtUTC = now;
    task.UpdatedAtUTC = now;
    task.Payload.OrderRef = request.OrderRef;
    task.Payload.PrinterID = printerID;
    task.Payload.Items = std::move(items);
    task.Payload.QRCode = request.QRCode;
    if (request.PrintByUTC) task.PrintByUTC = request.PrintByUTC->UTC();
    if (request.NotBeforeUTC) task.NotBeforeUTC = request.NotBeforeUTC->UTC();
    types::AppendJSON(task.RawPayload, task.Payload);

    keys[2 + 2 * i] = k.Task(task.TaskID);
    args.push_back(task.TaskID);
    args.push_back(printerID);
    args.push_back(task.RawPayload);
    details.Tasks.push_back(std::move(task));
  }
  const std::string giveUp = detail::giveUpMs(ctx);
  args.push_back(giveUp);

  // Nothing was sent while the context had already ended; once the script is sent, its entries may
  // have been added whatever becomes of the reply, until the reply says how far it got.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (layout_ == KeyLayout::kCluster) {
    // The job's index goes first, so that no job is ever without it; one whose job never came
    // reads as "job not found".
    if (Status noted = co_await noteBranch(ctx, request.RestaurantID, request.BranchID); !noted) {
      co_return Fail(std::move(noted).error());
    }
    Command index{"SET", GlobalKeys::JobBranch(jobID), BranchMember(request.RestaurantID, request.BranchID)};
    Result<Reply> indexed = co_await pool_->Do(ctx, std::move(index));
    if (!indexed) co_return Fail(std::move(indexed).error());
    if (auto err = ctx.Err()) co_return Fail(*err);
  }
  // Answered once the replicas asked for have the job (Options::WaitReplicas).
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kCreateJob, std::move(keys), std::move(args),
                                      Durability::kReplicas);
  // Short of replicas the script has run (only a reply that is not an error waits for them), yet it may
  // have refused to write: the primary tells.
  bool look = !r && r.error().Is(kNotReplicated);
  if (!r && !giveUp.empty() && outcomeUnknown(r.error())) {
    // Redis stalled, or the connection went, with the script sent: it may still run until the give-up
    // moment, and never after. So Redis is asked, as soon as it answers again, whether the job is there,
    // until it is or Redis's clock has passed that moment, and at most until a little after the caller's
    // deadline. A Redis that never answers leaves the outcome unknown, and the failure stands.
    const auto deadline = ctx.Deadline().value_or(Context::Clock::now());
    const std::int64_t moment = platform::ParseInt64(giveUp).value_or(0);
    const Written written = co_await writtenYet(*pool_, k.Job(jobID), moment, deadline + kLookAfterGivingUp);
    look = written == Written::kYes;
  }
  if (look) {
    auto lookCtx = platform::WithTimeout(Context::Background(), kLookAfterGivingUp);
    Result<types::JobDetails> written = co_await GetJobDetails(lookCtx, jobID);
    if (written) {
      for (const types::PrinterTask& t : written->Tasks) announce(t.RestaurantID, t.BranchID, t.PrinterID);
      if (options_->WaitReplicas == 0) co_return written;
      // On the primary, and no replica confirmed it in time: the failure stands, and the caller learns
      // which job may still print (a retry with the same Idempotency-Key is given this one).
      if (unreplicated != nullptr) *unreplicated = std::move(*written);
      if (r.error().Is(kNotReplicated)) co_return Fail(std::move(r).error());
      co_return Fail(Error::OfKind(kNotReplicated, std::move(r).error()));
    }
  }
  if (!r) co_return Fail(std::move(r).error());
  if (marked && r->Type == Reply::Type::kInteger && r->Integer == 0) {
    if (layout_ == KeyLayout::kCluster) {
      // The job's index went first, for a job that is not made: it goes again.
      Command unindex{"DEL", GlobalKeys::JobBranch(jobID)};
      (void)co_await pool_->Do(ctx, std::move(unindex));
    }
    co_return Fail(Error(kSourcePrintJobAlreadyEnqueued));
  }
  if (r->Type != Reply::Type::kArray || r->Elements.empty() || r->Elements.size() > 2 ||
      r->Elements[0].Elements.size() > details.Tasks.size()) {
    co_return Fail(Error("create job: unexpected reply from redis"));
  }
  const std::vector<Reply>& entryIDs = r->Elements[0].Elements;
  for (std::size_t i = 0; i < entryIDs.size(); ++i) {
    const types::PrinterTask& t = details.Tasks[i];
    if (!entryIDs[i].Str.empty()) announce(t.RestaurantID, t.BranchID, t.PrinterID);
  }
  // A write Redis refused (out of memory, read-only replica, ...) is the store failing, not the caller.
  if (r->Elements.size() == 2) co_return Fail(Error::WithCause(r->Elements[1].Str, Error(kServerError)));
  if (entryIDs.size() != details.Tasks.size()) co_return Fail(Error("create job: unexpected reply from redis"));
  for (std::size_t i = 0; i < entryIDs.size(); ++i) details.Tasks[i].StreamID = entryIDs[i].Str;
  details.Job.TotalTasks = static_cast<std::int64_t>(details.Tasks.size());
  for (const types::PrinterTask& t : details.Tasks) noteTask(t);
  co_return details;
}

asio::awaitable<Result<types::JobDetails>> Client::EnqueueSourcePrintJob(const Context& ctx, SourcePrintJobInput in) {
  if (in.SourcePrintJobID <= 0) co_return Fail(Error("source_print_job_id is required"));
  if (in.RestaurantID.empty() || in.BranchID.empty() || in.PrinterID.empty()) {
    co_return Fail(Error("restaurant_id, branch_id and printer_id are required"));
  }
  if (in.MaxAttempts <= 0) in.MaxAttempts = 3;

  types::CreatePrinterJobRequest request;
  request.RestaurantID = in.RestaurantID;
  request.BranchID = in.BranchID;
  request.OrderRef = in.OrderRef;
  request.Items = std::vector<types::OrderItem>{{"source_print_job", 1, "source"}};
  request.RoutingByCategory = std::map<std::string, std::string>{{"source", in.PrinterID}};
  request.DefaultPrinterID = in.PrinterID;
  request.MaxAttempts = in.MaxAttempts;
  request.PrintByUTC = in.PrintBy;

  // The source fields go into the task hash with its first write, before its dispatch entry exists, so
  // every claim of the task sees them and its outcome reaches the order database. The row's queued
  // marker is set by the same script, with the job's dispatch entry: whatever becomes of the reply (a
  // failover, a stall), the marker and the job are both there or both missing, never a marker without
  // a job that can bring the row's outcome.
  std::vector<std::pair<std::string, std::string>> sourceFields{
      {"source_print_job_id", std::to_string(in.SourcePrintJobID)}, {"source_payload", in.Payload}};
  co_return co_await createJob(ctx, std::move(request), std::move(sourceFields),
                              keysOf(in.RestaurantID, in.BranchID).SourceMarker(in.SourcePrintJobID));
}

asio::awaitable<Result<types::PrinterTask>> Client::GetTask(const Context& ctx, std::string taskID) {
  // On a cluster the task's key names its branch: a task this client knows of.
  const auto [restaurantID, branchID] = branchOfTask(taskID);
  if (layout_ == KeyLayout::kCluster && restaurantID.empty() && branchID.empty()) co_return Fail(Error(kTaskNotFound));
  Command hgetall{"HGETALL", keysOf(restaurantID, branchID).Task(taskID)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(hgetall));
  if (!r) co_return Fail(std::move(r).error());
  Fields fields = fieldsFromReply(*r);
  if (fields.empty()) co_return Fail(Error(kTaskNotFound));
  co_return decodeTask(fields);
}

asio::awaitable<Result<types::JobDetails>> Client::GetJobDetails(const Context& ctx, std::string jobID) {
  // Two round trips whatever the number of tasks: the job with its task set, then every task (and on a
  // cluster one before them for the job's branch).
  Result<std::pair<std::string, std::string>> branch = co_await branchOfJob(ctx, jobID);
  if (!branch) co_return Fail(std::move(branch).error());
  const BranchKeys k = keysOf(branch->first, branch->second);
  std::vector<Command> jobReads{{"HGETALL", k.Job(jobID)}, {"SMEMBERS", k.JobTasks(jobID)}};
  Result<std::vector<Reply>> job = co_await pool_->DoPipeline(ctx, std::move(jobReads));
  if (!job) co_return Fail(std::move(job).error());
  if (job->size() != 2) co_return Fail(Error("get job: unexpected reply from redis"));
  const Reply& hash = (*job)[0];
  const Reply& members = (*job)[1];
  if (hash.IsError()) co_return Fail(Error(hash.Str));
  Fields fields = fieldsFromReply(hash);
  if (fields.empty()) co_return Fail(Error(kJobNotFound));
  types::JobDetails details;
  details.Job = decodeJob(fields);
  if (members.IsError()) co_return Fail(Error(members.Str));
  if (members.Elements.empty()) co_return details;

  std::vector<Command> taskReads;
  taskReads.reserve(members.Elements.size());
  for (const Reply& member : members.Elements) taskReads.push_back({"HGETALL", k.Task(member.Str)});
  Result<std::vector<Reply>> tasks = co_await pool_->DoPipeline(ctx, std::move(taskReads));
  if (!tasks) co_return Fail(std::move(tasks).error());
  for (const Reply& taskHash : *tasks) {
    // A task that does not load (gone, of the wrong type, or undecodable) is left out without notice.
    if (taskHash.IsError()) continue;
    Fields taskFields = fieldsFromReply(taskHash);
    if (taskFields.empty()) continue;
    Result<types::PrinterTask> task = decodeTask(taskFields);
    if (!task) continue;
    noteTask(*task);
    details.Tasks.push_back(std::move(*task));
  }
  co_return details;
}

asio::awaitable<Status> Client::noteBranch(const Context& ctx, std::string_view restaurantID,
                                          std::string_view branchID) {
  if (layout_ != KeyLayout::kCluster) co_return Status{};
  if (Status placed = CheckClusterBranch(restaurantID, branchID); !placed) co_return placed;
  std::string member = BranchMember(restaurantID, branchID);
  {
    std::lock_guard lock(notedBranches_->mu);
    if (notedBranches_->members.contains(member)) co_return Status{};
  }
  Command add{"SADD", GlobalKeys::Branches(), member};
  Result<Reply> added = co_await pool_->Do(ctx, std::move(add));
  if (!added) co_return Fail(std::move(added).error());
  std::lock_guard lock(notedBranches_->mu);
  notedBranches_->members.insert(std::move(member));
  co_return Status{};
}

asio::awaitable<Result<std::pair<std::string, std::string>>> Client::branchOfJob(const Context& ctx,
                                                                               std::string_view jobID) {
  if (layout_ != KeyLayout::kCluster) co_return std::pair<std::string, std::string>();
  Command get{"GET", GlobalKeys::JobBranch(jobID)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(get));
  if (!r) co_return Fail(std::move(r).error());
  const std::size_t tab = r->Str.find('\t');
  if (r->IsNil() || tab == std::string::npos) co_return Fail(Error(kJobNotFound));
  co_return std::pair(r->Str.substr(0, tab), r->Str.substr(tab + 1));
}

}  // namespace orvanta::redis
