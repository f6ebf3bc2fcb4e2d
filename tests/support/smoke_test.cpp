// The test servers come up, answer, keep state per test only as long as asked, and can be made to hang.

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tests/support/redis_node.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// PING over a connection with a 300 ms timeout: "PONG", or why not.
std::string PingWithShortTimeout(const RedisServer& redis) {
  // A paused server makes this call end in an error after 300 ms, and that text is returned like
  // any answer, so callers only compare with "PONG".
  detail::RedisOutcome o = detail::RunRedis(redis.Port(), {"PING"}, 300ms);
  // The reply is read only when the error is empty, and its length is taken from the reply itself.
  return o.error.empty() ? std::string(o.reply->str, o.reply->len) : o.error;
}

// Each test works on the one shared server, so the tests depend on the flush in SetUp() for
// isolation. That flush also resumes a server left paused by a test that failed between Pause()
// and Resume().
class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override { redis_.FlushAll(); }
  // Initialised while the fixture is constructed, before SetUp(), so a server that cannot start
  // fails the test here.
  RedisServer& redis_ = RedisServer::Shared();
};

TEST_F(RedisServerTest, AnswersCommandsAndFlushes) {
  EXPECT_EQ(redis_.Command({"SET", "printer:1", "front desk"}), "OK");
  EXPECT_EQ(redis_.Command({"GET", "printer:1"}), "front desk");
  EXPECT_EQ(redis_.Command({"RPUSH", "queue", "a", "b"}), "2");
  EXPECT_EQ(redis_.Command({"LRANGE", "queue", "0", "-1"}), "a\nb");
  // The key holds "front desk", which is no integer, so the server answers INCR with an error and
  // Command() turns that into an exception.
  EXPECT_THROW(redis_.Command({"INCR", "printer:1"}), std::runtime_error);  // error reply

  redis_.FlushAll();
  EXPECT_EQ(redis_.Command({"GET", "printer:1"}), "(nil)");
  EXPECT_EQ(redis_.Url(2), fmt::format("redis://127.0.0.1:{}/2", redis_.Port()));
}

TEST_F(RedisServerTest, PausedServerDoesNotAnswerUntilResumed) {
  redis_.Command({"SET", "kept", "yes"});
  // Shows that 300 ms is enough for a running server, so the failure below can be put down to the
  // pause.
  ASSERT_EQ(PingWithShortTimeout(redis_), "PONG");

  redis_.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(PingWithShortTimeout(redis_), "PONG");
  // The ping should give up after about 300 ms; the limit of 2 s leaves room for a slow machine
  // and still catches a client that ignores its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  redis_.Resume();
  EXPECT_EQ(PingWithShortTimeout(redis_), "PONG");
  EXPECT_EQ(redis_.Command({"GET", "kept"}), "yes");
}

class MariaDBServerTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.CreateDatabase("smoke"); }
  MariaDBServer& db_ = MariaDBServer::Shared();
};

TEST_F(MariaDBServerTest, ExecAndQueryRoundTrip) {
  // Covers a NULL column and a non-ASCII name, so the comparison below also checks the character
  // set in both directions.
  db_.Exec("smoke",
           "CREATE TABLE printers (id INT PRIMARY KEY, name VARCHAR(64) NOT NULL, location VARCHAR(64));"
           "INSERT INTO printers VALUES (1, 'front-desk', NULL), (2, 'lab-ü', 'building B');");
  const auto rows = db_.Query("smoke", "SELECT id, name, location FROM printers ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(rows[0], (MariaDBServer::Row{"1", "front-desk", std::nullopt}));
  EXPECT_EQ(rows[1], (MariaDBServer::Row{"2", "lab-ü", "building B"}));

  // An error in a later statement is not swallowed, and carries the server's message.
  try {
    // The first statement succeeds, so the error only shows if Exec() goes on to check the results
    // of the later ones.
    db_.Exec("smoke", "SELECT 1; SELECT * FROM missing_table");
    ADD_FAILURE() << "Exec did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos) << e.what();
  }

  // CreateDatabase starts over.
  db_.CreateDatabase("smoke");
  EXPECT_TRUE(db_.Query("smoke", "SHOW TABLES").empty());
}

TEST_F(MariaDBServerTest, TestUserLogsInOverTcpWithItsPasswordOnly) {
  EXPECT_EQ(db_.TcpDsn("smoke"), fmt::format("orvanta:orvanta-pass@tcp(127.0.0.1:{})/smoke", db_.Port()));

  // Uses the client library directly because Exec() and Query() log in as root over the socket.
  // Returns the account name on success and the server's error text otherwise.
  auto connect = [&](const std::string& password) {
    std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
    const unsigned timeout = 5;
    mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The numeric address forces TCP; "localhost" would make the client library choose the Unix
    // socket.
    if (!mysql_real_connect(conn.get(), "127.0.0.1", db_.User().c_str(), password.c_str(), "smoke", db_.Port(),
                            nullptr, 0)) {
      return std::string(mysql_error(conn.get()));
    }
    // CURRENT_USER() names the account the server matched, host part included, which is why the
    // expected value ends in "@%".
    if (mysql_query(conn.get(), "SELECT CURRENT_USER()") != 0) return std::string(mysql_error(conn.get()));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()), &mysql_free_result);
    MYSQL_ROW row = mysql_fetch_row(res.get());
    return std::string(row[0]);
  };
  EXPECT_EQ(connect(db_.Password()), "orvanta@%");
  EXPECT_NE(connect("wrong-password").find("Access denied"), std::string::npos);
}

// A killed server refuses connections; started again it is on the same port with what was committed.
TEST_F(MariaDBServerTest, KilledServerRestartsOnItsPortWithItsData) {
  // With autocommit the INSERT is committed before the kill, so recovery has to bring back both
  // rows.
  db_.Exec("smoke", "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (1), (2)");
  const auto port = db_.Port();
  // Read before the kill, because a different pid after Restart() is the proof that a new process
  // is answering.
  const pid_t before = db_.Pid();

  db_.Kill();
  EXPECT_THROW(db_.Query("smoke", "SELECT 1"), std::runtime_error);
  const int fd = Connect(port);
  EXPECT_LT(fd, 0) << "the port still accepts after the kill";
  if (fd >= 0) ::close(fd);

  db_.Restart();
  EXPECT_EQ(db_.Port(), port);
  EXPECT_NE(db_.Pid(), before);
  const auto rows = db_.Query("smoke", "SELECT COUNT(*) FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2");
}

}  // namespace
}  // namespace orvanta::testing
