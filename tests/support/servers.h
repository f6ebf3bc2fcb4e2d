#pragma once

// Real redis-server and mariadbd instances for integration tests.
//
// A test binary gets at most one server of each kind: Shared() starts it on first use (thread-safe) and it
// is stopped, and its files removed, when the binary exits. Each server listens on 127.0.0.1 on a port
// picked at start-up and keeps its data in a fresh /tmp/orvanta-test-<kind>-XXXXXX directory, so several
// test binaries can run side by side (ctest -j). Never hard-code ports or paths: ask the server object.
//
// The servers are shared by all tests of a binary, so every test starts by wiping what it uses:
//
//   class JobStoreTest : public ::testing::Test {
//    protected:
//     void SetUp() override {
//       orvanta::testing::RedisServer::Shared().FlushAll();
//       orvanta::testing::MariaDBServer::Shared().CreateDatabase("orvanta_jobs");
//     }
//   };
//
// FlushAll() and CreateDatabase() also resume a server a previous test left paused.
//
// If a server cannot be started, Shared() throws std::runtime_error with the tail of the server's log (the
// temp dir stays, so the whole log can be read); later calls rethrow the same error at once.
//
// Servers are children of the test binary and get SIGKILL if it dies, so a crashed or killed binary leaves
// no server running; its temp directory is removed by the next test binary that starts a server.
//
// Binaries default to /usr/bin/redis-server, /usr/sbin/mariadbd and /usr/bin/mariadb-install-db; the
// environment variables ORVANTA_TEST_REDIS_SERVER, ORVANTA_TEST_MARIADBD and ORVANTA_TEST_MARIADB_INSTALL_DB
// override them.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

// redis-server 7 started with --save "" --appendonly no: nothing is ever written to disk.
class RedisServer {
 public:
  static RedisServer& Shared();

  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string Url(int db = 0) const;  // redis://127.0.0.1:PORT/db
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }  // temp dir; the server log is Dir() + "/redis.log"
  std::chrono::milliseconds StartupTime() const { return startupTime_; }

  // FLUSHALL (every logical db). Resumes the server first if it is paused.
  void FlushAll();

  // Runs one command on a fresh connection (db 0) and renders the reply as text:
  // status and bulk strings as is, integers in decimal, nil as "(nil)", arrays as their elements rendered
  // the same way, one per line (a nested error as "(error) MESSAGE"). An error reply, or a failure to talk
  // to the server (5 s timeout), throws std::runtime_error.
  //   Command({"SET", "k", "v"}) == "OK";  Command({"GET", "k"}) == "v";  Command({"INCR", "n"}) == "1"
  std::string Command(std::initializer_list<std::string_view> args);
  std::string Command(const std::vector<std::string>& args);

  // SIGSTOP / SIGCONT the server: while paused it accepts TCP connections (the kernel completes the
  // handshake) but never answers, like a hung server. Tests that pause must resume; a test that fails in
  // between is covered by the next FlushAll().
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }

 private:
  RedisServer();
  void Start();
  void Stop() noexcept;
  void StopAfterFailedStart() noexcept;

  pid_t owner_ = -1;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  std::chrono::milliseconds startupTime_{0};
  std::atomic<bool> paused_{false};
};

// A redis-server of one test's own, for a test that stops it and starts it again on the same port (the
// shared one must stay up for the others). Started like RedisServer, in a temp dir of its own; the
// destructor stops it and removes the dir.
class OwnRedisServer {
 public:
  explicit OwnRedisServer(std::string_view kind = "redis-own");  // names the temp dir; starts the server
  OwnRedisServer(const OwnRedisServer&) = delete;
  OwnRedisServer& operator=(const OwnRedisServer&) = delete;
  ~OwnRedisServer();

  uint16_t Port() const { return port_; }
  std::string Url(int db = 0) const;  // redis://127.0.0.1:PORT/db
  const std::string& Dir() const { return dir_; }

  // SIGTERM (SIGKILL after 30 s); connections are refused until Start().
  void Stop();
  // Starts it again (stopping it first if it runs) on the same port and waits until it answers; throws
  // std::runtime_error when it does not. What it held is gone.
  void Start();

  // As RedisServer::Command.
  std::string Command(std::initializer_list<std::string_view> args);

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// MariaDB 10.11 with real grant tables. Two accounts exist:
//   - User()/Password() ("orvanta" / "orvanta-pass"), ALL PRIVILEGES WITH GRANT OPTION, from any host: what
//     the code under test should use, over TCP (TcpDsn()) or the socket;
//   - root without password over SocketPath(): used by Exec/Query/CreateDatabase.
// The server runs with utf8mb4 / utf8mb4_general_ci as server defaults, the compiled-in sql_mode, and
// relaxed durability (no doublewrite, redo log flushed once a second): it survives a killed server
// process, not a host crash, which is all tests need.
class MariaDBServer {
 public:
  using Row = std::vector<std::optional<std::string>>;  // NULL -> nullopt, everything else as text

  static MariaDBServer& Shared();

  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;
  ~MariaDBServer();

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  const std::string& SocketPath() const { return socketPath_; }
  std::string User() const { return "orvanta"; }
  std::string Password() const { return "orvanta-pass"; }
  // "orvanta:orvanta-pass@tcp(127.0.0.1:PORT)/db"
  std::string TcpDsn(const std::string& db) const;
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }  // temp dir: data/, mariadbd.log, install-db.log
  std::chrono::milliseconds InstallTime() const { return install_time_; }  // mariadb-install-db alone
  std::chrono::milliseconds StartupTime() const { return startupTime_; }  // install + start + account setup

  // DROP DATABASE IF EXISTS + CREATE DATABASE. Resumes the server first if it is paused.
  void CreateDatabase(const std::string& name);

  // Runs one or more ';'-separated statements as root with `db` as default database ("" for none),
  // discarding any result sets. Throws std::runtime_error carrying the server's message on the first error.
  void Exec(const std::string& db, const std::string& sql);

  // Like Exec, returning the rows of the last result set the statements produced (empty if none did).
  std::vector<Row> Query(const std::string& db, const std::string& sql);

  // SIGSTOP / SIGCONT the server, see RedisServer::Pause.
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }

  // SIGKILL the server, as a crash would: connections are refused until Restart(), which starts it again
  // on the same port, socket and data directory (InnoDB recovers what was committed) and waits until it
  // accepts connections. Restart() kills a server that still runs first; it throws std::runtime_error
  // when the server does not come back.
  void Kill();
  void Restart();

 private:
  MariaDBServer();
  void Start();
  void Launch(bool keep_port);
  void Stop() noexcept;
  void StopAfterFailedStart() noexcept;

  pid_t owner_ = -1;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  std::string socketPath_;
  std::chrono::milliseconds install_time_{0};
  std::chrono::milliseconds startupTime_{0};
  std::atomic<bool> paused_{false};
};

}  // namespace orvanta::testing
