#pragma once
// The order source's connections: idle ones kept for reuse, busy ones known through the call that holds
// them, and the step a worker thread runs for one call (take a connection, do the work, give it back
// only when healthy and still wanted). Free of Connector/C: connections come from connector.h.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/source/connector.h"
#include "internal/source/mysql_source.h"

namespace orvanta::source::detail {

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
    connectTimeout_ = CeilSeconds(dsn_.Timeout);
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

}  // namespace orvanta::source::detail
