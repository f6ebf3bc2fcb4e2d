#include "internal/config/config.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace orvanta::config {
namespace {

using namespace std::chrono_literals;

const char* const kAllVars[] = {
    "DB_DSN", "PORT", "REDIS_URL", "WS_TOKEN", "LOG_LEVEL", "ALLOW_MANUAL_JOB_API", "JOB_LEASE_SECONDS",
    "DISPATCH_POLL_MS", "INGEST_ENABLED", "INGEST_MODE", "INGEST_POLL_MS", "INGEST_BATCH",
    "INGEST_BRANCH_ALLOWLIST", "HTTP_READ_TIMEOUT_SECONDS", "HTTP_WRITE_TIMEOUT_SECONDS",
    "HTTP_IDLE_TIMEOUT_SECONDS", "DB_HOST", "DB_PORT", "DB_SOCKET", "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD",
    "IO_THREADS", "DISPATCH_WAKE", "INGEST_RECLAIM_SECONDS", "WEBHOOK_URLS", "WEBHOOK_SECRET",
    "WEBHOOK_RETRY_BASE_MS", "WEBHOOK_TAKEOVER_SECONDS", "WS_PING_SECONDS", "PRINTER_ALERT_SECONDS",
    "SHUTDOWN_DRAIN_SECONDS", "REDIS_SENTINELS", "REDIS_SENTINEL_MASTER", "REDIS_SENTINEL_PASSWORD",
    "REDIS_WAIT_REPLICAS", "REDIS_WAIT_TIMEOUT_MS"};

// Each test sets exactly the variables it names; everything else is unset.
class ConfigTest : public ::testing::Test {
 protected:
  // Unsetting a name that is not set is no error, so tests also call this midway to start from an
  // empty environment.
  void SetUp() override {
    for (const char* v : kAllVars) unsetenv(v);
  }
  // Clears again afterwards, so other tests in the same process do not inherit these values.
  void TearDown() override { SetUp(); }
  static void Set(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
};

// WS_TOKEN is the one variable Load needs. The DSN stays empty because no database or user name is
// given to build one from.
TEST_F(ConfigTest, OnlyTokenGivesDefaults) {
  Set({{"WS_TOKEN", "secret"}});
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Port, "8085");
  EXPECT_EQ(c->RedisURL, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(c->DBDsn, "");
  EXPECT_EQ(c->WSToken, "secret");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_TRUE(c->AllowManualJobAPI);
  EXPECT_EQ(c->LeaseSeconds, 15);
  EXPECT_EQ(c->PollMs, 800);
  EXPECT_TRUE(c->DispatchWake);
  EXPECT_FALSE(c->IngestEnabled);
  EXPECT_EQ(c->IngestMode, "shadow");
  EXPECT_EQ(c->IngestPollMs, 1000);
  EXPECT_EQ(c->IngestBatch, 50);
  EXPECT_EQ(c->IngestBranchAllowList, "");
  EXPECT_EQ(c->IngestReclaimSeconds, 300);
  EXPECT_EQ(c->ShutdownDrainSeconds, 5);
  EXPECT_EQ(c->ReadTimeout, 10s);
  EXPECT_EQ(c->WriteTimeout, 10s);
  EXPECT_EQ(c->IdleTimeout, 30s);
  EXPECT_EQ(c->IOThreads, 0);  // one per core
  EXPECT_EQ(c->WSPingSeconds, 54);
  EXPECT_EQ(c->PrinterAlertSeconds, 60);
  EXPECT_EQ(c->WebhookURLs, "");
  EXPECT_EQ(c->WebhookSecret, "");
  EXPECT_EQ(c->WebhookRetryBaseMs, 1000);
  EXPECT_EQ(c->WebhookTakeoverSeconds, 60);
}

TEST_F(ConfigTest, WebhookSettings) {
  // The URL list loses its outer blanks but stays one string, with the blank after the comma kept.
  Set({{"WS_TOKEN", "t"}, {"WEBHOOK_URLS", "  http://a/x, https://b/y  "}, {"WEBHOOK_SECRET", " s e "},
       {"WEBHOOK_RETRY_BASE_MS", "50"}, {"WEBHOOK_TAKEOVER_SECONDS", "2"}});
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->WebhookURLs, "http://a/x, https://b/y");
  EXPECT_EQ(c->WebhookSecret, " s e ");  // a key is kept as given
  EXPECT_EQ(c->WebhookRetryBaseMs, 50);
  EXPECT_EQ(c->WebhookTakeoverSeconds, 2);
}

TEST_F(ConfigTest, RedisPlacementSettings) {
  Set({{"WS_TOKEN", "t"}});
  auto d = Load();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->RedisSentinels, "");
  EXPECT_EQ(d->RedisSentinelMaster, "orvanta");
  EXPECT_EQ(d->RedisSentinelPassword, "");
  EXPECT_EQ(d->RedisWaitReplicas, 0);
  EXPECT_EQ(d->RedisWaitTimeoutMs, 200);

  Set({{"REDIS_SENTINELS", " s1:26379,s2:26379 "}, {"REDIS_SENTINEL_MASTER", "kitchen"},
       {"REDIS_SENTINEL_PASSWORD", " pw "}, {"REDIS_WAIT_REPLICAS", "1"}, {"REDIS_WAIT_TIMEOUT_MS", "50"}});
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RedisSentinels, "s1:26379,s2:26379");
  EXPECT_EQ(c->RedisSentinelMaster, "kitchen");
  EXPECT_EQ(c->RedisSentinelPassword, " pw ");  // a password is kept as given
  EXPECT_EQ(c->RedisWaitReplicas, 1);
  EXPECT_EQ(c->RedisWaitTimeoutMs, 50);

  Set({{"REDIS_WAIT_REPLICAS", "-1"}, {"REDIS_WAIT_TIMEOUT_MS", "0"}});
  auto bad = Load();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->RedisWaitReplicas, 0);
  EXPECT_EQ(bad->RedisWaitTimeoutMs, 200);
}

TEST_F(ConfigTest, MissingOrEmptyTokenFailsWithZeroRecord) {
  // The cast gives both list elements the type const char*, without which the loop's list type
  // could not be deduced. The null entry stands for an unset variable, to be treated like an empty
  // one.
  for (const char* token : {static_cast<const char*>(nullptr), ""}) {
    SetUp();
    Set({{"PORT", "9000"}});
    if (token != nullptr) Set({{"WS_TOKEN", token}});
    auto c = Load();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "WS_TOKEN must not be empty");
    // The error must be recognisable by identity as well as by its text.
    EXPECT_TRUE(c.error().Is(kEmptyWSToken));
  }
}

// Blanks count as part of the token, unlike those around the webhook URLs or the database name.
TEST_F(ConfigTest, TokenKeepsItsBlanks) {
  Set({{"WS_TOKEN", " secret "}});
  EXPECT_EQ(Load()->WSToken, " secret ");
}

// A value counts only if the whole text is a positive decimal number that fits int64, with an
// optional leading plus. Anything else gives the fallback of 15: "20s" is not read as 20, and one
// past the int64 maximum is not clamped to it.
TEST_F(ConfigTest, IntegerRule) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"20", 20},   {"+20", 20},  {"0", 15},    {"-5", 15},    {"abc", 15},  {" 20", 15},
      {"20 ", 15},  {"20s", 15},  {"", 15},     {"+", 15},     {"+-5", 15},  {"2.5", 15},
      {"9223372036854775807", INT64_MAX},       {"9223372036854775808", 15}, {"0x10", 15},
  };
  for (const auto& c : cases) {
    setenv("JOB_LEASE_SECONDS", c.value, 1);
    EXPECT_EQ(GetEnvInt("JOB_LEASE_SECONDS", 15), c.want) << "value '" << c.value << "'";
  }
}

// Words are compared without regard to case after trimming. Blank or unknown text gives the
// fallback; "maybe" is tried with both fallbacks to show that the result follows the fallback and
// is not a fixed value.
TEST_F(ConfigTest, BooleanRule) {
  struct Case {
    const char* value;
    bool fallback;
    bool want;
  } cases[] = {
      {" OFF ", true, false}, {"False", true, false}, {"0", true, false},  {"no", true, false},
      {"\tYes\n", false, true}, {"1", false, true},   {"on", false, true}, {"TRUE", false, true},
      {"maybe", true, true},  {"maybe", false, false}, {"", true, true},  {"   ", false, false},
      {"\xC2\xA0on\xE3\x80\x80", false, true},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) {
    setenv("ALLOW_MANUAL_JOB_API", c.value, 1);
    EXPECT_EQ(GetEnvBool("ALLOW_MANUAL_JOB_API", c.fallback), c.want) << "value '" << c.value << "'";
  }
}

TEST_F(ConfigTest, DurationsAreSeconds) {
  // The negative write time-out falls back to the default of 10 s, while the other two are taken
  // as given.
  Set({{"WS_TOKEN", "t"}, {"HTTP_READ_TIMEOUT_SECONDS", "3"}, {"HTTP_WRITE_TIMEOUT_SECONDS", "-1"},
       {"HTTP_IDLE_TIMEOUT_SECONDS", "90"}, {"IO_THREADS", "3"}});
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ReadTimeout, 3s);
  EXPECT_EQ(c->WriteTimeout, 10s);
  EXPECT_EQ(c->IdleTimeout, 90s);
  EXPECT_EQ(c->IOThreads, 3);
  // WS_TOKEN is still set from the first call, so Load keeps succeeding. Too many threads are cut
  // to 256 instead of falling back to the default of 0.
  Set({{"IO_THREADS", "100000"}, {"DISPATCH_WAKE", "off"}});
  EXPECT_EQ(Load()->IOThreads, 256);
  EXPECT_FALSE(Load()->DispatchWake);
  // One second is an accepted ping interval, while a zero alert time gives the default of 60.
  Set({{"WS_PING_SECONDS", "1"}, {"PRINTER_ALERT_SECONDS", "0"}});
  EXPECT_EQ(Load()->WSPingSeconds, 1);
  EXPECT_EQ(Load()->PrinterAlertSeconds, 60);
  // A huge interval is capped at 3600 and does not fall back to the default of 54.
  Set({{"WS_PING_SECONDS", "99999999999"}});
  EXPECT_EQ(Load()->WSPingSeconds, 3600);
}

// A given socket wins over host and port; otherwise the exact lower-case "localhost" selects the
// default socket, and other hosts use TCP. The password is trimmed but not escaped, so its "@",
// ":" and "/" appear unchanged. Without a database and a user name that is more than blanks, the
// result is empty.
TEST_F(ConfigTest, BuildDSN) {
  const std::string kParams = "?checkConnLiveness=false&maxAllowedPacket=0&parseTime=true";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}}, "app@tcp(127.0.0.1:3306)/pos" + kParams},
      {{{"DB_DATABASE", " pos "}, {"DB_USERNAME", " app "}, {"DB_PASSWORD", " p@ss:w/rd "}},
       "app:p@ss:w/rd@tcp(127.0.0.1:3306)/pos" + kParams},
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}, {"DB_HOST", "db.internal"}, {"DB_PORT", "3307"}},
       "app@tcp(db.internal:3307)/pos" + kParams},
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}, {"DB_HOST", "localhost"}},
       "app@unix(/var/run/mysqld/mysqld.sock)/pos" + kParams},
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}, {"DB_HOST", "LOCALHOST"}},
       "app@tcp(LOCALHOST:3306)/pos" + kParams},
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}, {"DB_HOST", "db"}, {"DB_PORT", "1"}, {"DB_SOCKET", "/s.sock"}},
       "app@unix(/s.sock)/pos" + kParams},
      {{{"DB_USERNAME", "app"}}, ""},
      {{{"DB_DATABASE", "pos"}}, ""},
      {{{"DB_DATABASE", "pos"}, {"DB_USERNAME", "  "}}, ""},
  };
  for (const auto& c : cases) {
    // Needed for each case: a DB_DATABASE left from an earlier one would give the case with only a
    // user name a DSN instead of an empty string.
    SetUp();
    Set(c.env);
    // Reads the environment directly, so no WS_TOKEN is needed here.
    EXPECT_EQ(BuildDBDSN(), c.want);
  }
}

// A given DB_DSN is used exactly as written, even with its outer blanks, and the separate database
// settings are ignored.
TEST_F(ConfigTest, GivenDSNWinsAndIsNotTrimmed) {
  Set({{"WS_TOKEN", "t"}, {"DB_DSN", " u:p@tcp(h:1)/d "}, {"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}});
  EXPECT_EQ(Load()->DBDsn, " u:p@tcp(h:1)/d ");
  // Removes DB_DSN, which Set alone would leave in place, so the second half shows Load building
  // the DSN from its parts.
  SetUp();
  Set({{"WS_TOKEN", "t"}, {"DB_DATABASE", "pos"}, {"DB_USERNAME", "app"}});
  EXPECT_EQ(Load()->DBDsn, "app@tcp(127.0.0.1:3306)/pos?checkConnLiveness=false&maxAllowedPacket=0&parseTime=true");
}

}  // namespace
}  // namespace orvanta::config
