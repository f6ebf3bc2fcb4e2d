#include "tests/support/servers.h"

#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/redis_node.h"
#include "tests/support/shared_instance.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRedisStartTimeout = 10s;
constexpr auto kRedisCommandTimeout = 5s;
constexpr auto kMariaDBInstallTimeout = 120s;
constexpr auto kMariaDBStartTimeout = 60s;
constexpr auto kStopGrace = 30s;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// SIGSTOP and SIGCONT take effect asynchronously, thread by thread; wait until /proc shows every thread of
// the server in the new state so that a test's next request really meets a stopped (or running) server.
void WaitForStopState(pid_t pid, bool stopped) {
  const auto deadline = Clock::now() + 2s;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  while (Clock::now() < deadline) {
    bool settled = true;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const auto paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size()) continue;  // thread gone
      if ((stat[paren + 2] == 'T') != stopped) settled = false;
    }
    if (ec || settled) return;
    std::this_thread::sleep_for(1ms);
  }
}

void SendSignal(pid_t pid, int sig, const char* what) {
  if (pid <= 0 || ::kill(pid, sig) != 0) {
    throw std::runtime_error(fmt::format("{}: cannot signal server pid {}", what, pid));
  }
}

// ---- redis ----------------------------------------------------------------------------------------------

// A redis-server with nothing on disk in `dir`, logging to dir/redis.log; `pid` follows the process.
void StartRedis(const std::string& dir, detail::ServerStart::Port policy, pid_t& pid, uint16_t& port) {
  detail::StartServer(
      {.what = "redis-server",
       .log = dir + "/redis.log",
       .workdir = dir,
       .port = policy,
       .timeout = kRedisStartTimeout,
       .argv =
           [&](uint16_t p) {
             auto argv = detail::RedisServerArgs(p, dir);
             argv.insert(argv.end(), {"--appendonly", "no"});
             return argv;
           },
       .answers = detail::AnswersAsProcess,
       .track = [&](pid_t child) { pid = child; }},
      port);
}

// ---- mariadb --------------------------------------------------------------------------------------------

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;

std::string MysqlError(MYSQL* m) {
  return fmt::format("MariaDB error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// Root over the unix socket, multi-statements on. On failure returns null and sets *error.
MysqlPtr ConnectRoot(const std::string& socket, const std::string& db, unsigned connect_timeout_s,
                     std::string* error) {
  static std::once_flag library_init;
  std::call_once(library_init, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw std::runtime_error("mysql_library_init failed");
  });
  MysqlPtr conn(mysql_init(nullptr));
  if (!conn) {
    *error = "mysql_init failed";
    return nullptr;
  }
  const unsigned io_timeout_s = 60;
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_s);
  mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout_s);
  mysql_options(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_s);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn.get(), "localhost", "root", "", db.empty() ? nullptr : db.c_str(), 0,
                         socket.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    *error = MysqlError(conn.get());
    return nullptr;
  }
  return conn;
}

std::string Abbreviate(const std::string& sql) {
  constexpr std::size_t kMax = 400;
  return sql.size() <= kMax ? sql : sql.substr(0, kMax) + "...";
}

// Runs all statements in `sql`, consuming every result; keeps the rows of the last result set in *rows.
void RunStatements(MYSQL* m, const std::string& sql, std::vector<MariaDBServer::Row>* rows) {
  auto fail = [&] { throw std::runtime_error(fmt::format("{}\n  in: {}", MysqlError(m), Abbreviate(sql))); };
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) fail();
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m)) {
      std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, &mysql_free_result);
      if (rows != nullptr) {
        rows->clear();
        const unsigned fields = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          const unsigned long* lengths = mysql_fetch_lengths(res);
          auto& out = rows->emplace_back();
          for (unsigned i = 0; i < fields; ++i) {
            if (row[i] == nullptr) {
              out.emplace_back(std::nullopt);
            } else {
              out.emplace_back(std::string(row[i], lengths[i]));
            }
          }
        }
      }
    } else if (mysql_field_count(m) != 0) {
      fail();
    }
    const int next = mysql_next_result(m);
    if (next < 0) break;  // no more results
    if (next > 0) fail();
  }
}

std::string QuoteIdentifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Both mariadb-install-db (which bootstraps with them) and mariadbd get these. Small memory, a small redo
// log (the default 96M one makes the data dir 114M instead of 26M and install-db slower), relaxed flushing,
// and no buffer pool dump on shutdown (it only slows down stopping).
std::vector<std::string> MariaDBTuning() {
  return {
      "--innodb-buffer-pool-size=16M",
      "--innodb-log-file-size=8M",
      "--innodb-doublewrite=0",
      "--innodb-flush-log-at-trx-commit=2",
      "--innodb-buffer-pool-dump-at-shutdown=0",
      "--innodb-buffer-pool-load-at-startup=0",
      "--skip-log-bin",
      "--skip-name-resolve",
      "--character-set-server=utf8mb4",
      "--collation-server=utf8mb4_general_ci",
  };
}

}  // namespace

// ---- RedisServer ----------------------------------------------------------------------------------------

RedisServer& RedisServer::Shared() {
  static detail::SharedInstance<RedisServer> instance;
  return instance.Get([] { return std::unique_ptr<RedisServer>(new RedisServer()); });
}

RedisServer::RedisServer() : owner_(::getpid()) {
  try {
    Start();
  } catch (...) {
    StopAfterFailedStart();
    throw;
  }
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  const auto start = Clock::now();
  dir_ = detail::MakeTempDir("redis");
  StartRedis(dir_, detail::ServerStart::Port::kFresh, pid_, port_);
  startupTime_ = Since(start);
  fmt::print(stderr, "[test harness] redis-server pid {} on 127.0.0.1:{} ready in {} ms ({})\n", pid_, port_,
             startupTime_.count(), dir_);
}

// The temp dir stays for the log the error message points to; the next test binary sweeps it.
void RedisServer::StopAfterFailedStart() noexcept {
  if (pid_ > 0) detail::StopChild(pid_, kStopGrace);
  pid_ = -1;
}

void RedisServer::Stop() noexcept {
  if (owner_ != ::getpid()) return;  // a forked copy of the test binary (death test) must not stop it
  if (pid_ > 0) detail::StopChild(pid_, kStopGrace);
  pid_ = -1;
  detail::RemoveTree(dir_);
  dir_.clear();
}

std::string RedisServer::Url(int db) const { return fmt::format("redis://127.0.0.1:{}/{}", port_, db); }

void RedisServer::FlushAll() {
  Resume();
  Command({"FLUSHALL"});
}

std::string RedisServer::Command(std::initializer_list<std::string_view> args) {
  return detail::RedisCommandText(port_, std::vector<std::string_view>(args), kRedisCommandTimeout);
}

std::string RedisServer::Command(const std::vector<std::string>& args) {
  return detail::RedisCommandText(port_, std::vector<std::string_view>(args.begin(), args.end()),
                                  kRedisCommandTimeout);
}

void RedisServer::Pause() {
  SendSignal(pid_, SIGSTOP, "RedisServer::Pause");
  paused_ = true;
  WaitForStopState(pid_, true);
}

void RedisServer::Resume() {
  if (!paused_.exchange(false)) return;
  SendSignal(pid_, SIGCONT, "RedisServer::Resume");
  WaitForStopState(pid_, false);
}

// ---- OwnRedisServer -------------------------------------------------------------------------------------

OwnRedisServer::OwnRedisServer(std::string_view kind) : dir_(detail::MakeTempDir(kind)) {
  try {
    StartRedis(dir_, detail::ServerStart::Port::kFresh, pid_, port_);
  } catch (...) {
    Stop();
    detail::RemoveTree(dir_);
    throw;
  }
}

OwnRedisServer::~OwnRedisServer() {
  Stop();
  detail::RemoveTree(dir_);
}

std::string OwnRedisServer::Url(int db) const { return fmt::format("redis://127.0.0.1:{}/{}", port_, db); }

void OwnRedisServer::Stop() {
  if (pid_ > 0) detail::StopChild(pid_, kStopGrace);
  pid_ = -1;
}

void OwnRedisServer::Start() {
  Stop();
  StartRedis(dir_, detail::ServerStart::Port::kKeep, pid_, port_);
}

std::string OwnRedisServer::Command(std::initializer_list<std::string_view> args) {
  return detail::RedisCommandText(port_, std::vector<std::string_view>(args), kRedisCommandTimeout);
}

// ---- MariaDBServer --------------------------------------------------------------------------------------

MariaDBServer& MariaDBServer::Shared() {
  static detail::SharedInstance<MariaDBServer> instance;
  return instance.Get([] { return std::unique_ptr<MariaDBServer>(new MariaDBServer()); });
}

MariaDBServer::MariaDBServer() : owner_(::getpid()) {
  try {
    Start();
  } catch (...) {
    StopAfterFailedStart();
    throw;
  }
}

MariaDBServer::~MariaDBServer() { Stop(); }

void MariaDBServer::Start() {
  const auto start = Clock::now();
  dir_ = detail::MakeTempDir("mariadb");
  socketPath_ = dir_ + "/mysqld.sock";
  const std::string datadir = dir_ + "/data";
  const auto tuning = MariaDBTuning();

  // 1. A fresh data directory. root@localhost gets no password ("normal" auth) for the admin helpers.
  {
    const std::string log = dir_ + "/install-db.log";
    std::vector<std::string> argv = {
        detail::BinaryPath("ORVANTA_TEST_MARIADB_INSTALL_DB", "/usr/bin/mariadb-install-db"),
        "--no-defaults",
        "--user=root",
        "--datadir=" + datadir,
        "--auth-root-authentication-method=normal",
        "--skip-test-db",
        // Its own temporary folder: bootstraps running at once must not meet in /tmp.
        "--tmpdir=" + dir_,
    };
    argv.insert(argv.end(), tuning.begin(), tuning.end());
    detail::RunToCompletion("mariadb-install-db", argv, log, dir_, kMariaDBInstallTimeout);
    install_time_ = Since(start);
  }

  // 2. The server, retried on a fresh port if another process took ours first.
  Launch(/*keep_port=*/false);

  // 3. The account the code under test uses, for TCP ('%') and socket ('localhost') logins alike.
  std::string accounts;
  for (const char* host : {"%", "localhost"}) {
    accounts += fmt::format(
        "CREATE USER '{0}'@'{1}' IDENTIFIED BY '{2}'; GRANT ALL PRIVILEGES ON *.* TO '{0}'@'{1}' WITH GRANT OPTION;",
        User(), host, Password());
  }
  Exec("", accounts);

  startupTime_ = Since(start);
  fmt::print(stderr, "[test harness] mariadbd pid {} on 127.0.0.1:{} ready in {} ms (install-db {} ms) ({})\n",
             pid_, port_, startupTime_.count(), install_time_.count(), dir_);
}

// Starts mariadbd on the data directory and waits until it accepts connections on its socket. A fresh
// start retries on a fresh port when another process took ours first; a restart keeps the port (clients
// have it) and waits for it to come free.
void MariaDBServer::Launch(bool keep_port) {
  const std::string datadir = dir_ + "/data";
  const auto tuning = MariaDBTuning();
  detail::StartServer(
      {.what = "mariadbd",
       // A restart logs to a file of its own, so the log of the first start (and its crash) stays readable.
       .log = dir_ + (keep_port ? "/mariadbd-restart.log" : "/mariadbd.log"),
       .workdir = dir_,
       .port = keep_port ? detail::ServerStart::Port::kKeep : detail::ServerStart::Port::kFresh,
       .timeout = kMariaDBStartTimeout,
       .poll = 20ms,
       .argv =
           [&](uint16_t port) {
             std::vector<std::string> argv = {
                 detail::BinaryPath("ORVANTA_TEST_MARIADBD", "/usr/sbin/mariadbd"),
                 "--no-defaults",
                 "--user=root",
                 "--datadir=" + datadir,
                 "--socket=" + socketPath_,
                 "--port=" + std::to_string(port),
                 "--bind-address=127.0.0.1",
                 "--pid-file=" + dir_ + "/mariadbd.pid",
                 "--tmpdir=" + dir_,
             };
             argv.insert(argv.end(), tuning.begin(), tuning.end());
             return argv;
           },
       // The socket is our own path, so a successful connection can only reach our server; and mariadbd
       // listens on it only after the TCP port is bound.
       .answers =
           [&](uint16_t, pid_t, std::string* why) {
             std::string error;
             if (ConnectRoot(socketPath_, "", 2, &error)) return true;
             *why = fmt::format("{}: {}", socketPath_, error);
             return false;
           },
       .track = [this](pid_t pid) { pid_ = pid; }},
      port_);
}

void MariaDBServer::Kill() {
  paused_ = false;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    detail::WaitForExit(pid_, kStopGrace);
  }
  pid_ = -1;
}

void MariaDBServer::Restart() {
  Kill();
  Launch(/*keep_port=*/true);
}

// The temp dir stays for the log the error message points to; the next test binary sweeps it.
void MariaDBServer::StopAfterFailedStart() noexcept {
  if (pid_ > 0) detail::StopChild(pid_, kStopGrace);
  pid_ = -1;
}

void MariaDBServer::Stop() noexcept {
  if (owner_ != ::getpid()) return;  // a forked copy of the test binary (death test) must not stop it
  if (pid_ > 0) detail::StopChild(pid_, kStopGrace);
  pid_ = -1;
  detail::RemoveTree(dir_);
  dir_.clear();
}

std::string MariaDBServer::TcpDsn(const std::string& db) const {
  return fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", User(), Password(), port_, db);
}

void MariaDBServer::CreateDatabase(const std::string& name) {
  Resume();
  const std::string quoted = QuoteIdentifier(name);
  Exec("", fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}", quoted));
}

void MariaDBServer::Exec(const std::string& db, const std::string& sql) {
  std::string error;
  auto conn = ConnectRoot(socketPath_, db, 10, &error);
  if (!conn) throw std::runtime_error(fmt::format("connecting to {} (db '{}'): {}", socketPath_, db, error));
  RunStatements(conn.get(), sql, nullptr);
}

std::vector<MariaDBServer::Row> MariaDBServer::Query(const std::string& db, const std::string& sql) {
  std::string error;
  auto conn = ConnectRoot(socketPath_, db, 10, &error);
  if (!conn) throw std::runtime_error(fmt::format("connecting to {} (db '{}'): {}", socketPath_, db, error));
  std::vector<Row> rows;
  RunStatements(conn.get(), sql, &rows);
  return rows;
}

void MariaDBServer::Pause() {
  SendSignal(pid_, SIGSTOP, "MariaDBServer::Pause");
  paused_ = true;
  WaitForStopState(pid_, true);
}

void MariaDBServer::Resume() {
  if (!paused_.exchange(false)) return;
  SendSignal(pid_, SIGCONT, "MariaDBServer::Resume");
  WaitForStopState(pid_, false);
}

}  // namespace orvanta::testing
