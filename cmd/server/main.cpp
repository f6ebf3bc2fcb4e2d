// orvanta-server: loads the configuration, builds the components, serves HTTP until SIGINT or
// SIGTERM, then drains and shuts down within ten seconds.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "cmd/server/api_adapter.h"
#include "cmd/server/dispatch_adapters.h"
#include "cmd/server/idempotency_adapter.h"
#include "cmd/server/presence_adapter.h"
#include "cmd/server/schedule_adapter.h"
#include "cmd/server/source_adapters.h"
#include "internal/api/server.h"
#include "internal/config/config.h"
#include "internal/idempotency/store.h"
#include "internal/ingest/service.h"
#include "internal/jobs/service.h"
#include "internal/observability/metrics.h"
#include "internal/platform/context_await.h"
#include "internal/platform/http.h"
#include "internal/platform/http_server.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"
#include "internal/platform/task_group.h"
#include "internal/platform/uuid.h"
#include "internal/presence/alerts.h"
#include "internal/presence/tracker.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/script.h"
#include "internal/redis/sentinel.h"
#include "internal/redis/store.h"
#include "internal/source/mysql_source.h"
#include "internal/webhooks/sender.h"
#include "internal/ws/hub.h"

#if defined(ORVANTA_WITH_JEMALLOC)
// jemalloc's settings for the server (MALLOC_CONF, when set, overrides them). Pages freed after a
// burst (thousands of agents connecting at once, a backlog worked off) go back to the system within
// about a second, by a thread of jemalloc's own, instead of staying with the process for jemalloc's
// default of 10 s and only while something else allocates: idle connections then cost what they hold.
extern "C" {
// NOLINTNEXTLINE: jemalloc reads this global by name.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
#endif

namespace asio = boost::asio;
using namespace orvanta;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);
// What the shutdown keeps for itself after the drain: requeueing, close frames, releasing the stores.
constexpr auto kAfterDrain = std::chrono::seconds(3);
// How long the agents' connections get to exchange close frames.
constexpr auto kCloseWait = std::chrono::seconds(1);
// "Going away": the agent reconnects at once, to another server behind the same address.
constexpr std::uint16_t kGoingAway = 1001;

// Arms the signal set once more each time a signal arrives: the first one fires the shutdown
// signal, the next one `skip` (what is left of the drain is skipped); the shutdown itself always
// runs to its end.
void WatchSignals(asio::signal_set& signals, const platform::ScopedContext& shutdown,
                  const platform::ScopedContext& skip) {
  signals.async_wait([&signals, &shutdown, &skip](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (shutdown.Get().Done()) {
      skip.Cancel();
    } else {
      shutdown.Cancel();
    }
    WatchSignals(signals, shutdown, skip);
  });
}

// Every script goes into Redis at start, so the first claims find them there. A Redis that is not up
// yet gets them on first use (the NOSCRIPT path loads them all at once), so a failed load here says
// nothing of its own: the first command that needs Redis reports the outage.
asio::awaitable<void> LoadStoreScripts(redis::Commands& pool) {
  auto limited = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
  (void)co_await redis::LoadScripts(pool, limited.Get());
}

// The listener task: serves until shutdown; any other end of serving (a port in use, a malformed port)
// fires the shutdown signal and makes the exit status 1, so that a supervisor sees the failure. A plain
// coroutine function with parameters (README, Layout: g++ 12 and coroutines, 3).
asio::awaitable<void> RunListener(platform::Logger& log, platform::http::Server& server, std::string port,
                                  const platform::ScopedContext& shutdown, std::atomic<int>& exitStatus) {
  log.Printf("orvanta listening on :{}", port);
  auto served = co_await server.ListenAndServe();
  if (!served && !served.error().Is(platform::http::kServerClosed)) {
    log.Printf("http server error: {}", served.error());
    exitStatus = 1;
    shutdown.Cancel();
  }
}

// Stops accepting, closes idle connections and waits for the requests in progress, within the limit
// (further signals do not cut it short).
asio::awaitable<void> ShutDownHTTP(platform::Logger& log, platform::http::Server& server, const platform::Context& limit) {
  auto st = co_await server.Shutdown(limit);
  if (!st) log.Printf("shutdown error: {}", st.error());
}

// Hands the tasks out over to other servers: the acknowledgements of tasks already out get until
// `drained` ends to arrive and be recorded (no claim is made meanwhile); then every task still out
// goes back to the queue at once, and every agent is told "going away" so that it moves to another
// server without waiting out a lease.
asio::awaitable<void> DrainDispatch(jobs::Service& dispatcher, ws::Hub& hub, const platform::Context& drained,
                                    const platform::Context& limit) {
  using namespace asio::experimental::awaitable_operators;
  co_await dispatcher.Drain(drained);
  co_await dispatcher.StopWorkers(limit);
  auto closing = platform::WithTimeout(limit, kCloseWait);
  for (const auto& session : hub.CloseAll(kGoingAway)) {
    co_await (platform::WaitDone(session->Done()) || platform::WaitDone(closing));
  }
}

// Waits for the shutdown signal, then, side by side and within the limit: shuts the listener down,
// drains the dispatcher, and stops the background tasks (the last started first, each awaited). A
// second signal skips what is left of the drain.
asio::awaitable<void> AwaitShutdown(platform::Logger& log, platform::http::Server& server,
                                    jobs::Service& dispatcher, ws::Hub& hub, platform::TaskGroup& tasks,
                                    std::chrono::seconds drain, const platform::ScopedContext& shutdown,
                                    const platform::ScopedContext& skip) {
  using namespace asio::experimental::awaitable_operators;
  co_await platform::WaitDone(shutdown);
  log.Line("shutting down server");
  auto limit = platform::WithTimeout(platform::Context::Background(), kShutdownLimit);
  auto drained = platform::WithTimeout(skip, std::min<std::chrono::nanoseconds>(drain, kShutdownLimit - kAfterDrain));
  co_await (ShutDownHTTP(log, server, limit) && DrainDispatch(dispatcher, hub, drained, limit) && tasks.Stop(limit));
}

// The order-database poller, when ingestion is enabled and there is an order database. Started after
// the listener task on the same io_context, so its line follows the listening line; the poller lives in
// this task until it is stopped.
asio::awaitable<void> RunIngest(platform::Logger& log, const config::Config& cfg, ingest::RowSource* rows,
                                ingest::JobStore& store, observability::Metrics& metrics, platform::Context stop) {
  if (!cfg.IngestEnabled) co_return;
  if (rows == nullptr) {
    log.Line("ingest enabled but DB_DSN missing; ingestion disabled");
    co_return;
  }
  auto mode = platform::ToLowerASCII(platform::TrimSpace(cfg.IngestMode));
  auto poller = ingest::Service::New(*rows, store,
                                     ingest::Options{.Mode = mode,
                                                     .PollInterval = std::chrono::milliseconds(cfg.IngestPollMs),
                                                     .BatchSize = cfg.IngestBatch,
                                                     .BranchAllowList =
                                                         ingest::ParseBranchAllowList(cfg.IngestBranchAllowList),
                                                     .ReclaimAfter = std::chrono::seconds(cfg.IngestReclaimSeconds),
                                                     .PrintTTL = std::chrono::seconds(cfg.PrintTTLSeconds),
                                                     .Metrics = &metrics},
                                     log);
  log.Printf("db ingest enabled mode={} poll_ms={} batch={}", mode, cfg.IngestPollMs, cfg.IngestBatch);
  co_await poller->Run(stop);
}

}  // namespace

int main() {
  platform::Logger log;
  auto cfg = config::Load();
  if (!cfg) log.Fatalf("config load failed: {}", cfg.error());

  // One io_context per thread (one per core unless IO_THREADS says otherwise), each run by that
  // thread alone: a connection's reads, its handlers and their Redis round trips all stay on one thread.
  const auto threads = cfg->IOThreads > 0 ? static_cast<std::size_t>(cfg->IOThreads)
                                          : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  platform::IoPool ios(threads);
  asio::io_context& io = ios.Context(0);

  // Components, each built once and shared by reference until the process ends.
  // Every Redis connection of the process goes to the primary: REDIS_URL's host, or wherever the
  // Sentinels say, following it when it moves. New jobs wait for REDIS_WAIT_REPLICAS replicas.
  auto redisOptions = redis::ParseURL(cfg->RedisURL);
  if (!redisOptions) log.Fatalf("redis init failed: parse redis url: {}", redisOptions.error());
  redisOptions->WaitReplicas = static_cast<int>(cfg->RedisWaitReplicas);
  redisOptions->WaitTimeout = std::chrono::milliseconds(cfg->RedisWaitTimeoutMs);
  if (!cfg->RedisSentinels.empty() && cfg->RedisCluster) {
    log.Fatalf("config load failed: REDIS_SENTINELS and REDIS_CLUSTER exclude each other: a cluster finds its primaries itself");
  }
  if (!cfg->RedisSentinels.empty()) {
    auto sentinels = redis::ParseEndpoints(cfg->RedisSentinels);
    if (!sentinels) log.Fatalf("config load failed: REDIS_SENTINELS: {}", sentinels.error());
    redisOptions->Primary = redis::Locator::Start(
        io.get_executor(),
        redis::SentinelOptions{.Sentinels = std::move(*sentinels),
                               .Master = cfg->RedisSentinelMaster,
                               .Password = cfg->RedisSentinelPassword},
        *redisOptions, [&log](const redis::Endpoint& at) { log.Printf("redis primary moved to {}", at.Text()); });
  }
  auto store = redis::Client::New(ios.Executors(), *redisOptions, cfg->RedisCluster);
  if (!store) log.Fatalf("redis init failed: {}", store.error());
  auto metrics = observability::Metrics::New();
  // The order database is optional: without it every user gets a true absence (null), never a
  // source with no database behind it.
  std::unique_ptr<source::MySQLSource> orders;
  std::unique_ptr<wiring::SourceAdapters> roles;
  if (!cfg->DBDsn.empty()) {
    auto opened = source::MySQLSource::NewMySQL(cfg->DBDsn);
    if (!opened) log.Fatalf("db source init failed: {}", opened.error());
    orders = std::move(*opened);
    roles = std::make_unique<wiring::SourceAdapters>(*orders);
  }
  ws::SessionLimits sessionLimits;
  sessionLimits.PingPeriod = std::chrono::seconds(cfg->WSPingSeconds);
  sessionLimits.PongWait = sessionLimits.PingPeriod + std::chrono::seconds(6);
  // The dispatcher and the agents' hub, wired to each other.
  // Entries added by this process wake its workers directly; those of other processes sharing the
  // database arrive over the store's wake channel. An idle worker then claims only when it has a reason.
  wiring::Dispatch dispatch(**store,
                            wiring::DispatchOptions{.Metrics = &metrics,
                                                    .SourceUpdater = roles ? &roles->status : nullptr,
                                                    .LeaseDuration = std::chrono::seconds(cfg->LeaseSeconds),
                                                    .PollInterval = std::chrono::milliseconds(cfg->PollMs),
                                                    .SessionLimits = sessionLimits,
                                                    .WaitForWakeUps = cfg->DispatchWake,
                                                    // One line per delivery and outcome, for following tickets.
                                                    .LogDeliveries = platform::ToLowerASCII(platform::TrimSpace(
                                                                         cfg->LogLevel)) == "debug"},
                            log);
  jobs::Service* dispatcher = &dispatch.Dispatcher();
  ws::Hub* hub = &dispatch.Hub();
  // Presence, alerts and the Idempotency-Key records of job creation keep connections of their own (the
  // URL parsed fine above). The pongs keep the connections busy, so an idle connection's keep-alive
  // PING can be rare.
  auto presenceOptions = *redisOptions;
  presenceOptions.PingAfterIdle = std::chrono::seconds(15);
  auto presenceCommands = redis::Connect(ios.Executors(), presenceOptions, cfg->RedisCluster);
  if (!presenceCommands) log.Fatalf("redis init failed: {}", presenceCommands.error());
  redis::Commands& presencePool = **presenceCommands;
  const std::string serverID = presence::NewServerID();
  presence::Tracker tracker(presencePool, serverID, std::chrono::seconds(cfg->WSPingSeconds));
  presence::Alerts alerts(presencePool, serverID, std::chrono::seconds(cfg->PrinterAlertSeconds), &metrics, log);
  idempotency::RedisStore idempotencyRecords(presencePool);
  wiring::PresenceAdapter presenceHooks(tracker, *dispatcher);
  hub->AttachPresence(presenceHooks);
  hub->AttachLog(log);
  // Webhooks: with endpoints configured, the dispatch scripts write their events to the outbox and a
  // sender of its own (its own Redis connections, its own requests' deadlines) delivers them.
  std::unique_ptr<redis::Commands> outboxPool;
  std::unique_ptr<webhooks::Sender> sender;
  if (!cfg->WebhookURLs.empty()) {
    auto targets = webhooks::ParseTargets(cfg->WebhookURLs);
    if (!targets) log.Fatalf("config load failed: {}", targets.error());
    // The sender's poll every second already shows a dead connection; a PING of its own would only
    // double an idle server's cost.
    redis::Options outboxOptions = *redisOptions;
    outboxOptions.PingAfterIdle = std::chrono::seconds(30);
    auto outboxCommands = redis::Connect(platform::ExecutorSet{{io.get_executor()}}, outboxOptions, cfg->RedisCluster);
    if (!outboxCommands) log.Fatalf("redis init failed: {}", outboxCommands.error());
    outboxPool = std::move(*outboxCommands);
    webhooks::SenderOptions senderOptions;
    senderOptions.Targets = std::move(*targets);
    senderOptions.LocalBranches = [&store] { return (*store)->ClaimedBranches(); };
    senderOptions.Secret = cfg->WebhookSecret;
    senderOptions.Retry = webhooks::RetrySchedule::FromBase(std::chrono::milliseconds(cfg->WebhookRetryBaseMs));
    senderOptions.Takeover = std::chrono::seconds(cfg->WebhookTakeoverSeconds);
    senderOptions.Consumer = platform::NewUUID();
    const std::size_t endpoints = senderOptions.Targets.size();
    sender = std::make_unique<webhooks::Sender>(io.get_executor(), *outboxPool, std::move(senderOptions), log,
                                                &metrics);
    (*store)->EnableOutbox();
    alerts.WriteEvents = true;
    // The URLs may carry credentials of their own and the secret is never shown: only the count.
    log.Printf("webhooks enabled endpoints={}{}", endpoints,
               cfg->WebhookSecret.empty() ? " (WEBHOOK_SECRET empty: signatures use an empty key)" : "");
  }
  wiring::APIStore apiStore(**store);
  api::Server apiServer(apiStore, cfg->WSToken, &metrics, roles ? &roles->branches : nullptr,
                        roles ? &roles->printers : nullptr, cfg->AllowManualJobAPI);

  wiring::PrinterStatusAdapter printerStatuses(tracker);
  apiServer.AttachPresence(printerStatuses, std::chrono::seconds(cfg->PrinterAlertSeconds));
  apiServer.SetJobLimits(cfg->MaxPrintersPerJob, cfg->MaxItemsPerJob);
  wiring::IdempotencyAdapter idempotencyStore(idempotencyRecords);
  apiServer.AttachIdempotency(idempotencyStore);

  platform::http::Mux mux;
  apiServer.Register(mux);
  mux.Handle("/ws", hub->ServeWS(cfg->WSToken, roles ? &roles->branches : nullptr));
  platform::http::Server server(ios.Executors(),
                                platform::http::ServerOptions{.Port = cfg->Port,
                                                              .ReadTimeout = cfg->ReadTimeout,
                                                              .WriteTimeout = cfg->WriteTimeout,
                                                              .IdleTimeout = cfg->IdleTimeout},
                                [&mux](platform::http::Request& r) { return mux.Serve(r); });

  auto shutdown = platform::WithCancel(platform::Context::Background());
  auto skipDrain = platform::WithCancel(platform::Context::Background());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  WatchSignals(signals, shutdown, skipDrain);

  std::atomic<int> exitStatus{0};
  // Background tasks, each started here and stopped by the shutdown in the reverse order. Each is a
  // lambda that only calls a coroutine function and returns its awaitable (README, Layout: g++ 12 and
  // coroutines, 3).
  platform::TaskGroup tasks;
  // The listener ends when the shutdown has closed it; its stop has nothing to do.
  tasks.Start(io.get_executor(), [&](const platform::Context&) {
    return RunListener(log, server, cfg->Port, shutdown, exitStatus);
  });
  wiring::IngestStoreAdapter ingestStore(**store);
  tasks.Start(io.get_executor(), [&](const platform::Context& stop) {
    return RunIngest(log, *cfg, roles ? &roles->ingestRows : nullptr, ingestStore, metrics, stop);
  });
  tasks.Start(io.get_executor(), [&](const platform::Context& stop) { return dispatcher->RunSettler(stop); });
  // A one-shot load of every script, bounded by its own 5 s.
  tasks.Start(io.get_executor(), [&](const platform::Context&) { return LoadStoreScripts((*store)->Connections()); });
  if (sender) tasks.Start(io.get_executor(), [&](const platform::Context& stop) { return sender->Run(stop); });
  tasks.Start(io.get_executor(), [&](const platform::Context& stop) { return alerts.Run(stop); });
  // Not-before times, print-by deadlines and backup printers.
  wiring::ScheduleStore scheduleStore(**store);
  schedule::Sweeper sweeper(scheduleStore,
                            {.Period = std::chrono::milliseconds(cfg->PollMs),
                             .Lease = std::chrono::seconds(cfg->LeaseSeconds),
                             .BackupAfter = std::chrono::seconds(cfg->BackupAfterSeconds)},
                            log);
  tasks.Start(io.get_executor(), [&](const platform::Context& stop) { return sweeper.Run(stop); });
  auto done = asio::co_spawn(io,
                             AwaitShutdown(log, server, *dispatcher, *hub, tasks,
                                           std::chrono::seconds(cfg->ShutdownDrainSeconds), shutdown, skipDrain),
                             asio::use_future);

  ios.Start();
  done.wait();

  // Then the order source and the store are released, and what still waits on the io_contexts (a task
  // that outlived the limit) is destroyed while everything it refers to is still there.
  ios.Stop();
  if (orders) (void)orders->Close();
  presencePool.Close();
  (*store)->Close();
  if (outboxPool) outboxPool->Close();
  if (redisOptions->Primary) redisOptions->Primary->Close();
  ios.Shutdown();
  return exitStatus.load();
}
