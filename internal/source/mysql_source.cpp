// All the Connector/C work of the order source: connections, the pool, prepared statements and the
// operations. <mysql.h> stays in this file.

#include "internal/source/mysql_source.h"

#include <poll.h>
#include <sys/socket.h>

#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/platform/context_await.h"
#include "internal/platform/parse.h"
#include "internal/platform/time.h"
#include "internal/source/dsn.h"
#include "internal/source/statements.h"

namespace orvanta::source {

namespace {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// Cached prepared statements per connection; past this the cache starts over.
constexpr std::size_t kMaxCachedStatements = 16;

void initLibrary() {
  // mysql_init would do this lazily, but not safely from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Connector/C takes whole seconds; a positive duration never rounds down to "no limit".
unsigned ceilSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto s = (d.count() + 999'999'999) / 1'000'000'000;
  return static_cast<unsigned>(std::min<std::int64_t>(s, UINT_MAX));
}

// Errors raised by the client library itself (lost connection, server gone, protocol trouble) leave the
// connection in an unknown state; server errors (a bad statement, a lock wait time-out) do not.
bool isClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code < 6000);
}

/// A value bound to a placeholder.
struct Param {
  static Param Int(std::int64_t v) { return Param{false, v, {}}; }
  static Param Text(std::string v) { return Param{true, 0, std::move(v)}; }
  bool text = false;
  std::int64_t i = 0;
  std::string s;
};

/// One result row; every column comes as text (or NULL) and is converted by the reader.
class Row {
 public:
  Row(const std::vector<std::string>& names, const std::vector<std::optional<std::string>>& values)
      : names_(names), values_(values) {}

  Result<std::int64_t> Int64(std::size_t col) const {
    const auto& v = values_[col];
    if (!v) return Fail(scanError(col, "converting NULL to int64 is unsupported"));
    const auto n = platform::ParseInt64Checked(*v);
    if (!n) {
      const bool range = n.error() == platform::ParseIntError::OutOfRange;
      return Fail(scanError(
          col, fmt::format("converting \"{}\" to int64: {}", *v, range ? "value out of range" : "invalid syntax")));
    }
    return *n;
  }

  Result<std::string> Text(std::size_t col) const {
    const auto& v = values_[col];
    if (!v) return Fail(scanError(col, "converting NULL to string is unsupported"));
    return *v;
  }

 private:
  Error scanError(std::size_t col, std::string_view what) const {
    return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, names_[col], what));
  }
  const std::vector<std::string>& names_;
  const std::vector<std::optional<std::string>>& values_;
};

/// One connection with its prepared statements. Used by one thread at a time; the only thing another
/// thread may do is Interrupt it.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const DSN& dsn, unsigned connectTimeout) {
    initLibrary();
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return Fail("mysql_init: out of memory");
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (unsigned t = ceilSeconds(dsn.ReadTimeout); t > 0) mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &t);
    if (unsigned t = ceilSeconds(dsn.WriteTimeout); t > 0) mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &t);
    // Without this, Connector/C would take the host "localhost" to mean its default socket.
    unsigned protocol = dsn.Socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
    std::string charset = dsn.Charset.empty() ? "utf8mb4" : dsn.Charset;
    mysql_options(db, MYSQL_SET_CHARSET_NAME, charset.c_str());
    if (dsn.MaxAllowedPacket > 0) {
      unsigned long packet = static_cast<unsigned long>(dsn.MaxAllowedPacket);
      mysql_options(db, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    }
    unsigned noLocalInfile = 0;
    mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    unsigned long flags = dsn.ClientFoundRows ? CLIENT_FOUND_ROWS : 0;

    const bool socket = !dsn.Socket.empty();
    MYSQL* ok = mysql_real_connect(db, socket ? nullptr : dsn.Host.c_str(), dsn.User.c_str(),
                                   dsn.Password.empty() ? nullptr : dsn.Password.c_str(),
                                   dsn.DBName.empty() ? nullptr : dsn.DBName.c_str(), socket ? 0 : dsn.Port,
                                   socket ? dsn.Socket.c_str() : nullptr, flags);
    if (ok == nullptr) {
      Error err(mysql_error(db));
      mysql_close(db);
      return Fail(std::move(err));
    }
    return std::unique_ptr<Conn>(new Conn(db));
  }

  ~Conn() {
    for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
    mysql_close(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Starts one operation's use of the connection.
  void BeginUse() { executed_ = false; }
  /// A client-level error happened: the connection must not be reused.
  bool Broken() const { return broken_; }
  /// A statement was handed to the server during this use, so it may have taken effect.
  bool Executed() const { return executed_; }

  /// Cheap check before reuse, without a round trip: an idle connection has nothing to read, so anything
  /// readable (the server's close, an error packet) means it is dead.
  bool LooksAlive() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  /// Unblocks a call in progress on another thread: its read or write fails at once.
  void Interrupt() const { ::shutdown(fd_, SHUT_RDWR); }

  Status Ping() {
    if (mysql_ping(db_) != 0) return Fail(dbError());
    return {};
  }

  /// Runs a statement that returns no rows; gives the affected-row count.
  Result<std::uint64_t> Exec(const std::string& sql, std::vector<Param>& params) {
    auto n = execOnce(sql, params);
    if (!n) forget(sql);
    return n;
  }

  /// Runs a query and hands each row to `onRow`; an error from `onRow` ends the call with it.
  Status Query(const std::string& sql, std::vector<Param>& params, const std::function<Status(const Row&)>& onRow) {
    auto st = queryOnce(sql, params, onRow);
    if (!st) forget(sql);
    return st;
  }

 private:
  // The socket is fixed once connected; keeping it here lets Interrupt run without touching the handle
  // that the working thread is using.
  explicit Conn(MYSQL* db) : db_(db), fd_(mysql_get_socket(db)) {}

  Result<std::uint64_t> execOnce(const std::string& sql, std::vector<Param>& params) {
    auto stmt = prepare(sql);
    if (!stmt) return Fail(stmt.error());
    if (auto st = execute(*stmt, params); !st) return Fail(st.error());
    my_ulonglong n = mysql_stmt_affected_rows(*stmt);
    if (n == static_cast<my_ulonglong>(-1)) return Fail(stmtError(*stmt));
    return static_cast<std::uint64_t>(n);
  }

  Status queryOnce(const std::string& sql, std::vector<Param>& params,
                   const std::function<Status(const Row&)>& onRow) {
    auto prepared = prepare(sql);
    if (!prepared) return Fail(prepared.error());
    MYSQL_STMT* stmt = *prepared;
    if (auto st = execute(stmt, params); !st) return st;

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      if (mysql_stmt_errno(stmt) != 0) return Fail(stmtError(stmt));
      return {};  // no result set
    }
    const unsigned n = mysql_num_fields(meta);
    std::vector<std::string> names(n);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) names[i] = fields[i].name;
    mysql_free_result(meta);

    // Buffer the whole result (it is bounded by the statement's LIMIT), so the connection is free again
    // whatever the reader does with the rows.
    if (mysql_stmt_store_result(stmt) != 0) return Fail(stmtError(stmt));

    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> buffers(n, std::string(64, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    auto bindResult = [&] {
      std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
      for (unsigned i = 0; i < n; ++i) {
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = buffers[i].size();
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
      }
      return mysql_stmt_bind_result(stmt, binds.data()) == 0;
    };
    Status result;
    if (!bindResult()) {
      result = Fail(stmtError(stmt));
    } else {
      std::vector<std::optional<std::string>> values(n);
      Row row(names, values);
      while (true) {
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          result = Fail(stmtError(stmt));
          break;
        }
        if (rc == MYSQL_DATA_TRUNCATED) {
          // A column longer than its buffer: grow the buffer, read the column again, and rebind so that
          // the next rows use the larger buffers.
          for (unsigned i = 0; i < n; ++i) {
            if (nulls[i] || lengths[i] <= buffers[i].size()) continue;
            buffers[i].resize(lengths[i]);
            binds[i].buffer = buffers[i].data();
            binds[i].buffer_length = buffers[i].size();
            if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) {
              result = Fail(stmtError(stmt));
              break;
            }
          }
          if (!result) break;
          if (!bindResult()) {
            result = Fail(stmtError(stmt));
            break;
          }
        }
        for (unsigned i = 0; i < n; ++i) {
          if (nulls[i]) {
            values[i].reset();
          } else {
            values[i].emplace(buffers[i].data(), lengths[i]);
          }
        }
        if (auto st = onRow(row); !st) {
          result = st;
          break;
        }
      }
    }
    if (mysql_stmt_free_result(stmt) != 0 && result) result = Fail(stmtError(stmt));
    return result;
  }

  Result<MYSQL_STMT*> prepare(const std::string& sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMaxCachedStatements) {
      for (auto& [text, stmt] : stmts_) mysql_stmt_close(stmt);
      stmts_.clear();
    }
    MYSQL_STMT* stmt = mysql_stmt_init(db_);
    if (stmt == nullptr) return Fail(dbError());
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      Error err(mysql_stmt_error(stmt));
      if (isClientError(mysql_stmt_errno(stmt))) broken_ = true;
      mysql_stmt_close(stmt);
      return Fail(std::move(err));
    }
    stmts_.emplace(sql, stmt);
    return stmt;
  }

  Status execute(MYSQL_STMT* stmt, std::vector<Param>& params) {
    if (mysql_stmt_param_count(stmt) != params.size()) {
      return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(stmt), params.size()));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].text) {
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = params[i].s.data();
        binds[i].buffer_length = params[i].s.size();
      } else {
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = &params[i].i;
      }
    }
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0) return Fail(stmtError(stmt));
    executed_ = true;
    if (mysql_stmt_execute(stmt) != 0) return Fail(stmtError(stmt));
    return {};
  }

  Error stmtError(MYSQL_STMT* stmt) {
    if (isClientError(mysql_stmt_errno(stmt))) broken_ = true;
    return Error(mysql_stmt_error(stmt));
  }

  // After a failure the statement is prepared afresh next time, whatever state the failure left it in.
  void forget(const std::string& sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) {
      mysql_stmt_close(it->second);
      stmts_.erase(it);
    }
  }

  Error dbError() {
    if (isClientError(mysql_errno(db_))) broken_ = true;
    return Error(mysql_error(db_));
  }

  MYSQL* db_;
  const int fd_;
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
  bool broken_ = false;
  bool executed_ = false;
};

/// One call's claim on the pool, shared by the waiting caller and the worker thread. Once the caller has
/// given up (Abandon), the connection the worker holds is interrupted and closed, never reused.
class Job {
 public:
  void Abandon() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    abandoned_ = true;
    if (conn_ != nullptr) conn_->Interrupt();
  }
  /// Shuts down the connection in use, if any (the source is closing).
  void Interrupt() {
    std::lock_guard lock(mu_);
    if (conn_ != nullptr) conn_->Interrupt();
  }
  bool Abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  /// Records the connection about to be used; false if the caller has already given up.
  bool Attach(Conn* c) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    conn_ = c;
    return true;
  }
  /// The statement is over; true if the caller gave up meanwhile.
  bool Detach(bool last) {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
    if (last) finished_ = true;
    return abandoned_;
  }

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  bool finished_ = false;
  Conn* conn_ = nullptr;
};

/// The connections: idle ones kept for reuse, busy ones known through their jobs.
class Pool {
 public:
  explicit Pool(DSN dsn) : dsn_(std::move(dsn)) {
    connectTimeout_ = ceilSeconds(dsn_.Timeout);
    if (connectTimeout_ == 0) connectTimeout_ = static_cast<unsigned>(MySQLSource::kDefaultConnectTimeout.count());
  }

  unsigned ConnectTimeout() const { return connectTimeout_; }

  /// An idle connection that still looks alive, else a new one. `fresh` skips the idle list.
  Result<std::unique_ptr<Conn>> Acquire(bool fresh, unsigned connectTimeout, bool* reused) {
    std::vector<std::unique_ptr<Conn>> dead;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error(kClosed));
      while (!fresh && !idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->LooksAlive()) {
          *reused = true;
          return c;
        }
        dead.push_back(std::move(c));
      }
    }
    dead.clear();  // closed outside the lock
    *reused = false;
    return Conn::Open(dsn_, connectTimeout);
  }

  /// Puts a healthy connection back, or closes it when the pool is closed or has enough idle ones.
  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= static_cast<std::size_t>(MySQLSource::kMaxIdleConns)) return;  // c closes
    idle_.push_back(std::move(c));
  }

  bool Attach(const std::shared_ptr<Job>& job, Conn* c) {
    if (!job->Attach(c)) return false;
    std::lock_guard lock(mu_);
    active_.insert(job);
    return true;
  }

  bool Detach(const std::shared_ptr<Job>& job, bool last) {
    {
      std::lock_guard lock(mu_);
      active_.erase(job);
    }
    return job->Detach(last);
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    std::vector<std::shared_ptr<Job>> active;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      active.assign(active_.begin(), active_.end());
    }
    for (auto& job : active) job->Interrupt();
  }

 private:
  const DSN dsn_;
  unsigned connectTimeout_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::unordered_set<std::shared_ptr<Job>> active_;
};

template <class T>
using Work = std::function<Result<T>(Conn&)>;

// Runs on a worker thread: takes a connection, does the work, and puts the connection back only when the
// work left it healthy and the caller still waits. A reused connection that turns out dead before
// anything was executed on it is replaced once.
template <class T>
void execute(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Job>& job, const Work<T>& work,
             const std::function<void(Result<T>)>& deliver, unsigned connectTimeout) {
  for (int attempt = 0;; ++attempt) {
    if (job->Abandoned()) return;
    bool reused = false;
    auto conn = pool->Acquire(attempt > 0, connectTimeout, &reused);
    if (!conn) {
      deliver(Fail(conn.error()));
      return;
    }
    if (!pool->Attach(job, conn->get())) return;  // the caller left while we connected
    (*conn)->BeginUse();
    Result<T> r = work(**conn);
    const bool retry = !r && (*conn)->Broken() && reused && !(*conn)->Executed() && attempt == 0;
    const bool abandoned = pool->Detach(job, !retry);
    if ((*conn)->Broken() || abandoned) {
      conn->reset();
    } else {
      pool->Release(std::move(*conn));
    }
    if (abandoned) return;
    if (retry) continue;
    deliver(std::move(r));
    return;
  }
}

template <class T>
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;

template <class T>
asio::awaitable<Result<T>> receive(std::shared_ptr<ResultChannel<T>> ch) {
  auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error(platform::kCanceled));
  co_return std::move(r);
}

std::string decimal(std::int64_t v) { return fmt::format("{}", v); }

}  // namespace

struct MySQLSource::Impl {
  explicit Impl(DSN dsn) : pool(std::make_shared<Pool>(std::move(dsn))), threads(kWorkerThreads) {}
  ~Impl() {
    pool->Close();
    threads.join();
  }

  // Runs `work` on a worker thread and waits for it from the caller's coroutine, or for the context to end.
  template <class T>
  asio::awaitable<Result<T>> Run(const Context& ctx, Work<T> work) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto ch = std::make_shared<ResultChannel<T>>(co_await asio::this_coro::executor, 1);
    auto job = std::make_shared<Job>();
    asio::post(threads, [pool = pool, job, ch, work = std::move(work)] {
      execute<T>(pool, job, work, [&ch](Result<T> r) { ch->try_send(boost::system::error_code{}, std::move(r)); },
                 pool->ConnectTimeout());
    });
    auto result = co_await platform::Race(ctx, receive<T>(ch));
    job->Abandon();  // nothing to do when the outcome was delivered
    co_return result;
  }

  std::shared_ptr<Pool> pool;
  asio::thread_pool threads;
};

MySQLSource::MySQLSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MySQLSource::~MySQLSource() = default;

Result<std::unique_ptr<MySQLSource>> MySQLSource::NewMySQL(std::string_view dsnText) {
  auto dsn = ParseDSN(dsnText);
  if (!dsn) return Fail(dsn.error());
  auto impl = std::make_unique<Impl>(std::move(*dsn));

  // The first connection gets no longer than the ping's own limit, so that a server which accepts but
  // never answers fails with the connector's own message.
  unsigned connectTimeout = std::min<unsigned>(impl->pool->ConnectTimeout(), kPingTimeout.count());
  auto promise = std::make_shared<std::promise<Status>>();
  auto outcome = promise->get_future();
  auto job = std::make_shared<Job>();
  asio::post(impl->threads, [pool = impl->pool, job, promise, connectTimeout] {
    execute<void>(
        pool, job, [](Conn& c) { return c.Ping(); }, [&promise](Status st) { promise->set_value(std::move(st)); },
        connectTimeout);
  });
  if (outcome.wait_for(kPingTimeout + std::chrono::milliseconds(500)) != std::future_status::ready) {
    job->Abandon();
    return Fail(Error(platform::kDeadlineExceeded));
  }
  if (auto st = outcome.get(); !st) return Fail(st.error());
  return std::unique_ptr<MySQLSource>(new MySQLSource(std::move(impl)));
}

Status MySQLSource::Close() {
  impl_->pool->Close();
  return {};
}

asio::awaitable<Result<std::vector<PrintJobRecord>>> MySQLSource::FetchPending(
    const Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList) {
  Work<std::vector<PrintJobRecord>> work = [allow = std::move(branchAllowList),
                                            batch](Conn& c) -> Result<std::vector<PrintJobRecord>> {
    const std::int64_t limit = fetchLimit(batch);
    std::vector<Param> params;
    params.reserve(allow.size() + 1);
    for (std::int64_t id : allow) params.push_back(Param::Int(id));
    params.push_back(Param::Int(limit));
    std::vector<PrintJobRecord> rows;
    rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)));
    auto st = c.Query(fetchPendingQuery(allow.size()), params, [&rows](const Row& row) -> Status {
      PrintJobRecord rec;
      std::int64_t* ints[] = {&rec.ID, &rec.RestaurantID, &rec.BranchID, &rec.PrinterID};
      for (std::size_t i = 0; i < 4; ++i) {
        auto v = row.Int64(i);
        if (!v) return Fail(v.error());
        *ints[i] = *v;
      }
      auto order = row.Text(4);
      if (!order) return Fail(order.error());
      auto payload = row.Text(5);
      if (!payload) return Fail(payload.error());
      auto retries = row.Int64(6);
      if (!retries) return Fail(retries.error());
      rec.OrderNumber = std::move(*order);
      rec.Payload = std::move(*payload);
      rec.MaxRetries = *retries;
      rows.push_back(std::move(rec));
      return {};
    });
    if (!st) return Fail(st.error());
    return rows;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<bool>> MySQLSource::TryClaimActive(const Context& ctx, std::int64_t printJobID,
                                                          std::string /*workerTag*/) {
  Work<bool> work = [printJobID](Conn& c) -> Result<bool> {
    std::vector<Param> params{Param::Int(printJobID)};
    auto n = c.Exec(kClaimActiveStmt, params);
    if (!n) return Fail(n.error());
    return *n == 1;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<bool>> MySQLSource::ReleaseClaim(const Context& ctx, std::int64_t printJobID) {
  Work<bool> work = [printJobID](Conn& c) -> Result<bool> {
    std::vector<Param> params{Param::Int(printJobID)};
    auto n = c.Exec(kReleaseClaimStmt, params);
    if (!n) return Fail(n.error());
    return *n == 1;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Status> MySQLSource::MarkDone(const Context& ctx, std::int64_t printJobID) {
  Work<void> work = [printJobID](Conn& c) -> Status {
    std::vector<Param> params{Param::Int(printJobID)};
    if (auto n = c.Exec(kMarkDoneStmt, params); !n) return Fail(n.error());
    return {};
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Status> MySQLSource::MarkFailed(const Context& ctx, std::int64_t printJobID, std::string reason) {
  Work<void> work = [printJobID, suffix = failedSuffix(reason)](Conn& c) -> Status {
    std::vector<Param> params{Param::Text(suffix), Param::Int(printJobID)};
    if (auto n = c.Exec(kMarkFailedStmt, params); !n) return Fail(n.error());
    return {};
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<BranchRecord>> MySQLSource::ResolveBranchByAPIKey(const Context& ctx, std::string apiKey) {
  Work<BranchRecord> work = [key = std::move(apiKey)](Conn& c) -> Result<BranchRecord> {
    std::vector<Param> params{Param::Text(key)};
    std::optional<BranchRecord> found;
    auto st = c.Query(kResolveBranchStmt, params, [&found](const Row& row) -> Status {
      auto restaurant = row.Int64(0);
      if (!restaurant) return Fail(restaurant.error());
      auto branch = row.Int64(1);
      if (!branch) return Fail(branch.error());
      if (!found) found = BranchRecord{*restaurant, *branch};
      return {};
    });
    if (!st) return Fail(st.error());
    if (!found) return Fail(Error(kNoRows));
    return *found;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<std::pair<std::string, std::string>>> MySQLSource::ResolveBranchByAPIKeyString(
    const Context& ctx, std::string apiKey) {
  auto branch = co_await ResolveBranchByAPIKey(ctx, std::move(apiKey));
  if (!branch) co_return Fail(branch.error());
  co_return std::pair{decimal(branch->RestaurantID), decimal(branch->BranchID)};
}

asio::awaitable<Result<std::vector<types::Printer>>> MySQLSource::ListPrintersByBranch(const Context& ctx,
                                                                                      std::int64_t restaurantID,
                                                                                      std::int64_t branchID) {
  Work<std::vector<types::Printer>> work = [restaurantID,
                                            branchID](Conn& c) -> Result<std::vector<types::Printer>> {
    std::vector<Param> params{Param::Int(restaurantID), Param::Int(branchID)};
    std::vector<types::Printer> printers;
    auto st = c.Query(kListPrintersStmt, params, [&printers](const Row& row) -> Status {
      types::Printer p;
      std::string* ids[] = {&p.PrinterID, &p.RestaurantID, &p.BranchID};
      for (std::size_t i = 0; i < 3; ++i) {
        auto v = row.Int64(i);
        if (!v) return Fail(v.error());
        *ids[i] = decimal(*v);
      }
      auto name = row.Text(3);
      if (!name) return Fail(name.error());
      auto role = row.Text(4);
      if (!role) return Fail(role.error());
      p.Name = std::move(*name);
      p.Role = std::move(*role);
      p.UpdatedAtUTC = platform::Time::Now();
      printers.push_back(std::move(p));
      return {};
    });
    if (!st) return Fail(st.error());
    return printers;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

}  // namespace orvanta::source
