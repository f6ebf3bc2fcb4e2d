#pragma once
// One TCP connection to Redis carrying pipelined commands: the request plumbing (a caller's wait for
// its replies), the flush policy, the handshake, the health watch and the read loop. The pool
// (pool.cpp) decides which connection a command goes over; nothing outside internal/redis includes this.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/watchdog.h"
#include "internal/redis/conn.h"
#include "internal/redis/pool_protocol.h"
#include "internal/redis/primary_protocol.h"

namespace orvanta::redis::detail {

using Replies = std::vector<Reply>;

// The kinds say whose failure it is; the messages stay the server's or the socket's own text.
platform::Error Unavailable(std::string message);
platform::Error ServerError(std::string message);
platform::Error ClosedError();
platform::Error NotSent(std::string message);

// One caller's wait for its replies. Touched only on its connection's executor.
struct Request {
  virtual ~Request() = default;
  // Hands the result to the caller's handler. `now`: the handler may run right here, on this thread
  // (the caller runs on the connection's own one-thread executor and nothing on the stack forbids it).
  virtual void Finish(platform::Result<Replies> result, bool now) = 0;

  bool Done = false;
  // The caller's context: its cancellation and its deadline answer the caller early; the reply
  // still arrives later and is dropped.
  platform::Context::Registration OnCancel;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  std::optional<boost::asio::steady_timer> DeadlineTimer;
  // Answered only once replicas confirm the write (Options::WaitReplicas), by the WAIT numbered CoveredBy.
  bool Durable = false;
  std::uint64_t CoveredBy = 0;
};

// The request holding the caller's completion handler itself: one allocation per command.
template <class Handler>
struct RequestFor final : Request {
  RequestFor(Handler h, bool sameThread, const boost::asio::any_io_executor& connExecutor)
      : Callback(std::move(h)), Direct(sameThread) {
    if (!Direct) Fallback = connExecutor;
  }

  void Finish(platform::Result<Replies> result, bool now) override {
    namespace asio = boost::asio;
    if (Direct && now) {
      std::move(Callback)(std::move(result));
      return;
    }
    // The caller resumes on its own executor. Posted when the connection shares the caller's one
    // thread (it is then inside its own initiation, or failing a whole queue); otherwise dispatch
    // runs it here when that executor allows (an idle strand), which saves a thread hop per reply.
    auto ex = asio::get_associated_executor(Callback, Fallback);
    auto fn = [h = std::move(Callback), r = std::move(result)]() mutable { std::move(h)(std::move(r)); };
    if (Direct) {
      asio::post(ex, std::move(fn));
    } else {
      asio::dispatch(ex, std::move(fn));
    }
  }

  Handler Callback;
  const bool Direct;  // the caller runs on the connection's executor, which one thread runs
  boost::asio::any_io_executor Fallback;  // where a handler with no executor of its own runs: the connection's
};

// Answers a request once; later answers (its reply after its context ended) are dropped.
// `now`: see Request::Finish.
void Complete(Request& req, platform::Result<Replies> result, bool now = false);

// One TCP connection carrying pipelined commands. Everything it owns is touched on its serial executor only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `serial`: the executor is run by one thread, so it already runs one handler at a time and the
  // connection needs no strand of its own.
  // `pings`: a shared connection, which sends PING when idle; a blocking one waits in the pool unwatched.
  Connection(boost::asio::any_io_executor ex, const Options& options, bool serial, std::size_t readBufferSize,
             bool pings);

  /// Queues commands on `conn` whose replies go to `handler` (one reply per command, in order).
  /// `encode(out)` appends the commands' bytes to `out`; it and `ctx` are used during the call only.
  /// `serverWait`: how long the server may hold the reply back on purpose (a blocking read), on top of
  /// the reply time-out; nullopt: without limit. `durable`: the replies wait for a WAIT sent after
  /// the commands to confirm Options::WaitReplicas replicas (see WaitBatch).
  ///
  /// The operation takes `conn` over and lets go of it once the commands are queued: a waiting caller
  /// does not keep its connection alive. The connection owns the caller's handler (and so a suspended
  /// coroutine's frame) until the reply; were the frame to own the connection as well, a command still
  /// out when the io_context goes away would leave the two holding each other for good.
  template <class Encode, class Token>
  static auto Submit(std::shared_ptr<Connection> conn, const Encode& encode, std::size_t expected,
                     std::optional<std::chrono::milliseconds> serverWait, bool durable,
                     const platform::Context& ctx, Token&& token) {
    return boost::asio::async_initiate<Token, void(platform::Result<Replies>)>(
        [&encode, expected, serverWait, durable, &ctx](auto handler, std::shared_ptr<Connection> self) mutable {
          self->initiate(std::move(handler), encode, expected, serverWait, durable, ctx);
        },
        token, std::move(conn));
  }

  /// Closes the socket; waiting requests fail. Safe from any thread.
  void Close();

  /// Takes no more work from the pool: the connection closes once the replies it waits for are in
  /// (the primary moved, or the host name is to be resolved again). Safe from any thread.
  void Retire();

  /// True once the connection has failed or was retired, and must not be handed out again.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

  std::size_t Lane = 0;         // the pool's lane a blocking connection returns to; set once, before use
  std::uint64_t Generation = 0;  // the pool's placement it was made for; set once, before use

 private:
  enum class State { kIdle, kConnecting, kReady, kClosed };

  // Submit's initiation; the caller holds a reference to the connection throughout.
  template <class Handler, class Encode>
  void initiate(Handler handler, const Encode& encode, std::size_t expected,
                std::optional<std::chrono::milliseconds> serverWait, bool durable, const platform::Context& ctx) {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // A caller on this connection's own one-thread executor is running on that thread now: its
    // command is queued and written right here, and its reply resumes it without a hop.
    const bool direct = serial_ && asio::get_associated_executor(handler, executor_) == executor_;
    // From the thread's cache of recently freed blocks, as Asio allocates its own operations.
    auto req = std::allocate_shared<RequestFor<Handler>>(asio::recycling_allocator<RequestFor<Handler>>(),
                                                         std::move(handler), direct, executor_);
    req->Durable = durable && options_.WaitReplicas > 0;
    if (slot.is_connected()) {
      // The caller gave up (its context ended): answer it now, keep its place in line.
      slot.assign([weak = std::weak_ptr<Request>(req), executor = executor_](asio::cancellation_type) {
        cancelLater(executor, weak);
      });
    }
    if (ctx.CanEnd()) {
      req->OnCancel = ctx.OnCancel(
          [weak = std::weak_ptr<Request>(req), executor = executor_] { cancelLater(executor, weak); });
      req->Deadline = ctx.Deadline();
    }
    if (direct) {
      enqueue(std::move(req), encode, expected, serverWait);
      return;
    }
    std::string bytes;
    encode(bytes);
    // dispatch, not post: from the executor's own thread (strand idle), the bytes go out on this thread.
    asio::dispatch(executor_, [self = shared_from_this(), req = std::move(req), bytes = std::move(bytes),
                               expected, serverWait]() mutable {
      self->enqueue(std::move(req), [&bytes](std::string& out) { out.append(bytes); }, expected, serverWait);
    });
  }

  template <class Encode>
  void enqueue(std::shared_ptr<Request> req, const Encode& encode, std::size_t expected,
               std::optional<std::chrono::milliseconds> serverWait) {
    if (!admit(req)) return;
    encode(pending_);
    queued(std::move(req), expected, serverWait);
  }

  static void cancelLater(const boost::asio::any_io_executor& executor, std::weak_ptr<Request> weak);
  // Whether a request may be queued (the connection is open and the caller still waits); arms the
  // caller's deadline when so.
  bool admit(const std::shared_ptr<Request>& req);
  // The request's bytes are in pending_: it joins the reply queue, and the connection is dialled or flushed.
  void queued(std::shared_ptr<Request> req, std::size_t expected, std::optional<std::chrono::milliseconds> serverWait);
  void requestFlush();
  void watch(Clock::time_point at);
  void checkHealth();
  void sendPing(Clock::time_point now);
  static boost::asio::awaitable<void> start(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> connect();
  void becomeReady();
  void flush();
  void read();
  void onRead(boost::system::error_code ec, std::size_t n);
  bool deliver(Reply reply);
  // WAIT goes out after the durable writes queued since the last one.
  void sendWait();
  void onWaitReply(std::uint64_t number, platform::Result<Replies> result, bool now);
  // Closes a retired connection that waits for nothing more; true when it did.
  bool closeIfRetiredAndIdle();
  void abort(platform::Error err, bool closing);

  friend struct WaitMark;
  // A durable write whose replies are in, waiting for the WAIT that covers it.
  struct Parked {
    std::shared_ptr<Request> Caller;
    Replies Answer;
  };

  const bool serial_;                       // executor_ is a one-thread io_context's, not a strand
  boost::asio::any_io_executor executor_;  // the connection's serial executor: a strand, or a one-thread io_context's
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  Options options_;
  State state_ = State::kIdle;
  std::atomic<bool> broken_{false};
  std::optional<platform::Error> closedError_;
  std::string pending_;   // encoded commands not yet written
  std::string inflight_;  // the bytes of the write in progress
  bool writing_ = false;
  bool delivering_ = false;   // replies of one read are being handed out
  bool flushPosted_ = false;  // a flush is due once the handlers ready now have run
  ReplyParser parser_;
  std::unique_ptr<char[]> readBuf_;  // what one read takes in
  std::size_t readBufSize_;
  ReplyQueue<Request> queue_;
  ReplyQueue<Request> handshakeQueue_;
  bool handshake_ = false;  // AUTH and SELECT are in flight; their replies come first
  // Health: one watchdog per connection, due at the earliest moment something may be due (the oldest
  // reply's deadline, or the idle PING), rather than a timer per command.
  platform::Watchdog health_;
  Clock::time_point healthAt_ = kNoDeadline;  // when the next check is due
  Clock::time_point lastSent_{};  // when the last command was queued
  const std::chrono::milliseconds pingAfterIdle_;  // zero: never pings
  WaitBatch waits_;
  std::deque<Parked> parked_;  // in the order of their WAIT numbers
  bool retired_ = false;
};

}  // namespace orvanta::redis::detail
