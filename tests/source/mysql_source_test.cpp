// The order source against a real mariadbd (started by the test harness), with the three point-of-sale
// tables as the server relies on them.

#include "internal/source/mysql_source.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/support/run_coro.h"
#include "tests/support/servers.h"

namespace orvanta::source {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using platform::WithCancel;
using platform::WithTimeout;
using testing::MariaDBServer;
using Clock = std::chrono::steady_clock;

// The name is repeated as plain text in the table count of HostileReasonsAreStoredVerbatim, so the
// two must change together.
constexpr const char* kDB = "orvanta_source";

// Several columns allow NULL so that the tests can store incomplete rows: some of these the source
// skips, some it fills with a default and some make the call fail.
constexpr const char* kSchema = R"sql(
CREATE TABLE print_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  restaurant_id BIGINT NULL,
  branch_id BIGINT NULL,
  printer_id BIGINT NULL,
  order_number VARCHAR(64) NULL,
  payload LONGTEXT NULL,
  max_retries INT NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'pending',
  updated_at DATETIME NULL,
  printed_at DATETIME NULL,
  response_printer TEXT NULL
);
CREATE TABLE branches (
  id BIGINT NOT NULL PRIMARY KEY,
  restaurant_id BIGINT NOT NULL,
  unique_hash VARCHAR(255) NOT NULL
);
CREATE TABLE printers (
  id BIGINT NOT NULL PRIMARY KEY,
  restaurant_id BIGINT NOT NULL,
  branch_id BIGINT NOT NULL,
  name VARCHAR(255) NULL,
  type VARCHAR(64) NULL,
  is_active TINYINT NOT NULL DEFAULT 1
))sql";

// Values that would change the statement if they were ever pasted into its text.
const std::vector<std::string> kHostileTexts = {
    "' OR '1'='1",
    "x'; DROP TABLE branches; --",
    "\\' OR 1=1 #",
    "\"double\" and `back` quotes",
    "back\\slash\\",
    "%_ wildcard",
    std::string("multi\nline\0nul", 14),
};

class MySQLSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has no IF NOT EXISTS, so it can run again for the next test only if this call
    // leaves an empty database.
    db_.CreateDatabase(kDB);
    db_.Exec(kDB, kSchema);
    // Two threads let operations overlap. The work guard keeps run() from returning while nothing
    // is queued yet, which would end the threads before the first test call.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto src = MySQLSource::NewMySQL(db_.TcpDsn(kDB) + "?parseTime=true");
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    src_ = std::move(*src);
  }

  // The order matters. A test that stopped early may have left the server paused, and closing
  // connections to it could then hang, so it is resumed first. The source goes while io_ still
  // runs. Only with the guard released can run() return, and clearing the threads joins them: done
  // before the release, the join would wait for ever.
  void TearDown() override {
    if (db_.Paused()) db_.Resume();
    src_.reset();
    guard_.reset();
    threads_.clear();
  }

  // Blocks the test's thread until the operation is done. This works because io_ runs on threads
  // of its own; called from one of those, it would hold up the very work it waits for.
  template <class T>
  T Await(asio::awaitable<T> op) {
    return testing::RunCoro(io_, std::move(op));
  }

  // One cell of the first row, "NULL" for NULL.
  std::string Cell(const std::string& sql) {
    auto rows = db_.Query(kDB, sql);
    // A missing row and a NULL cell give different texts, so a failed comparison tells which of
    // the two it was.
    if (rows.empty() || rows[0].empty()) return "<no row>";
    return rows[0][0].value_or("NULL");
  }

  // A pending row with the given columns written as SQL literals.
  std::int64_t AddJob(const std::string& restaurant, const std::string& branch, const std::string& printer,
                      const std::string& order = "'A-1'", const std::string& payload = "'{}'",
                      const std::string& retries = "5", const std::string& status = "'pending'") {
    // The arguments are pasted in as SQL, so texts must bring their own quotes, as "'A-1'" does,
    // while "NULL" stays bare. That suits only fixed values written in the tests.
    db_.Exec(kDB, fmt::format("INSERT INTO print_jobs (restaurant_id, branch_id, printer_id, order_number, payload, "
                              "max_retries, status) VALUES ({}, {}, {}, {}, {}, {}, {})",
                              restaurant, branch, printer, order, payload, retries, status));
    // Ids count up and the tests insert rows one at a time, so the highest id is the row just
    // added.
    return std::stoll(Cell("SELECT MAX(id) FROM print_jobs"));
  }

  // One server for all tests; what a test does to it, such as pausing it, must be undone before
  // the next one.
  MariaDBServer& db_ = MariaDBServer::Shared();
  // Members are destroyed in reverse order, so the source and the threads are gone before the
  // io_context they use.
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
  std::unique_ptr<MySQLSource> src_;
  Context bg_ = Context::Background();
};

// Keeps the order of the rows, so comparing the ids also checks the sorting.
std::vector<std::int64_t> IDs(const std::vector<PrintJobRecord>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

TEST_F(MySQLSourceTest, FetchPendingLimitsByBatch) {
  std::vector<std::int64_t> all;
  // More rows than the default limit of 50, so that the default can be seen to cut the result.
  for (int i = 0; i < 60; ++i) all.push_back(AddJob("1", "2", "3"));
  struct Case {
    std::int64_t batch;
    std::size_t want;
  };
  // 0 and -3 fall back to 50, 7 is taken as it is, and 100 gives 60 because there are no more
  // rows.
  for (auto [batch, want] : {Case{0, 50}, Case{-3, 50}, Case{7, 7}, Case{100, 60}}) {
    auto rows = Await(src_->FetchPending(bg_, batch, {}));
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    ASSERT_EQ(rows->size(), want) << "batch " << batch;
    EXPECT_EQ(IDs(*rows), std::vector<std::int64_t>(all.begin(), all.begin() + want)) << "oldest first";
  }
}

TEST_F(MySQLSourceTest, FetchPendingReadsRowsAndSkipsIncompleteOnes) {
  // Long enough that reading columns through a small fixed buffer would cut it short.
  std::string big(100'000, 'x');
  // The two escaped bytes are one accented letter in UTF-8; they come back unchanged only if the
  // connection uses a matching character set.
  auto full = AddJob("12", "34", "56", "'ORD-9'", "'{\"items\":[\"caf\xC3\xA9\"]}'", "5");
  auto nullOrder = AddJob("12", "34", "56", "NULL", "'p'", "NULL");
  auto zeroRetries = AddJob("12", "34", "56", "''", fmt::format("'{}'", big), "0");
  // None of the next five rows may be returned: three lack the restaurant, the branch or the
  // printer, and two are not pending.
  AddJob("NULL", "34", "56");
  AddJob("12", "NULL", "56");
  AddJob("12", "34", "NULL");
  AddJob("12", "34", "56", "'done'", "'{}'", "3", "'printing'");
  AddJob("12", "34", "56", "'done'", "'{}'", "3", "'completed'");

  auto rows = Await(src_->FetchPending(bg_, 0, {}));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(IDs(*rows), (std::vector<std::int64_t>{full, nullOrder, zeroRetries}));
  EXPECT_EQ((*rows)[0], (PrintJobRecord{full, 12, 34, 56, "ORD-9", "{\"items\":[\"caf\xC3\xA9\"]}", 5}));
  EXPECT_EQ((*rows)[1].OrderNumber, "");
  // A NULL max_retries becomes 3, while the stored 0 of the next row stays 0, so the default must
  // depend on NULL and not on the value being zero.
  EXPECT_EQ((*rows)[1].MaxRetries, 3);
  EXPECT_EQ((*rows)[2].MaxRetries, 0);
  EXPECT_EQ((*rows)[2].Payload, big);
}

TEST_F(MySQLSourceTest, FetchPendingHonoursTheAllowList) {
  auto b3 = AddJob("1", "3", "9");
  auto b5 = AddJob("1", "5", "9");
  auto b7 = AddJob("1", "7", "9");
  auto b3b = AddJob("1", "3", "9");
  struct Case {
    std::vector<std::int64_t> allow;
    std::int64_t batch;
    std::vector<std::int64_t> want;
  };
  // An empty list allows all branches, and a list that matches nothing gives no rows and no error.
  // The limit counts only allowed rows: {3, 7} with a batch of 2 gives b3 and b7, passing over b5
  // without spending a place on it.
  for (const auto& c : {Case{{}, 0, {b3, b5, b7, b3b}}, Case{{3, 7}, 0, {b3, b7, b3b}}, Case{{7}, 0, {b7}},
                        Case{{3, 7}, 2, {b3, b7}}, Case{{42}, 0, {}}}) {
    auto rows = Await(src_->FetchPending(bg_, c.batch, c.allow));
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    EXPECT_EQ(IDs(*rows), c.want);
  }
}

// One unreadable row fails the whole fetch, even though the row before it is fine: the caller gets
// an error and never a shortened list that looks complete.
TEST_F(MySQLSourceTest, FetchPendingFailsWholeOnAnUnreadableRow) {
  AddJob("1", "2", "3");
  // A NULL payload, and an id beyond the signed 64-bit range.
  auto nullPayload = AddJob("1", "2", "3", "'x'", "NULL");
  auto rows = Await(src_->FetchPending(bg_, 0, {}));
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().Message().find("payload"), std::string::npos) << rows.error().Message();

  // Removed so that the second failure can only come from the large id.
  db_.Exec(kDB, fmt::format("DELETE FROM print_jobs WHERE id = {}", nullPayload));
  // Unsigned, the column can hold 18446744073709551615, which is 2^64 - 1; the highest signed
  // 64-bit value is 2^63 - 1, so the record's field cannot take it.
  db_.Exec(kDB, "ALTER TABLE print_jobs MODIFY printer_id BIGINT UNSIGNED NULL");
  AddJob("1", "2", "18446744073709551615");
  rows = Await(src_->FetchPending(bg_, 0, {}));
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().Message().find("out of range"), std::string::npos) << rows.error().Message();
}

// A claim moves a row from pending to printing and says whether it did. Finding nothing to move is
// a plain false and not an error, because losing a row to another claimer is normal.
TEST_F(MySQLSourceTest, TryClaimActiveClaimsOnlyPendingRows) {
  auto id = AddJob("1", "2", "3");
  auto claimed = Await(src_->TryClaimActive(bg_, id, "ws-ingest"));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_TRUE(*claimed);
  // The middle part is empty and not the word NULL: the claim turns a NULL response_printer into
  // an empty text. The "ws-ingest" passed in does not appear in that column.
  EXPECT_EQ(Cell(fmt::format("SELECT CONCAT(status, '|', IFNULL(response_printer, 'NULL'), '|', updated_at IS NOT NULL) "
                             "FROM print_jobs WHERE id = {}", id)),
            "printing||1");

  // Already printing, and a row that does not exist: not claimed, no error.
  for (std::int64_t other : {id, id + 1000}) {
    auto again = Await(src_->TryClaimActive(bg_, other, "ws-ingest"));
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_FALSE(*again);
  }

  // An existing response_printer is kept as it is.
  auto kept = AddJob("1", "2", "3");
  db_.Exec(kDB, fmt::format("UPDATE print_jobs SET response_printer = 'earlier' WHERE id = {}", kept));
  // value_or(false) makes an error and a refused claim fail the test alike.
  ASSERT_TRUE(Await(src_->TryClaimActive(bg_, kept, "ws-ingest")).value_or(false));
  EXPECT_EQ(Cell(fmt::format("SELECT response_printer FROM print_jobs WHERE id = {}", kept)), "earlier");
}

// Checking the status and changing it have to be one step in the database. If the source read the
// status first and wrote afterwards, two claimers could both find the row pending and the order
// would be printed twice.
TEST_F(MySQLSourceTest, ConcurrentClaimersClaimEachRowOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(AddJob("1", "2", "3"));
  std::vector<std::future<platform::Result<bool>>> claims;
  // Forty claims on five rows make eight rivals for each row, all started before the first result
  // is read.
  for (int i = 0; i < 40; ++i) {
    claims.push_back(asio::co_spawn(io_, src_->TryClaimActive(bg_, ids[i % 5], "ws-ingest"), asio::use_future));
  }
  std::map<std::int64_t, int> wins;
  for (int i = 0; i < 40; ++i) {
    auto r = claims[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Claim i went to row i % 5, so the same formula finds the row it won.
    if (*r) ++wins[ids[i % 5]];
  }
  for (auto id : ids) EXPECT_EQ(wins[id], 1) << id;
}

// Unlike a claim, MarkDone does not look at the current status: a row that is pending, failed or
// already completed is completed too, and repeating the call is harmless.
TEST_F(MySQLSourceTest, MarkDoneCompletesRowsInAnyStatus) {
  for (const char* status : {"'pending'", "'printing'", "'failed'", "'completed'"}) {
    auto id = AddJob("1", "2", "3", "'A'", "'{}'", "3", status);
    auto st = Await(src_->MarkDone(bg_, id));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(Cell(fmt::format("SELECT CONCAT(status, '|', printed_at IS NOT NULL, '|', updated_at IS NOT NULL) "
                               "FROM print_jobs WHERE id = {}", id)),
              "completed|1|1")
        << status;
  }
  EXPECT_TRUE(Await(src_->MarkDone(bg_, 999'999)).has_value()) << "an unknown id is no error";
}

// Each failure adds its reason behind the ones before, so the column keeps a history and repeated
// reasons are not merged.
TEST_F(MySQLSourceTest, MarkFailedAppendsEachTime) {
  auto id = AddJob("1", "2", "3");
  ASSERT_TRUE(Await(src_->MarkFailed(bg_, id, "ack timeout")).has_value());
  // The column starts as NULL, and joining a text to NULL in SQL gives NULL, so the source has to
  // begin from an empty text for the first reason to survive. The first '|' here comes from this
  // query, the second from the stored text.
  EXPECT_EQ(Cell(fmt::format("SELECT CONCAT(status, '|', response_printer) FROM print_jobs WHERE id = {}", id)),
            "failed| | ws-failed:ack timeout");
  ASSERT_TRUE(Await(src_->MarkFailed(bg_, id, "ack timeout")).has_value());
  EXPECT_EQ(Cell(fmt::format("SELECT response_printer FROM print_jobs WHERE id = {}", id)),
            " | ws-failed:ack timeout | ws-failed:ack timeout");

  auto empty = AddJob("1", "2", "3");
  ASSERT_TRUE(Await(src_->MarkFailed(bg_, empty, "")).has_value());
  // With no reason given, the marker is still written, so the failure leaves a trace.
  EXPECT_EQ(Cell(fmt::format("SELECT response_printer FROM print_jobs WHERE id = {}", empty)), " | ws-failed:");
  EXPECT_TRUE(Await(src_->MarkFailed(bg_, 999'999, "gone")).has_value()) << "an unknown id is no error";
}

TEST_F(MySQLSourceTest, HostileReasonsAreStoredVerbatim) {
  // The last text contains a zero byte, so it arrives whole only if its length is passed along;
  // treated as a C string it would end at "line".
  for (const auto& reason : kHostileTexts) {
    auto id = AddJob("1", "2", "3");
    // A second row as a witness: a reason that widened the WHERE clause would mark this one failed
    // as well.
    auto other = AddJob("1", "2", "3");
    ASSERT_TRUE(Await(src_->MarkFailed(bg_, id, reason)).has_value()) << reason;
    auto rows = db_.Query(kDB, fmt::format("SELECT response_printer FROM print_jobs WHERE id = {}", id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], " | ws-failed:" + reason);
    EXPECT_EQ(Cell(fmt::format("SELECT status FROM print_jobs WHERE id = {}", other)), "pending") << reason;
  }
  // All three tables are still there, so the DROP TABLE inside one of the texts was stored and not
  // run.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'orvanta_source'"), "3");
}

TEST_F(MySQLSourceTest, ResolvesBranchByAPIKey) {
  db_.Exec(kDB, "INSERT INTO branches (id, restaurant_id, unique_hash) VALUES (34, 12, 'key-12-34'), "
                "(35, 12, 'other'), (36, 13, 'it''s \\\\ \"odd\" -- key')");

  auto branch = Await(src_->ResolveBranchByAPIKey(bg_, "key-12-34"));
  ASSERT_TRUE(branch.has_value()) << branch.error().Message();
  EXPECT_EQ(*branch, (BranchRecord{12, 34}));
  // The string variant finds the same branch and gives both ids as decimal text.
  auto text = Await(src_->ResolveBranchByAPIKeyString(bg_, "key-12-34"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, (std::pair<std::string, std::string>{"12", "34"}));

  // A stored key full of quotes and backslashes matches itself and nothing else.
  auto odd = Await(src_->ResolveBranchByAPIKeyString(bg_, "it's \\ \"odd\" -- key"));
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  EXPECT_EQ(*odd, (std::pair<std::string, std::string>{"13", "36"}));

  // Unknown keys, a key with a leading blank (not trimmed) and keys that would be SQL if pasted: not found.
  // (Trailing blanks and letter case are the column collation's business, not ours.)
  std::vector<std::string> misses = kHostileTexts;
  // Near misses join the hostile texts: an unknown key, a leading blank, a key one character
  // short, and the empty key, which must not match just because it is empty.
  misses.insert(misses.end(), {"nope", " key-12-34", "key-12-3", ""});
  for (const auto& key : misses) {
    auto miss = Await(src_->ResolveBranchByAPIKeyString(bg_, key));
    ASSERT_FALSE(miss.has_value()) << key;
    // kNoRows lets a caller tell an unknown key from a database that failed.
    EXPECT_TRUE(miss.error().Is(kNoRows)) << miss.error().Message();
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM branches"), "3");
}

TEST_F(MySQLSourceTest, ListsActivePrintersOfABranch) {
  db_.Exec(kDB,
           "INSERT INTO printers (id, restaurant_id, branch_id, name, type, is_active) VALUES "
           "(7, 12, 34, 'Kitchen', 'kitchen', 1), (3, 12, 34, 'Bar', NULL, 1), (5, 12, 34, 'Old', 'bar', 0), "
           "(6, 12, 34, 'Spare', 'bar', 2), (8, 12, 35, 'Elsewhere', 'bar', 1), (9, 13, 34, 'Other', 'bar', 1)");
  // The table has no time column, so UpdatedAtUTC must be taken during the call; this reading is
  // its lower bound.
  auto before = platform::Time::Now();
  auto printers = Await(src_->ListPrintersByBranch(bg_, 12, 34));
  ASSERT_TRUE(printers.has_value()) << printers.error().Message();
  // Only 3 and 7 remain of the six. Printer 5 is inactive, 6 has is_active 2 and only the value 1
  // counts, 8 belongs to another branch, and 9 to another restaurant that has the same branch
  // number. They come in order of id, though 7 was inserted first.
  ASSERT_EQ(printers->size(), 2u);
  const auto& bar = (*printers)[0];
  EXPECT_EQ(bar.PrinterID, "3");
  EXPECT_EQ(bar.RestaurantID, "12");
  EXPECT_EQ(bar.BranchID, "34");
  EXPECT_EQ(bar.Name, "Bar");
  // A NULL type becomes the role "general".
  EXPECT_EQ(bar.Role, "general");
  EXPECT_FALSE(bar.UpdatedAtUTC.Before(before));
  EXPECT_EQ(bar.UpdatedAtUTC.OffsetSeconds(), 0);
  EXPECT_EQ((*printers)[1].PrinterID, "7");
  EXPECT_EQ((*printers)[1].Role, "kitchen");

  auto none = Await(src_->ListPrintersByBranch(bg_, 12, 99));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // A NULL name has no such default: it makes the whole listing fail, although two good printers
  // are there.
  db_.Exec(kDB, "INSERT INTO printers (id, restaurant_id, branch_id, name, type, is_active) VALUES (4, 12, 34, NULL, 'x', 1)");
  auto broken = Await(src_->ListPrintersByBranch(bg_, 12, 34));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("name"), std::string::npos) << broken.error().Message();
}

TEST_F(MySQLSourceTest, DatabaseErrorsPassUp) {
  db_.Exec(kDB, "DROP TABLE printers");
  auto printers = Await(src_->ListPrintersByBranch(bg_, 1, 2));
  ASSERT_FALSE(printers.has_value());
  EXPECT_NE(printers.error().Message().find("doesn't exist"), std::string::npos) << printers.error().Message();
  // The connection stays usable after a server error.
  EXPECT_TRUE(Await(src_->MarkDone(bg_, 1)).has_value());
}

TEST_F(MySQLSourceTest, ConnectsOverTheSocketWithTheBuiltDSN) {
  // Anything set outside the test is removed first, so that the DSN depends only on the four
  // variables below.
  for (const char* v : {"DB_HOST", "DB_PORT", "DB_PASSWORD"}) unsetenv(v);
  setenv("DB_SOCKET", db_.SocketPath().c_str(), 1);
  setenv("DB_DATABASE", kDB, 1);
  setenv("DB_USERNAME", db_.User().c_str(), 1);
  setenv("DB_PASSWORD", db_.Password().c_str(), 1);
  std::string dsn = config::BuildDBDSN();
  // Cleared before the first assertion, so a failure does not leave the settings to later tests.
  for (const char* v : {"DB_SOCKET", "DB_DATABASE", "DB_USERNAME", "DB_PASSWORD"}) unsetenv(v);
  // "unix(" shows that the socket was chosen; over TCP the claim below would succeed too and prove
  // nothing about it.
  ASSERT_TRUE(dsn.starts_with("orvanta:orvanta-pass@unix(")) << dsn;

  auto src = MySQLSource::NewMySQL(dsn);
  ASSERT_TRUE(src.has_value()) << src.error().Message();
  auto id = AddJob("1", "2", "3");
  EXPECT_TRUE(Await((*src)->TryClaimActive(bg_, id, "ws-ingest")).value_or(false));
}

TEST_F(MySQLSourceTest, NewMySQLFailures) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
  // which. After the socket is closed nobody listens there, and a connection is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const unsigned closedPort = ntohs(addr.sin_port);

  struct Case {
    std::string name, dsn, want;
  };
  // Only a part of each message is compared, since the rest is worded by the client library or the
  // server.
  const std::vector<Case> cases = {
      {"unreachable", fmt::format("u:p@tcp(127.0.0.1:{})/x", closedPort), "Can't connect"},
      {"wrong password", fmt::format("orvanta:wrong@tcp(127.0.0.1:{})/{}", db_.Port(), kDB), "Access denied"},
      {"unknown database", fmt::format("orvanta:orvanta-pass@tcp(127.0.0.1:{})/nope", db_.Port()), "nope"},
      {"malformed", "orvanta:orvanta-pass@tcp(127.0.0.1", "invalid DSN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    // NewMySQL opens a connection before it returns, which is how a wrong password or an unknown
    // database is found here and not at the first query.
    auto src = MySQLSource::NewMySQL(c.dsn);
    ASSERT_FALSE(src.has_value());
    EXPECT_NE(src.error().Message().find(c.want), std::string::npos) << src.error().Message();
    // A definite refusal must be reported without waiting for the connection time-out.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_F(MySQLSourceTest, NewMySQLGivesUpOnAHungServerAfterFiveSeconds) {
  db_.Pause();
  auto start = Clock::now();
  // The DSN names no time-out of its own, so the limit of about five seconds comes from NewMySQL.
  auto src = MySQLSource::NewMySQL(db_.TcpDsn(kDB));
  auto took = Clock::now() - start;
  // Resumed before the assertions, so that a failed one does not leave the server hanging.
  db_.Resume();
  ASSERT_FALSE(src.has_value());
  EXPECT_FALSE(src.error().Message().empty());
  // The lower bound shows that it really waited and did not fail for another reason at once; both
  // bounds leave room for timers that are not exact.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
}

TEST_F(MySQLSourceTest, EndedContextReturnsAtOnceWhileTheServerHangs) {
  auto id = AddJob("1", "2", "3");
  ASSERT_TRUE(Await(src_->FetchPending(bg_, 0, {})).has_value());  // the pool now holds a connection

  // Already ended: nothing is sent.
  {
    auto ctx = WithCancel(bg_);
    // Cancelled before the call starts, so the error has to come from a check made ahead of any
    // database work.
    ctx.Cancel();
    auto r = Await(src_->MarkDone(ctx, id));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(platform::kCanceled));
  }

  db_.Pause();
  {
    // Deadline, and cancellation from another thread; several at once, so that some wait on a fresh
    // connection's handshake and others in the middle of a statement.
    auto deadline = WithTimeout(bg_, 300ms);
    auto cancel = WithCancel(bg_);
    std::vector<std::future<platform::Result<std::vector<PrintJobRecord>>>> byDeadline;
    std::vector<std::future<platform::Status>> byCancel;
    auto start = Clock::now();
    // Six operations meet a pool that holds one connection, so most of them have to open new ones
    // to a server that does not answer.
    for (int i = 0; i < 3; ++i) {
      byDeadline.push_back(asio::co_spawn(io_, src_->FetchPending(deadline, 0, {}), asio::use_future));
      byCancel.push_back(asio::co_spawn(io_, src_->MarkFailed(cancel, id, "x"), asio::use_future));
    }
    // Declared after the context it cancels, so it is joined before that context is destroyed.
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel.Cancel();
    });
    for (auto& f : byDeadline) {
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(platform::kDeadlineExceeded)) << r.error().Message();
    }
    for (auto& f : byCancel) {
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(platform::kCanceled)) << r.error().Message();
    }
    // The contexts end after 200ms and 300ms. The bound is generous for a busy machine, yet far
    // below what waiting for the server or a connection time-out would take.
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  db_.Resume();

  // Abandoned connections were dropped, not reused: the source goes on working.
  auto ok = WithTimeout(bg_, 15s);
  // The 15 second limit turns a source that never recovers into a failed test instead of one that
  // hangs.
  auto rows = Await(src_->FetchPending(ok, 0, {}));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // The row is still listed as pending, so none of the cancelled MarkFailed calls changed it.
  EXPECT_EQ(IDs(*rows), std::vector<std::int64_t>{id});
}

TEST_F(MySQLSourceTest, EndedContextReturnsAtOnceWhileARowLockHolds) {
  auto id = AddJob("1", "2", "3");
  // A connection outside the source's pool plays the part of another program holding the row. It
  // uses the plain C interface because the lock must stay open over several steps.
  MYSQL* holder = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(holder, nullptr, "root", nullptr, kDB, 0, db_.SocketPath().c_str(), 0), nullptr)
      << mysql_error(holder);
  // Without an open transaction, the lock of the next statement would be released as soon as that
  // statement ended.
  ASSERT_EQ(mysql_query(holder, "BEGIN"), 0);
  ASSERT_EQ(mysql_query(holder, fmt::format("SELECT id FROM print_jobs WHERE id = {} FOR UPDATE", id).c_str()), 0);
  // The result has to be fetched before this connection can send anything more, even though its
  // rows are not needed.
  mysql_free_result(mysql_store_result(holder));

  auto start = Clock::now();
  auto ctx = WithTimeout(bg_, 300ms);
  // Here the server is alive and has accepted the UPDATE, but it waits for the lock. The deadline
  // must end the call without the server's answer.
  auto r = Await(src_->TryClaimActive(ctx, id, "ws-ingest"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::kDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  // Gives the lock back before the source is used again.
  mysql_query(holder, "ROLLBACK");
  mysql_close(holder);
  // A fresh row keeps this check independent of whatever became of the first one.
  auto other = AddJob("1", "2", "3");
  EXPECT_TRUE(Await(src_->TryClaimActive(bg_, other, "ws-ingest")).value_or(false));
}

TEST_F(MySQLSourceTest, ReplacesConnectionsTheServerClosed) {
  auto id = AddJob("1", "2", "3");
  // Puts a connection into the pool, so that there is something for the server to close.
  ASSERT_TRUE(Await(src_->FetchPending(bg_, 0, {})).has_value());
  // The source logs in as this user, so the list holds its idle connections; killing them from the
  // server's side is something the source is not told of.
  for (const auto& row : db_.Query("", "SELECT id FROM information_schema.processlist WHERE user = 'orvanta'")) {
    db_.Exec("", "KILL CONNECTION " + row[0].value());
  }
  // The very next call has to succeed: the source must find the dead connection and replace it
  // itself, without an error reaching the caller.
  auto rows = Await(src_->FetchPending(bg_, 0, {}));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(IDs(*rows), std::vector<std::int64_t>{id});
}

// After Close, work is refused with kClosed instead of opening new connections, and a second Close
// is accepted, so shutdown code need not remember whether it ran already.
TEST_F(MySQLSourceTest, ClosedSourceRefusesWork) {
  ASSERT_TRUE(src_->Close().has_value());
  auto r = Await(src_->FetchPending(bg_, 0, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kClosed)) << r.error().Message();
  EXPECT_TRUE(src_->Close().has_value());
}

}  // namespace
}  // namespace orvanta::source
