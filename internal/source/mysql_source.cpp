// The operations of the order source: each one's statement, its parameters and how its rows are read,
// run on a worker thread of the source's own (conn_pool.h) while the calling coroutine waits or its
// context ends.

#include "internal/source/mysql_source.h"

#include <algorithm>
#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "internal/platform/context_await.h"
#include "internal/platform/time.h"
#include "internal/source/conn_pool.h"
#include "internal/source/connector.h"
#include "internal/source/dsn.h"
#include "internal/source/statements.h"

namespace orvanta::source {

namespace {

namespace asio = boost::asio;
using detail::Conn;
using detail::Job;
using detail::Param;
using detail::Pool;
using detail::Row;
using detail::Work;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// The worker thread sends while the coroutine receives on its own executor, hence the thread-safe
// kind of channel.
template <class T>
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;

// Holding the channel by shared_ptr keeps it alive for as long as this coroutine waits. as_tuple
// turns a closed channel or a cancelled wait into an error code instead of an exception, and that
// is reported as kCanceled.
template <class T>
asio::awaitable<Result<T>> receive(std::shared_ptr<ResultChannel<T>> ch) {
  auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error(platform::kCanceled));
  co_return std::move(r);
}


std::string decimal(std::int64_t v) { return fmt::format("{}", v); }

}  // namespace

// Joins the connection pool with the threads that run blocking database calls. The pool is shared
// because posted tasks keep their own reference to it.
struct MySQLSource::Impl {
  explicit Impl(DSN dsn) : pool(std::make_shared<Pool>(std::move(dsn))), threads(kWorkerThreads) {}
  ~Impl() {
    // Closing comes first: it interrupts connections in use and makes queued tasks fail in Acquire
    // with kClosed. Joining first would wait for running statements to end by themselves.
    pool->Close();
    threads.join();
  }

  // Runs `work` on a worker thread and waits for it from the caller's coroutine, or for the context to end.
  template <class T>
  asio::awaitable<Result<T>> Run(const Context& ctx, Work<T> work) {
    // A context that has already ended returns here, before anything is queued or any statement
    // can run.
    if (auto err = ctx.Err()) co_return Fail(*err);
    // Room for one result lets the worker's try_send store it even when nobody is receiving, so
    // the worker never waits for the coroutine.
    auto ch = std::make_shared<ResultChannel<T>>(co_await asio::this_coro::executor, 1);
    auto job = std::make_shared<Job>();
    // The task owns copies of the pool, job and channel and the moved work, because it may still
    // be running after this coroutine has returned.
    asio::post(threads, [pool = pool, job, ch, work = std::move(work)] {
      detail::execute<T>(pool, job, work, [&ch](Result<T> r) { ch->try_send(boost::system::error_code{}, std::move(r)); },
                 pool->ConnectTimeout());
    });
    auto result = co_await platform::Race(ctx, receive<T>(ch));
    // If the context ended first, a task still queued stops at its first check, and one using a
    // connection has it shut down. A statement already sent may have taken effect even so, which
    // means an error from Run does not prove that nothing changed.
    job->Abandon();  // nothing to do when the outcome was delivered
    co_return result;
  }

  std::shared_ptr<Pool> pool;
  asio::thread_pool threads;
};

MySQLSource::MySQLSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
MySQLSource::~MySQLSource() = default;

// Opens and pings one connection before returning, so a wrong address or password shows up at
// start. It blocks the calling thread while it waits, unlike the coroutine operations.
Result<std::unique_ptr<MySQLSource>> MySQLSource::NewMySQL(std::string_view dsnText) {
  auto dsn = ParseDSN(dsnText);
  if (!dsn) return Fail(dsn.error());
  auto impl = std::make_unique<Impl>(std::move(*dsn));

  // The first connection gets no longer than the ping's own limit, so that a server which accepts but
  // never answers fails with the connector's own message.
  unsigned connectTimeout = std::min<unsigned>(impl->pool->ConnectTimeout(), kPingTimeout.count());
  // Shared with the task, which may outlive this wait. execute delivers at most once, so the
  // promise is never set twice; an abandoned job may leave it unset, when nobody is waiting any
  // more.
  auto promise = std::make_shared<std::promise<Status>>();
  auto outcome = promise->get_future();
  auto job = std::make_shared<Job>();
  asio::post(impl->threads, [pool = impl->pool, job, promise, connectTimeout] {
    detail::execute<void>(
        pool, job, [](Conn& c) { return c.Ping(); }, [&promise](Status st) { promise->set_value(std::move(st)); },
        connectTimeout);
  });
  // The extra half second gives the connector time to report its own time-out before this general
  // one replaces it.
  if (outcome.wait_for(kPingTimeout + std::chrono::milliseconds(500)) != std::future_status::ready) {
    // Returning destroys impl, whose destructor joins the worker. Abandoning the job first
    // interrupts a ping in progress so that the join does not wait for it.
    job->Abandon();
    return Fail(Error(platform::kDeadlineExceeded));
  }
  if (auto st = outcome.get(); !st) return Fail(st.error());
  return std::unique_ptr<MySQLSource>(new MySQLSource(std::move(impl)));
}

Status MySQLSource::Close() {
  // Does not wait for the workers; the destructor joins them. Calling it again is harmless, and
  // operations that reach Acquire afterwards fail with kClosed.
  impl_->pool->Close();
  return {};
}

asio::awaitable<Result<std::vector<PrintJobRecord>>> MySQLSource::FetchPending(
    const Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList) {
  // The work keeps its own copies of the arguments and builds its parameters and rows inside,
  // since execute may call it a second time when a reused connection proves dead. Rows gathered by
  // a failed first try are thus never mixed in.
  Work<std::vector<PrintJobRecord>> work = [allow = std::move(branchAllowList),
                                            batch](Conn& c) -> Result<std::vector<PrintJobRecord>> {
    const std::int64_t limit = fetchLimit(batch);
    std::vector<Param> params;
    params.reserve(allow.size() + 1);
    // The ids come first and the limit last, because parameters are bound by position: three ids
    // make four parameters, with the limit at index 3.
    for (std::int64_t id : allow) params.push_back(Param::Int(id));
    params.push_back(Param::Int(limit));
    std::vector<PrintJobRecord> rows;
    // The cap keeps a large limit from reserving memory for rows that may not exist: a limit of
    // 5000 reserves 1024, and the vector grows if more arrive.
    rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)));
    // The text depends on how many ids there are, so lists of different lengths take separate
    // places in the connection's statement cache.
    auto st = c.Query(fetchPendingQuery(allow.size()), params, [&rows](const Row& row) -> Status {
      PrintJobRecord rec;
      // Columns are read by position, so this order must match the statement's column list.
      std::int64_t* ints[] = {&rec.ID, &rec.RestaurantID, &rec.BranchID, &rec.PrinterID};
      for (std::size_t i = 0; i < 4; ++i) {
        auto v = row.Int64(i);
        // A NULL or malformed column ends the query with its error, so one bad row fails the whole
        // batch instead of being skipped.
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
    // One affected row means this call made the change. Zero gives false, not an error, so the
    // caller can tell a claim it did not get from a failed statement.
    return *n == 1;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<bool>> MySQLSource::ReleaseClaim(const Context& ctx, std::int64_t printJobID) {
  Work<bool> work = [printJobID](Conn& c) -> Result<bool> {
    std::vector<Param> params{Param::Int(printJobID)};
    auto n = c.Exec(kReleaseClaimStmt, params);
    if (!n) return Fail(n.error());
    // False means that no row was changed, for instance because the id does not exist.
    return *n == 1;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<bool>> MySQLSource::IsPending(const Context& ctx, std::int64_t printJobID) {
  Work<bool> work = [printJobID](Conn& c) -> Result<bool> {
    std::vector<Param> params{Param::Int(printJobID)};
    // Stays false when the query returns no row, so a missing job and one in another status look
    // the same to the caller.
    bool pending = false;
    auto st = c.Query(kRowStatusStmt, params, [&pending](const Row& row) -> Status {
      auto status = row.Text(0);
      if (!status) return Fail(status.error());
      pending = *status == "pending";
      return {};
    });
    if (!st) return Fail(st.error());
    return pending;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Status> MySQLSource::MarkDone(const Context& ctx, std::int64_t printJobID) {
  Work<void> work = [printJobID](Conn& c) -> Status {
    std::vector<Param> params{Param::Int(printJobID)};
    // The affected-row count is ignored: success means that the statement ran, not that a row was
    // changed.
    if (auto n = c.Exec(kMarkDoneStmt, params); !n) return Fail(n.error());
    return {};
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Status> MySQLSource::MarkFailed(const Context& ctx, std::int64_t printJobID, std::string reason) {
  // The suffix is computed before the work is queued, and the work holds only the result. It is
  // bound ahead of the id, in the order of the statement's placeholders.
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
      // The first row wins. Later rows are still read and checked, so a bad value in one of them
      // fails the call.
      if (!found) found = BranchRecord{*restaurant, *branch};
      return {};
    });
    if (!st) return Fail(st.error());
    // No match is reported as the distinct error kNoRows, which lets callers tell an unknown key
    // from a database failure.
    if (!found) return Fail(Error(kNoRows));
    return *found;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

asio::awaitable<Result<std::pair<std::string, std::string>>> MySQLSource::ResolveBranchByAPIKeyString(
    const Context& ctx, std::string apiKey) {
  auto branch = co_await ResolveBranchByAPIKey(ctx, std::move(apiKey));
  if (!branch) co_return Fail(branch.error());
  // Gives the ids as plain decimal text, so restaurant 7 and branch 12 become "7" and "12".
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
      // The ids pass through Int64 before becoming text again, so a NULL or non-numeric id fails
      // the call instead of ending up in a Printer.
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
      // This is the moment the row was read, not a time stored in the database, so it differs from
      // one call to the next.
      p.UpdatedAtUTC = platform::Time::Now();
      printers.push_back(std::move(p));
      return {};
    });
    if (!st) return Fail(st.error());
    // A branch without printers gives an empty list, not an error.
    return printers;
  };
  co_return co_await impl_->Run(ctx, std::move(work));
}

}  // namespace orvanta::source
