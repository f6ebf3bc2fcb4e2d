#pragma once

// Runs one coroutine to its end from a test's (non-coroutine) body and hands back what it returned.
//
// Two ways, depending on who runs the io_context:
//
//   // Other threads run io_ (a fixture's thread pool): spawn there, block this thread until it ends.
//   auto job = RunCoro(io_, store->CreateJob(ctx, req));
//   auto st = RunCoro(ios_.Context(0), server->Shutdown(ctx));
//
//   // Nobody runs io: this thread runs it, one handler at a time, until the coroutine ends. Other work
//   // queued on io (a client's background reads) runs along; what is left after the end stays queued.
//   boost::asio::io_context io;
//   auto client = redis::Client::New(io.get_executor(), url);
//   auto r = RunCoroHere(io, (*client)->FinishTask(ctx, id, ...));
//
// The result is handed over by move, so move-only results and results without a default constructor
// work, and so does awaitable<void>. An exception that leaves the coroutine is rethrown in the caller.
//
// The coroutine may refer to the caller's locals (a platform::Context, a request): they outlive it,
// since both calls return only once it has ended.

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orvanta::testing {

namespace detail {

// Awaits `op` and settles `done` with its result or its exception. Owning the promise, a coroutine
// destroyed before its end (its io_context destroyed) leaves the future a broken promise rather
// than a hang.
template <class T, class Executor>
boost::asio::awaitable<void, Executor> SettleWith(boost::asio::awaitable<T, Executor> op, std::promise<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      done.set_value();
    } else {
      done.set_value(co_await std::move(op));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

}  // namespace detail

/// Runs `op` on `where` (an executor or an execution context such as an io_context that other
/// threads run) and blocks the calling thread until it ends. Never call it from a thread that
/// `where` depends on, nor for an io_context that nobody runs: it would wait forever.
template <class Where, class T, class Executor>
T RunCoro(Where&& where, boost::asio::awaitable<T, Executor> op) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(std::forward<Where>(where), detail::SettleWith(std::move(op), std::move(done)),
                        boost::asio::detached);
  return result.get();
}

/// Runs `io` on the calling thread until `op`, spawned on it, ends. `io` must not be run by any
/// other thread meanwhile. Throws std::logic_error when `io` runs out of work before `op` has
/// ended (it waits for something that nothing will bring).
template <class T, class Executor>
T RunCoroHere(boost::asio::io_context& io, boost::asio::awaitable<T, Executor> op) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(io, detail::SettleWith(std::move(op), std::move(done)), boost::asio::detached);
  io.restart();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) throw std::logic_error("RunCoroHere: the io_context ran out of work before the coroutine ended");
  }
  return result.get();
}

}  // namespace orvanta::testing
