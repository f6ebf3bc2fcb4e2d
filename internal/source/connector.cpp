/*
 * Opens a database connection from a DSN and runs SQL on it as prepared statements, with rows read
 * back as text. Exec and Query both go through prepare, which keeps statements by their SQL text,
 * and then execute, which binds the parameters. A call that fails drops its statement from that
 * cache. Failures also pass through isClientError, which decides whether broken_ is set. The pool
 * reads broken_ and executed_ after the work to choose between reusing the connection, closing it
 * and trying once more on a new one.
 */
#include "internal/source/connector.h"

#include <poll.h>
#include <sys/socket.h>

#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace orvanta::source::detail {

namespace {

// Cached prepared statements per connection; past this the cache starts over.
constexpr std::size_t kMaxCachedStatements = 16;

void initLibrary() {
  // mysql_init would do this lazily, but not safely from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors raised by the client library itself (lost connection, server gone, protocol trouble) leave the
// connection in an unknown state; server errors (a bad statement, a lock wait time-out) do not.
bool isClientError(unsigned code) {
  // Lost connection, 2013, lies in the first range and condemns the connection; a duplicate key,
  // 1062, lies in neither and leaves it reusable.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code < 6000);
}

}  // namespace

unsigned CeilSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Adding one nanosecond less than a second before dividing rounds up: 1 ns gives 1, 1.5 s gives
  // 2, and exactly 2 s stays 2.
  auto s = (d.count() + 999'999'999) / 1'000'000'000;
  // Nanoseconds in 64 bits reach about 9.2 billion seconds, more than a 32-bit unsigned holds, so
  // the cap stops a huge limit from wrapping to a small one.
  return static_cast<unsigned>(std::min<std::int64_t>(s, UINT_MAX));
}

// Options must be set between mysql_init and mysql_real_connect, as they only shape the connection
// being made. Until a Conn takes over the handle, this function owns it and has to close it on
// failure.
Result<std::unique_ptr<Conn>> Conn::Open(const DSN& dsn, unsigned connectTimeout) {
  initLibrary();
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return Fail("mysql_init: out of memory");
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (unsigned t = CeilSeconds(dsn.ReadTimeout); t > 0) mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = CeilSeconds(dsn.WriteTimeout); t > 0) mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &t);
  // Without this, Connector/C would take the host "localhost" to mean its default socket.
  unsigned protocol = dsn.Socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  std::string charset = dsn.Charset.empty() ? "utf8mb4" : dsn.Charset;
  mysql_options(db, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (dsn.MaxAllowedPacket > 0) {
    unsigned long packet = static_cast<unsigned long>(dsn.MaxAllowedPacket);
    mysql_options(db, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  // With LOCAL INFILE off, the server cannot ask this client to send one of its local files.
  unsigned noLocalInfile = 0;
  mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  // With this flag an UPDATE counts the rows it matched, not just those it changed, which alters
  // the number Exec returns.
  unsigned long flags = dsn.ClientFoundRows ? CLIENT_FOUND_ROWS : 0;

  const bool socket = !dsn.Socket.empty();
  MYSQL* ok = mysql_real_connect(db, socket ? nullptr : dsn.Host.c_str(), dsn.User.c_str(),
                                 dsn.Password.empty() ? nullptr : dsn.Password.c_str(),
                                 dsn.DBName.empty() ? nullptr : dsn.DBName.c_str(), socket ? 0 : dsn.Port,
                                 socket ? dsn.Socket.c_str() : nullptr, flags);
  if (ok == nullptr) {
    // The message lives in the handle, so it is read before mysql_close frees it.
    Error err(mysql_error(db));
    mysql_close(db);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::Conn(MYSQL* db) : db_(db), fd_(mysql_get_socket(db)) {}

Conn::~Conn() {
  // Closing a statement tells the server to drop it, so this comes while the connection is still
  // open.
  for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
  mysql_close(db_);
}

bool Conn::LooksAlive() const {
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout makes poll return at once. Only 0, nothing to report, counts as alive; a
  // readable or hung-up socket gives 1 and a failed poll gives -1.
  return ::poll(&p, 1, 0) == 0;
}

// Shutting down rather than closing keeps the descriptor valid for the thread still using it; the
// destructor closes it later through mysql_close.
void Conn::Interrupt() const { ::shutdown(fd_, SHUT_RDWR); }

Status Conn::Ping() {
  if (mysql_ping(db_) != 0) return Fail(dbError());
  return {};
}

Result<std::uint64_t> Conn::Exec(const std::string& sql, std::vector<Param>& params) {
  auto n = execOnce(sql, params);
  if (!n) forget(sql);
  return n;
}

// An error returned by onRow counts as a failure too, so it also costs the statement its place in
// the cache.
Status Conn::Query(const std::string& sql, std::vector<Param>& params, const std::function<Status(const Row&)>& onRow) {
  auto st = queryOnce(sql, params, onRow);
  if (!st) forget(sql);
  return st;
}

Result<std::uint64_t> Conn::execOnce(const std::string& sql, std::vector<Param>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto st = execute(*stmt, params); !st) return Fail(st.error());
  my_ulonglong n = mysql_stmt_affected_rows(*stmt);
  // The library reports an error here as the largest unsigned value, which would otherwise pass
  // for a huge row count.
  if (n == static_cast<my_ulonglong>(-1)) return Fail(stmtError(*stmt));
  return static_cast<std::uint64_t>(n);
}

// Runs the query, copies the result to the client, then fetches row by row into string buffers
// that grow on demand. The Row given to onRow refers to storage that the next fetch overwrites, so
// the reader must copy what it wants to keep.
Status Conn::queryOnce(const std::string& sql, std::vector<Param>& params,
                       const std::function<Status(const Row&)>& onRow) {
  auto prepared = prepare(sql);
  if (!prepared) return Fail(prepared.error());
  MYSQL_STMT* stmt = *prepared;
  if (auto st = execute(stmt, params); !st) return st;

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    // Missing metadata has two meanings: an error, or a statement that produces no rows, which
    // succeeds without calling onRow.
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
      // Asking for strings makes the library convert numbers and dates to text, the one form Row
      // reads.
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
          // lengths holds the column's full size even when the buffer was too small: a 100-byte
          // value in a 64-byte buffer reports 100, so the buffer grows to 100 and the column is
          // read again from offset 0.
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
          // Taking the size from lengths keeps embedded zero bytes and needs no terminator, so a
          // value that exactly fills its buffer is complete.
          values[i].emplace(buffers[i].data(), lengths[i]);
        }
      }
      if (auto st = onRow(row); !st) {
        result = st;
        break;
      }
    }
  }
  // The result is freed after an early stop as well, so the cached statement can run again. An
  // earlier error takes precedence over one from this call.
  if (mysql_stmt_free_result(stmt) != 0 && result) result = Fail(stmtError(stmt));
  return result;
}

Result<MYSQL_STMT*> Conn::prepare(const std::string& sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  // The 17th distinct text closes the 16 cached statements and begins a new cache. That is
  // possible because a connection runs one operation at a time, so no other caller holds one of
  // these pointers.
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

Status Conn::execute(MYSQL_STMT* stmt, std::vector<Param>& params) {
  // The library reads as many binds as the statement has placeholders, so a shorter array would be
  // read past its end.
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(stmt), params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].IsText) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      // The binds point into params instead of copying, so params must stay unchanged until
      // mysql_stmt_execute returns.
      binds[i].buffer = params[i].String.data();
      binds[i].buffer_length = params[i].String.size();
    } else {
      binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
      binds[i].buffer = &params[i].Number;
    }
  }
  if (mysql_stmt_bind_param(stmt, binds.data()) != 0) return Fail(stmtError(stmt));
  // Set before the call because a failed execute may still have reached the server. The pool then
  // will not run the work again; a failure in prepare leaves it false and allows the retry.
  executed_ = true;
  if (mysql_stmt_execute(stmt) != 0) return Fail(stmtError(stmt));
  return {};
}

Error Conn::stmtError(MYSQL_STMT* stmt) {
  if (isClientError(mysql_stmt_errno(stmt))) broken_ = true;
  return Error(mysql_stmt_error(stmt));
}

void Conn::forget(const std::string& sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    mysql_stmt_close(it->second);
    stmts_.erase(it);
  }
}

Error Conn::dbError() {
  if (isClientError(mysql_errno(db_))) broken_ = true;
  return Error(mysql_error(db_));
}

}  // namespace orvanta::source::detail
