/*
 * Builds the server's settings from environment variables in one pass, keeping no state between
 * calls. Load goes through the typed readers, which give a default for an unset or unusable value
 * instead of an error, and caps some of the numbers with std::min. The order database's name comes
 * from DB_DSN or, failing that, is put together by BuildDBDSN, and may stay empty without stopping
 * the load. The one check that can fail, on WS_TOKEN, comes last.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "internal/platform/parse.h"
#include "internal/platform/strings.h"

namespace orvanta::config {

namespace {
constexpr const char* kDefaultRedisURL = "redis://127.0.0.1:6379/0";
constexpr const char* kLoopbackHostName = "localhost";
constexpr const char* kDefaultMySQLSocket = "/var/run/mysqld/mysqld.sock";
// More threads than this only cost memory and switches; a larger value is taken as this one.
constexpr std::int64_t kMaxIOThreads = 256;
// Longer periods are taken as these: they keep every derived duration far from overflowing.
constexpr std::int64_t kMaxPingSeconds = 3600;
constexpr std::int64_t kMaxAlertSeconds = 7 * 24 * 3600;
// A deadline or a backup time beyond a year is a mistake; bounding it keeps times in range.
constexpr std::int64_t kMaxPrintTTLSeconds = 366 * 24 * 3600;
// More replicas than any deployment has, and a WAIT longer than any request would wait for.
constexpr std::int64_t kMaxWaitReplicas = 64;
constexpr std::int64_t kMaxWaitTimeoutMs = 60'000;

// A variable holding only blanks comes out empty here, so BuildDBDSN treats it as missing; GetEnv
// alone would return the blanks.
std::string trimmedEnv(const char* key) { return std::string(platform::TrimSpace(GetEnv(key, ""))); }
}  // namespace

std::string GetEnv(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  // getenv gives null for an unset variable, so that test must come before *v is read.
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

// An explicit zero cannot be told from an unset variable: DISPATCH_POLL_MS=0 gives 800, while a
// setting whose default is 0, such as IO_THREADS, reads 0 either way.
std::int64_t GetEnvInt(const char* key, std::int64_t fallback) {
  std::string v = GetEnv(key, "");
  if (v.empty()) return fallback;
  const std::optional<std::int64_t> n = platform::ParseInt64(v, platform::Sign::PlusOrMinus);
  if (!n || *n <= 0) return fallback;  // malformed, zero and negatives give the default
  return *n;
}

bool GetEnvBool(const char* key, bool fallback) {
  std::string v = platform::ToLowerASCII(platform::TrimSpace(GetEnv(key, "")));
  if (v.empty()) return fallback;
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // Unknown text counts as unset: ALLOW_MANUAL_JOB_API=maybe stays true.
  return fallback;
}

std::chrono::nanoseconds GetEnvDuration(const char* key, std::int64_t fallback) {
  return std::chrono::seconds(GetEnvInt(key, fallback));
}

std::string BuildDBDSN() {
  std::string host = trimmedEnv("DB_HOST");
  std::string port = trimmedEnv("DB_PORT");
  std::string socket = trimmedEnv("DB_SOCKET");
  std::string database = trimmedEnv("DB_DATABASE");
  std::string user = trimmedEnv("DB_USERNAME");
  std::string password = trimmedEnv("DB_PASSWORD");
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "3306";
  if (socket.empty() && host == kLoopbackHostName) socket = kDefaultMySQLSocket;
  if (database.empty() || user.empty()) return "";

  std::string dsn = user;
  if (!password.empty()) dsn += ":" + password;
  dsn += "@";
  dsn += socket.empty() ? "tcp(" + host + ":" + port + ")" : "unix(" + socket + ")";
  dsn += "/" + database;
  dsn += "?checkConnLiveness=false&maxAllowedPacket=0&parseTime=true";
  return dsn;
}

platform::Result<Config> Load() {
  Config c;
  c.DBDsn = GetEnv("DB_DSN", "");
  // The DB_* parts count only when DB_DSN is empty; the two are not merged.
  if (c.DBDsn.empty()) c.DBDsn = BuildDBDSN();
  c.Port = GetEnv("PORT", "8085");
  c.RedisURL = GetEnv("REDIS_URL", kDefaultRedisURL);
  c.RedisCluster = GetEnvBool("REDIS_CLUSTER", false);
  // Trimmed because an empty value has a meaning of its own, no Sentinels, which stray blanks must
  // not hide. WEBHOOK_URLS is trimmed likewise.
  c.RedisSentinels = std::string(platform::TrimSpace(GetEnv("REDIS_SENTINELS", "")));
  c.RedisSentinelMaster = GetEnv("REDIS_SENTINEL_MASTER", "orvanta");
  c.RedisSentinelPassword = GetEnv("REDIS_SENTINEL_PASSWORD", "");
  // The cap applies after the default: REDIS_WAIT_REPLICAS=100 gives 64, while unset, zero,
  // negative or malformed gives 0.
  c.RedisWaitReplicas = std::min(GetEnvInt("REDIS_WAIT_REPLICAS", 0), kMaxWaitReplicas);
  c.RedisWaitTimeoutMs = std::min(GetEnvInt("REDIS_WAIT_TIMEOUT_MS", 200), kMaxWaitTimeoutMs);
  c.WSToken = GetEnv("WS_TOKEN", "");
  c.LogLevel = GetEnv("LOG_LEVEL", "info");
  c.AllowManualJobAPI = GetEnvBool("ALLOW_MANUAL_JOB_API", true);
  c.LeaseSeconds = GetEnvInt("JOB_LEASE_SECONDS", 15);
  c.PollMs = GetEnvInt("DISPATCH_POLL_MS", 800);
  c.DispatchWake = GetEnvBool("DISPATCH_WAKE", true);
  c.IngestEnabled = GetEnvBool("INGEST_ENABLED", false);
  c.IngestMode = GetEnv("INGEST_MODE", "shadow");
  c.IngestPollMs = GetEnvInt("INGEST_POLL_MS", 1000);
  c.IngestBatch = GetEnvInt("INGEST_BATCH", 50);
  c.IngestBranchAllowList = GetEnv("INGEST_BRANCH_ALLOWLIST", "");
  c.IngestReclaimSeconds = GetEnvInt("INGEST_RECLAIM_SECONDS", 300);
  c.ShutdownDrainSeconds = GetEnvInt("SHUTDOWN_DRAIN_SECONDS", 5);
  c.ReadTimeout = GetEnvDuration("HTTP_READ_TIMEOUT_SECONDS", 10);
  c.WriteTimeout = GetEnvDuration("HTTP_WRITE_TIMEOUT_SECONDS", 10);
  c.IdleTimeout = GetEnvDuration("HTTP_IDLE_TIMEOUT_SECONDS", 30);
  c.IOThreads = std::min(GetEnvInt("IO_THREADS", 0), kMaxIOThreads);
  c.WebhookURLs = std::string(platform::TrimSpace(GetEnv("WEBHOOK_URLS", "")));
  c.WebhookSecret = GetEnv("WEBHOOK_SECRET", "");
  c.WebhookRetryBaseMs = GetEnvInt("WEBHOOK_RETRY_BASE_MS", 1000);
  c.WebhookTakeoverSeconds = GetEnvInt("WEBHOOK_TAKEOVER_SECONDS", 60);
  c.WSPingSeconds = std::min(GetEnvInt("WS_PING_SECONDS", 54), kMaxPingSeconds);
  // A value of 1000000 is taken as 604800, seven days.
  c.PrinterAlertSeconds = std::min(GetEnvInt("PRINTER_ALERT_SECONDS", 60), kMaxAlertSeconds);
  c.PrintTTLSeconds = std::min(GetEnvInt("PRINT_TTL_SECONDS", 0), kMaxPrintTTLSeconds);
  c.BackupAfterSeconds = std::min(GetEnvInt("BACKUP_AFTER_SECONDS", 0), kMaxPrintTTLSeconds);
  c.MaxPrintersPerJob = GetEnvInt("MAX_PRINTERS_PER_JOB", 32);
  c.MaxItemsPerJob = GetEnvInt("MAX_ITEMS_PER_JOB", 500);
  if (c.WSToken.empty()) return platform::Fail(platform::Error(kEmptyWSToken));
  return c;
}

}  // namespace orvanta::config
