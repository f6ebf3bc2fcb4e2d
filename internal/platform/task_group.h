#pragma once
// The background tasks of a program (a listener, pollers, settlers), started one after another and
// stopped in the reverse order, each one awaited before the one started before it is told to stop:
// a task is never left running while what it was started after goes away.

#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"

namespace orvanta::platform {

class TaskGroup {
 public:
  /// A task. `stop` ends when the group stops it; the task then ends soon.
  using Task = std::function<boost::asio::awaitable<void>(const Context& stop)>;

  TaskGroup() = default;
  /// Tells every task still running to stop; waits for none.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `task` on `executor`. The group keeps `task` (and what it captures) until the group goes.
  void Start(const boost::asio::any_io_executor& executor, Task task);
  /// Stops the tasks, the last started first: each is told to stop and awaited until it has ended or
  /// `limit` ends; once `limit` has ended, the rest are told to stop without waiting. Call once.
  boost::asio::awaitable<void> Stop(Context limit);

 private:
  struct Entry;
  std::deque<std::shared_ptr<Entry>> entries_;
};

}  // namespace orvanta::platform
