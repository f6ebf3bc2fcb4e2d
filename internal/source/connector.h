#pragma once
// The Connector/C wrapper of the order source: one connection with its prepared statements, the values
// bound to placeholders and the rows read back. <mysql.h> stays in connector.cpp; the pool
// (conn_pool.h) and the operations (mysql_source.cpp) use these alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/error.h"
#include "internal/platform/parse.h"
#include "internal/source/dsn.h"

struct st_mysql;
struct st_mysql_stmt;

namespace orvanta::source::detail {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

/// Connector/C takes whole seconds; a positive duration never rounds down to "no limit".
unsigned CeilSeconds(std::chrono::nanoseconds d);

/// A value bound to a placeholder.
struct Param {
  static Param Int(std::int64_t v) { return Param{false, v, {}}; }
  static Param Text(std::string v) { return Param{true, 0, std::move(v)}; }
  bool IsText = false;
  std::int64_t Number = 0;
  std::string String;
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
  static Result<std::unique_ptr<Conn>> Open(const DSN& dsn, unsigned connectTimeout);

  ~Conn();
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
  bool LooksAlive() const;

  /// Unblocks a call in progress on another thread: its read or write fails at once.
  void Interrupt() const;
  /// A round trip to the server.
  Status Ping();

  /// Runs a statement that returns no rows; gives the affected-row count.
  Result<std::uint64_t> Exec(const std::string& sql, std::vector<Param>& params);

  /// Runs a query and hands each row to `onRow`; an error from `onRow` ends the call with it.
  Status Query(const std::string& sql, std::vector<Param>& params, const std::function<Status(const Row&)>& onRow);

 private:
  // The socket is fixed once connected; keeping it here lets Interrupt run without touching the handle
  // that the working thread is using.
  explicit Conn(st_mysql* db);

  Result<std::uint64_t> execOnce(const std::string& sql, std::vector<Param>& params);

  Status queryOnce(const std::string& sql, std::vector<Param>& params,
                   const std::function<Status(const Row&)>& onRow);
  Result<st_mysql_stmt*> prepare(const std::string& sql);
  Status execute(st_mysql_stmt* stmt, std::vector<Param>& params);
  Error stmtError(st_mysql_stmt* stmt);

  // After a failure the statement is prepared afresh next time, whatever state the failure left it in.
  void forget(const std::string& sql);
  Error dbError();

  st_mysql* db_;
  const int fd_;
  std::unordered_map<std::string, st_mysql_stmt*> stmts_;
  bool broken_ = false;
  bool executed_ = false;
};

}  // namespace orvanta::source::detail
