#pragma once
// A set of io_contexts, each run by one thread of its own. A connection and the coroutines that
// serve it stay on one io_context, so a completion resumes its waiter on the thread that read it:
// no cross-thread wake-up per operation, and no lock contention inside the scheduler.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/platform/executor_set.h"

namespace orvanta::platform {

class IoPool {
 public:
  /// `n` io_contexts (at least one); nothing runs until Start.
  explicit IoPool(std::size_t n);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t Size() const { return contexts_.size(); }
  boost::asio::io_context& Context(std::size_t i) { return *contexts_[i]; }
  /// One executor per io_context, in order, each run by one thread.
  ExecutorSet Executors() const;

  /// Runs every io_context on a thread of its own until Stop.
  void Start();
  /// Stops every io_context (handlers not yet run are dropped) and joins the threads.
  void Stop();
  /// Stop, then destroys every handler and coroutine still waiting, while the objects they refer to
  /// are still there; once is enough, later calls do nothing.
  void Shutdown();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // An io_context whose services can be shut down ahead of its destruction.
  class OwnedContext : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::jthread> threads_;
  bool shutDown_ = false;
};

}  // namespace orvanta::platform
