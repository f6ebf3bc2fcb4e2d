#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/platform/error.h"

namespace orvanta::config {

/// The server's settings, read once from the environment at start-up and never changed after.
struct Config {
  std::string Port;
  std::string RedisURL;
  /// REDIS_URL names one node of a Redis Cluster, and the keys take the cluster layout (REDIS_CLUSTER).
  bool RedisCluster = false;
  /// Sentinels to ask for the primary, comma-separated host:port (REDIS_SENTINELS); empty: the
  /// primary is REDIS_URL's host. With Sentinels, REDIS_URL gives only user, password and database.
  std::string RedisSentinels;
  /// The master name the Sentinels monitor (REDIS_SENTINEL_MASTER).
  std::string RedisSentinelMaster;
  /// The Sentinels' own password (REDIS_SENTINEL_PASSWORD); never logged.
  std::string RedisSentinelPassword;
  /// Replicas that must have a new job before it is accepted (REDIS_WAIT_REPLICAS); 0: none.
  std::int64_t RedisWaitReplicas = 0;
  /// How long they get to confirm it, in milliseconds (REDIS_WAIT_TIMEOUT_MS).
  std::int64_t RedisWaitTimeoutMs = 0;
  std::string DBDsn;
  std::string WSToken;
  std::string LogLevel;
  bool AllowManualJobAPI = false;
  std::int64_t LeaseSeconds = 0;
  std::int64_t PollMs = 0;
  /// Idle dispatch workers are woken when a task is added for their printer (DISPATCH_WAKE).
  bool DispatchWake = true;
  bool IngestEnabled = false;
  std::string IngestMode;
  std::int64_t IngestPollMs = 0;
  std::int64_t IngestBatch = 0;
  std::string IngestBranchAllowList;
  /// A row claimed by a poller that recorded the claim this long ago and never queued it (it died in
  /// between) goes back to "pending" (INGEST_RECLAIM_SECONDS).
  std::int64_t IngestReclaimSeconds = 0;
  /// On SIGTERM, how long acknowledgements of tasks already out may take to arrive before those
  /// tasks are requeued (SHUTDOWN_DRAIN_SECONDS, at least 1).
  std::int64_t ShutdownDrainSeconds = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  /// Threads serving connections, each with an io_context of its own; 0 means one per core.
  std::int64_t IOThreads = 0;
  /// Endpoints that receive the events, comma-separated http:// or https:// URLs (WEBHOOK_URLS); empty:
  /// no events are written at all.
  std::string WebhookURLs;
  /// Key of the events' HMAC-SHA256 signature (WEBHOOK_SECRET); never logged.
  std::string WebhookSecret;
  /// First retry delay of an event in milliseconds (WEBHOOK_RETRY_BASE_MS); the longest delay is 600
  /// times it and an event is given up 86400 times it after its first failure.
  std::int64_t WebhookRetryBaseMs = 0;
  /// An event held by a server that has not touched it for this long is taken over by another
  /// (WEBHOOK_TAKEOVER_SECONDS).
  std::int64_t WebhookTakeoverSeconds = 0;
  /// Interval of the server's pings to agents (WS_PING_SECONDS); the pong wait is 6 s longer, and a
  /// printer's presence not refreshed for two periods counts as offline.
  std::int64_t WSPingSeconds = 0;
  /// How long a printer may have tasks waiting while offline or unable to print before it is in alert
  /// (PRINTER_ALERT_SECONDS).
  std::int64_t PrinterAlertSeconds = 0;
  /// The print-by deadline of rows from the order database, in seconds from when they are queued
  /// (PRINT_TTL_SECONDS); 0: none.
  std::int64_t PrintTTLSeconds = 0;
  /// How long a task waits for a printer without a connected agent before it moves to the printer's
  /// backup (BACKUP_AFTER_SECONDS); 0: never.
  std::int64_t BackupAfterSeconds = 0;
  /// Most printers one job may route its items to (MAX_PRINTERS_PER_JOB).
  std::int64_t MaxPrintersPerJob = 0;
  /// Most items one job may hold (MAX_ITEMS_PER_JOB).
  std::int64_t MaxItemsPerJob = 0;

  bool operator==(const Config&) const = default;
};

/// Error of a missing WS token.
inline constexpr platform::ErrorKind kEmptyWSToken{"WS_TOKEN must not be empty"};

/// Reads the environment into a Config; fails only when WS_TOKEN is unset or empty.
platform::Result<Config> Load();

/// The variable's value, or `fallback` when unset or empty; not trimmed.
std::string GetEnv(const char* key, const std::string& fallback);
/// A positive decimal integer (optional sign, no blanks, 64-bit), else `fallback`.
std::int64_t GetEnvInt(const char* key, std::int64_t fallback);
/// "1/true/yes/on" or "0/false/no/off" after trimming and lower-casing, else `fallback`.
bool GetEnvBool(const char* key, bool fallback);
/// GetEnvInt seconds as a duration.
std::chrono::nanoseconds GetEnvDuration(const char* key, std::int64_t fallback);
/// The order database's data-source name from the DB_* variables, or "" when database or user is missing.
std::string BuildDBDSN();

}  // namespace orvanta::config
