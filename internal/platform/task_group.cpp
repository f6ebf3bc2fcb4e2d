/*
 * Pairs two contexts per task: the group cancels one to ask for an end, and the task's completion
 * cancels the other, which Stop awaits.
 */
#include "internal/platform/task_group.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/platform/context_await.h"

namespace orvanta::platform {

struct TaskGroup::Entry {
  Task task;
  ScopedContext stop = WithCancel(Context::Background());
  // Cancelled also when the task throws; the exception itself is dropped.
  ScopedContext ended = WithCancel(Context::Background());  // ends with the task
};

TaskGroup::~TaskGroup() {
  for (auto& e : entries_) e->stop.Cancel();
}

void TaskGroup::Start(const boost::asio::any_io_executor& executor, Task task) {
  auto entry = std::make_shared<Entry>();
  // Stored before the call, because a coroutine lambda's captures live in the callable, not in the
  // coroutine frame.
  entry->task = std::move(task);
  entries_.push_back(entry);
  // The entry outlives the task: the group holds it, and so does the completion.
  boost::asio::co_spawn(executor, entry->task(entry->stop.Get()),
                        [entry](const std::exception_ptr&) { entry->ended.Cancel(); });
}

boost::asio::awaitable<void> TaskGroup::Stop(Context limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const std::shared_ptr<Entry>& e = *it;
    e->stop.Cancel();
    // Checked after the cancel, so a spent limit still lets every remaining task be told.
    if (limit.Done()) continue;
    co_await (WaitDone(e->ended.Get()) || WaitDone(limit));
  }
}

}  // namespace orvanta::platform
