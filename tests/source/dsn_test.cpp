/*
 * Checks how a MySQL connection string is taken apart and how the order source's query text is put
 * together. ParseDSN turns one string into user, address, database and typed settings, and hands
 * its time-outs to the duration reader, which is also tested alone. One test runs the way round
 * from the DB_* environment variables through BuildDBDSN and back through ParseDSN, so the builder
 * and the parser must agree on how odd passwords are written. That test changes the environment of
 * the whole process and therefore clears its variables before each case and at the end. No
 * database is contacted.
 */
#include "internal/source/dsn.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/source/statements.h"

namespace orvanta::source {
namespace {

using namespace std::chrono_literals;

// One DSN and the parts expected from it. Host and port are compared only when socket is empty, so
// their values in a socket case do not matter.
struct DSNCase {
  std::string name;
  std::string dsn;
  std::string user, password, socket, host;
  unsigned port;
  std::string db;
};

TEST(ParseDSN, SplitsUserAddressAndDatabase) {
  const std::vector<DSNCase> cases = {
      {"tcp", "user:pass@tcp(10.0.0.5:3307)/pos", "user", "pass", "", "10.0.0.5", 3307, "pos"},
      {"unix socket", "user:pass@unix(/var/run/mysqld/mysqld.sock)/pos", "user", "pass",
       "/var/run/mysqld/mysqld.sock", "", 0, "pos"},
      {"no password", "user@tcp(db.internal:3306)/pos", "user", "", "", "db.internal", 3306, "pos"},
      {"empty password", "user:@tcp(h:1)/pos", "user", "", "", "h", 1, "pos"},
      {"port defaults", "user@tcp(db.internal)/pos", "user", "", "", "db.internal", 3306, "pos"},
      {"ipv6", "user@tcp([::1]:3310)/pos", "user", "", "", "::1", 3310, "pos"},
      {"address defaults", "user@tcp/pos", "user", "", "", "127.0.0.1", 3306, "pos"},
      {"no user", "tcp(h:1)/pos", "", "", "", "h", 1, "pos"},
      {"only database", "/pos", "", "", "", "127.0.0.1", 3306, "pos"},
      {"no database", "user:pass@tcp(h:1)/", "user", "pass", "", "h", 1, ""},
      // The user part ends at the last '@' before the last '/', the password starts after the first ':'.
      {"password with @ : /", "u:p@ss:w/rd@tcp(h:1)/pos", "u", "p@ss:w/rd", "", "h", 1, "pos"},
      {"password with ? & = #", "u:a?b&c=d#e@tcp(h:1)/pos?parseTime=true", "u", "a?b&c=d#e", "", "h", 1, "pos"},
      {"password with quotes and parens", "u:'x\"(y)\\@tcp(h:1)/pos", "u", "'x\"(y)\\", "", "h", 1, "pos"},
      {"password with blanks and unicode", "u: pä ss @tcp(h:1)/pos", "u", " pä ss ", "", "h", 1, "pos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->User, c.user);
    EXPECT_EQ(d->Password, c.password);
    EXPECT_EQ(d->Socket, c.socket);
    EXPECT_EQ(d->DBName, c.db);
    if (c.socket.empty()) {
      EXPECT_EQ(d->Host, c.host);
      EXPECT_EQ(d->Port, c.port);
    }
  }
}

// Parameters the parser knows become typed fields, and the others land in Params with their
// percent escapes decoded.
TEST(ParseDSN, ReadsTheParametersThatMatterAndKeepsTheRest) {
  auto d = ParseDSN(
      "u:p@tcp(h:1)/pos?parseTime=true&timeout=5s&readTimeout=1m30s&writeTimeout=250ms&checkConnLiveness=false"
      "&maxAllowedPacket=0&clientFoundRows=1&charset=utf8mb4,utf8&loc=Europe%2FBerlin&sql_mode=%27ANSI%27&flag");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(d->ParseTime);
  EXPECT_EQ(d->Timeout, 5s);
  // The parts of a duration add up: 1m30s is 60 + 30 seconds.
  EXPECT_EQ(d->ReadTimeout, 90s);
  EXPECT_EQ(d->WriteTimeout, 250ms);
  EXPECT_FALSE(d->CheckConnLiveness);
  EXPECT_EQ(d->MaxAllowedPacket, 0);
  // A bool may be written as 1 as well as true.
  EXPECT_TRUE(d->ClientFoundRows);
  // Of a list of character sets only the first is kept.
  EXPECT_EQ(d->Charset, "utf8mb4");
  EXPECT_EQ(d->Params.at("loc"), "Europe/Berlin");
  EXPECT_EQ(d->Params.at("sql_mode"), "'ANSI'");
  // A parameter without '=' is dropped without an error.
  EXPECT_FALSE(d->Params.contains("flag"));

  auto plain = ParseDSN("u@tcp(h:1)/pos");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->ParseTime);
  // Zero is what a time-out holds when the DSN does not name one.
  EXPECT_EQ(plain->Timeout, 0s);
  EXPECT_TRUE(plain->Params.empty());
}

// The texts are compared whole, so a change in wording shows up here. Each case breaks one thing:
// 99999 is above the highest port 65535, a time-out of 5 has no unit, and %zz is not a hexadecimal
// escape.
TEST(ParseDSN, RejectsMalformedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:p@tcp(127.0.0.1:3306)", "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(127.0.0.1:3306/pos", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)x/pos", "invalid DSN: did you forget to escape a param value?"},
      {"u:p@udp(h:1)/pos", "invalid DSN: unsupported network 'udp'"},
      {"u:p@tcp(h:99999)/pos", "invalid port in address h:99999"},
      {"u:p@tcp(h:1)/pos?parseTime=maybe", "invalid bool value for parseTime: maybe"},
      {"u:p@tcp(h:1)/pos?timeout=5", "invalid timeout value: invalid duration \"5\""},
      {"u:p@tcp(h:1)/pos?maxAllowedPacket=big", "invalid maxAllowedPacket value: big"},
      {"u:p@tcp(h:1)/pos?loc=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& [dsn, message] : cases) {
    SCOPED_TRACE(dsn);
    auto d = ParseDSN(dsn);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), message);
  }
}

// A number needs a unit, with "0" as the one exception among these cases. A sign may stand once,
// at the front, and a fraction is scaled by its unit: 1.5s is 1500ms.
TEST(ParseDSN, Durations) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> ok = {
      {"0", 0s}, {"5s", 5s}, {"1.5s", 1500ms}, {"1m30s", 90s}, {"2h", 7200s},
      {"250ms", 250ms}, {"10us", 10us}, {"7ns", 7ns}, {"-1s", -1s},
  };
  for (const auto& [text, want] : ok) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  for (std::string bad : {"", "5", "s", "1x", "1.s5", "--1s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

// The DSN the configuration builds from the DB_* variables parses back into the same settings.
TEST(ParseDSN, ReadsTheBuiltDSN) {
  // The variables to set for a case and the parts that must come back. As above, host and port go
  // unchecked when a socket is expected.
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string user, password, socket, host;
    unsigned port;
  };
  const std::vector<Case> cases = {
      {"tcp with special password",
       {{"DB_HOST", "db.internal"}, {"DB_PORT", "3307"}, {"DB_PASSWORD", "p@ss:w/rd?&="}},
       "orvanta", "p@ss:w/rd?&=", "", "db.internal", 3307},
      {"defaults", {}, "orvanta", "", "", "127.0.0.1", 3306},
      {"localhost means the socket", {{"DB_HOST", "localhost"}, {"DB_PASSWORD", "s3cret"}},
       "orvanta", "s3cret", "/var/run/mysqld/mysqld.sock", "", 0},
      {"socket wins", {{"DB_HOST", "db.internal"}, {"DB_SOCKET", "/tmp/my sql.sock"}},
       "orvanta", "", "/tmp/my sql.sock", "", 0},
  };
  const char* vars[] = {"DB_HOST", "DB_PORT", "DB_SOCKET", "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or a setting from the one before would leak in: "defaults" would see
    // the port 3307 of the first case.
    for (const char* v : vars) unsetenv(v);
    setenv("DB_DATABASE", "pos", 1);
    setenv("DB_USERNAME", "orvanta", 1);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    std::string built = config::BuildDBDSN();
    auto d = ParseDSN(built);
    ASSERT_TRUE(d.has_value()) << built << ": " << d.error().Message();
    EXPECT_EQ(d->User, c.user);
    EXPECT_EQ(d->Password, c.password);
    EXPECT_EQ(d->Socket, c.socket);
    EXPECT_EQ(d->DBName, "pos");
    if (c.socket.empty()) {
      EXPECT_EQ(d->Host, c.host);
      EXPECT_EQ(d->Port, c.port);
    }
    // ParseTime is false when a DSN does not ask for it, so the builder must have written that
    // parameter.
    EXPECT_TRUE(d->ParseTime);
    EXPECT_FALSE(d->CheckConnLiveness);
    EXPECT_EQ(d->MaxAllowedPacket, 0);
    // The builder writes no parameter that the parser would merely store without knowing it.
    EXPECT_TRUE(d->Params.empty());
  }
  // The environment belongs to the process, so tests that run later would otherwise see these
  // values.
  for (const char* v : vars) unsetenv(v);
}

// The query has one '?' for each allowed branch and a last one for the limit. With no branches the
// whole condition is left out, since "IN ()" is not valid SQL and an empty list means all
// branches.
TEST(Statements, FetchPendingPlaceholdersAndLimit) {
  EXPECT_EQ(fetchPendingQuery(0).find("IN ("), std::string::npos);
  EXPECT_TRUE(fetchPendingQuery(0).ends_with("  AND printer_id IS NOT NULL\n ORDER BY id ASC LIMIT ?"));
  EXPECT_TRUE(fetchPendingQuery(3).ends_with(
      "  AND printer_id IS NOT NULL\n AND branch_id IN (?,?,?)\n ORDER BY id ASC LIMIT ?"));
  EXPECT_TRUE(fetchPendingQuery(1).ends_with(" AND branch_id IN (?)\n ORDER BY id ASC LIMIT ?"));
  // A batch of zero or less falls back to 50; other sizes are used as they are.
  for (auto [batch, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 50}, {-4, 50}, {1, 1}, {7, 7}}) {
    EXPECT_EQ(fetchLimit(batch), limit) << batch;
  }
  // The suffix begins with its own separator, so it can be appended to whatever text the column
  // already holds.
  EXPECT_EQ(failedSuffix("ack timeout"), " | ws-failed:ack timeout");
}

}  // namespace
}  // namespace orvanta::source
