#include "internal/redis/conn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/steady_timer.hpp>

#include "internal/platform/context.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/watchdog.h"
#include "internal/redis/errors.h"
#include "internal/redis/pool_protocol.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
/// Dedicated connections kept idle for blocking commands; more are opened on demand and closed on return.
constexpr std::size_t kMaxIdleBlocking = 4096;
// Read buffers: a shared connection takes in the replies of many pipelined callers at once; a blocking
// one waits for one small stream reply, and there may be one per connected agent, so it reads in small
// pieces (the parser takes replies in any pieces).
constexpr std::size_t kSharedReadBuffer = 16384;
constexpr std::size_t kBlockingReadBuffer = 1024;

using Replies = std::vector<Reply>;
using Clock = detail::Clock;

// The kinds say whose failure it is; the messages stay the server's or the socket's own text.
Error Unavailable(std::string message) { return Error::WithCause(std::move(message), Error(kUnavailable)); }
Error ServerError(std::string message) { return Error::WithCause(std::move(message), Error(kServerError)); }
Error ClosedError() { return Unavailable("redis: client is closed"); }

// One caller's wait for its replies. Touched only on its connection's executor.
struct Request {
  virtual ~Request() = default;
  // Hands the result to the caller's handler. `now`: the handler may run right here, on this thread
  // (the caller runs on the connection's own one-thread executor and nothing on the stack forbids it).
  virtual void Finish(Result<Replies> result, bool now) = 0;

  bool done = false;
  // The caller's context: its cancellation and its deadline answer the caller early; the reply
  // still arrives later and is dropped.
  platform::Context::Registration on_cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<asio::steady_timer> deadline_timer;
};

// The request holding the caller's completion handler itself: one allocation per command.
template <class Handler>
struct RequestFor final : Request {
  RequestFor(Handler h, bool same_thread, const asio::any_io_executor& conn_executor)
      : handler(std::move(h)), direct(same_thread) {
    if (!direct) fallback = conn_executor;
  }

  void Finish(Result<Replies> result, bool now) override {
    if (direct && now) {
      std::move(handler)(std::move(result));
      return;
    }
    // The caller resumes on its own executor. Posted when the connection shares the caller's one
    // thread (it is then inside its own initiation, or failing a whole queue); otherwise dispatch
    // runs it here when that executor allows (an idle strand), which saves a thread hop per reply.
    auto ex = asio::get_associated_executor(handler, fallback);
    auto fn = [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); };
    if (direct) {
      asio::post(ex, std::move(fn));
    } else {
      asio::dispatch(ex, std::move(fn));
    }
  }

  Handler handler;
  const bool direct;  // the caller runs on the connection's executor, which one thread runs
  asio::any_io_executor fallback;  // where a handler with no executor of its own runs: the connection's
};

// `now`: see Request::Finish.
void Complete(Request& req, Result<Replies> result, bool now = false) {
  if (req.done) return;
  req.done = true;
  req.on_cancel = {};
  if (req.deadline_timer) req.deadline_timer->cancel();
  req.Finish(std::move(result), now);
}

}  // namespace

// One TCP connection carrying pipelined commands. Everything it owns is touched on its serial executor only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `serial`: the executor is run by one thread, so it already runs one handler at a time and the
  // connection needs no strand of its own.
  // `pings`: a shared connection, which sends PING when idle; a blocking one waits in the pool unwatched.
  Connection(asio::any_io_executor ex, const Options& options, bool serial, std::size_t readBufferSize, bool pings)
      : serial_(serial),
        executor_(serial ? ex : asio::any_io_executor(asio::make_strand(ex))),
        socket_(executor_),
        resolver_(executor_),
        options_(options),
        read_buf_(std::make_unique<char[]>(readBufferSize)),
        read_buf_size_(readBufferSize),
        health_(executor_),
        ping_after_idle_(pings ? options.PingAfterIdle : std::chrono::milliseconds::zero()) {}

  /// Queues commands on `conn` whose replies go to `handler` (one reply per command, in order).
  /// `encode(out)` appends the commands' bytes to `out`; it and `ctx` are used during the call only.
  /// `server_wait`: how long the server may hold the reply back on purpose (a blocking read), on top of
  /// the reply time-out; nullopt: without limit.
  ///
  /// The operation takes `conn` over and lets go of it once the commands are queued: a waiting caller
  /// does not keep its connection alive. The connection owns the caller's handler (and so a suspended
  /// coroutine's frame) until the reply; were the frame to own the connection as well, a command still
  /// out when the io_context goes away would leave the two holding each other for good.
  template <class Encode, class Token>
  static auto Submit(std::shared_ptr<Connection> conn, const Encode& encode, std::size_t expected,
                     std::optional<std::chrono::milliseconds> server_wait, const platform::Context& ctx,
                     Token&& token) {
    return asio::async_initiate<Token, void(Result<Replies>)>(
        [&encode, expected, server_wait, &ctx](auto handler, std::shared_ptr<Connection> self) mutable {
          self->initiate(std::move(handler), encode, expected, server_wait, ctx);
        },
        token, std::move(conn));
  }

  /// Closes the socket; waiting requests fail. Safe from any thread.
  void Close() {
    asio::post(executor_, [self = shared_from_this()] { self->Abort(ClosedError(), true); });
  }

  /// True once the connection has failed and must not be handed out again.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

  std::size_t lane = 0;  // the pool's lane a blocking connection returns to; set once, before use

 private:
  enum class State { kIdle, kConnecting, kReady, kClosed };

  // Submit's initiation; the caller holds a reference to the connection throughout.
  template <class Handler, class Encode>
  void initiate(Handler handler, const Encode& encode, std::size_t expected,
                std::optional<std::chrono::milliseconds> server_wait, const platform::Context& ctx) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // A caller on this connection's own one-thread executor is running on that thread now: its
    // command is queued and written right here, and its reply resumes it without a hop.
    const bool direct = serial_ && asio::get_associated_executor(handler, executor_) == executor_;
    // From the thread's cache of recently freed blocks, as Asio allocates its own operations.
    auto req = std::allocate_shared<RequestFor<Handler>>(asio::recycling_allocator<RequestFor<Handler>>(),
                                                         std::move(handler), direct, executor_);
    if (slot.is_connected()) {
      // The caller gave up (its context ended): answer it now, keep its place in line.
      std::weak_ptr<Request> weak = req;
      slot.assign([weak, executor = executor_](asio::cancellation_type) {
        asio::post(executor, [weak] {
          if (auto r = weak.lock()) Complete(*r, platform::Fail(Error(platform::kCanceled)));
        });
      });
    }
    if (ctx.CanEnd()) {
      std::weak_ptr<Request> weak = req;
      req->on_cancel = ctx.OnCancel([weak, executor = executor_] {
        asio::post(executor, [weak] {
          if (auto r = weak.lock()) Complete(*r, platform::Fail(Error(platform::kCanceled)));
        });
      });
      req->deadline = ctx.Deadline();
    }
    if (direct) {
      Enqueue(std::move(req), encode, expected, server_wait);
      return;
    }
    std::string bytes;
    encode(bytes);
    // dispatch, not post: from the executor's own thread (strand idle), the bytes go out on this thread.
    asio::dispatch(executor_, [self = shared_from_this(), req = std::move(req), bytes = std::move(bytes),
                               expected, server_wait]() mutable {
      self->Enqueue(std::move(req), [&bytes](std::string& out) { out.append(bytes); }, expected, server_wait);
    });
  }

  template <class Encode>
  void Enqueue(std::shared_ptr<Request> req, const Encode& encode, std::size_t expected,
               std::optional<std::chrono::milliseconds> server_wait) {
    if (state_ == State::kClosed) {
      Complete(*req, platform::Fail(closed_error_.value_or(ClosedError())));
      return;
    }
    if (req->done) return;  // answered already (its context ended on the way here)
    if (req->deadline) {
      req->deadline_timer.emplace(executor_, *req->deadline);
      std::weak_ptr<Request> weak = req;
      req->deadline_timer->async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto r = weak.lock()) Complete(*r, platform::Fail(Error(platform::kDeadlineExceeded)));
      });
    }
    encode(pending_);
    // The reply deadline counts from here: a dial or a handshake that hangs is caught as well.
    const Clock::time_point now = Clock::now();
    Clock::time_point due = detail::kNoDeadline;
    if (options_.ReplyTimeout > std::chrono::milliseconds::zero() && server_wait) {
      due = now + options_.ReplyTimeout + *server_wait;
    }
    queue_.Push(std::move(req), expected, due);
    last_sent_ = now;
    Watch(due);
    if (state_ == State::kIdle) {
      state_ = State::kConnecting;
      asio::co_spawn(executor_, Start(shared_from_this()), asio::detached);
    } else if (state_ == State::kReady) {
      RequestFlush();
    }
  }

  // When to write what is pending. A command on an idle connection goes out at once: no added
  // latency. While replies are being handed out, the callers they resume queue their next commands,
  // which go out together once the batch is delivered. While other commands are in flight (a busy
  // connection), the write waits for the handlers already due on this thread to run, so commands
  // from many callers share one write (one system call) instead of one each.
  void RequestFlush() {
    if (writing_ || delivering_ || flush_posted_) return;
    if (queue_.Size() <= 1) {
      Flush();
      return;
    }
    flush_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->Flush();
    });
  }

  // Brings the health check forward to `at` unless it is due earlier already; every check works out
  // the next one from the connection's state, so a later moment is never missed.
  void Watch(Clock::time_point at) {
    if (at == detail::kNoDeadline || state_ == State::kClosed) return;
    if (health_at_ <= at) return;
    health_at_ = at;
    if (!health_.Stopped()) {
      health_.Moved(at);
      return;
    }
    // The first moment to watch. The watchdog does not keep the connection alive.
    health_.Start(
        weak_from_this(), [this] { return health_at_; },
        [this] {
          CheckHealth();
          return state_ != State::kClosed;
        });
  }

  void CheckHealth() {
    health_at_ = detail::kNoDeadline;
    if (state_ == State::kClosed) return;
    const Clock::time_point now = Clock::now();
    const detail::HealthVerdict verdict = detail::CheckHealth(now, queue_.OldestDue(), last_sent_, ping_after_idle_);
    switch (verdict.Action) {
      case detail::HealthVerdict::Action::kDrop:
        // The peer is gone without a FIN, or hung: nothing this connection waits for is coming.
        Abort(Unavailable("redis: reply overdue, connection dropped"), false);
        return;
      case detail::HealthVerdict::Action::kPing:
        SendPing(now);
        break;
      case detail::HealthVerdict::Action::kNone:
        break;
    }
    if (verdict.Next) Watch(*verdict.Next);
  }

  // A PING of the connection's own: nobody waits for its reply, but its deadline watches the peer.
  void SendPing(Clock::time_point now) {
    if (state_ != State::kReady) return;
    static const Command kPing{"PING"};
    detail::AppendEncoded(pending_, kPing);
    Clock::time_point due = detail::kNoDeadline;
    if (options_.ReplyTimeout > std::chrono::milliseconds::zero()) due = now + options_.ReplyTimeout;
    queue_.Push(nullptr, 1, due);
    last_sent_ = now;
    Watch(due);
    RequestFlush();
  }

  static asio::awaitable<void> Start(std::shared_ptr<Connection> self) { co_await self->Connect(); }

  asio::awaitable<void> Connect() {
    auto [rec, endpoints] = co_await resolver_.async_resolve(options_.Host, std::to_string(options_.Port), kAwait);
    if (rec) {
      Abort(Unavailable("dial tcp " + options_.Host + ":" + std::to_string(options_.Port) + ": " + rec.message()),
            false);
      co_return;
    }
    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kAwait);
    if (cec) {
      Abort(Unavailable("dial tcp " + options_.Host + ":" + std::to_string(options_.Port) + ": " + cec.message()),
            false);
      co_return;
    }
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // Flush writes at once and never blocks
    Read();

    // AUTH and SELECT go first, alone: no caller's command may run before the right database is chosen.
    std::vector<Command> hello;
    if (!options_.Password.empty()) {
      hello.push_back(options_.Username.empty() ? Command{"AUTH", options_.Password}
                                                : Command{"AUTH", options_.Username, options_.Password});
    }
    if (options_.DB != 0) hello.push_back({"SELECT", std::to_string(options_.DB)});
    if (!hello.empty()) {
      std::string bytes;
      for (const auto& c : hello) detail::AppendEncoded(bytes, c);
      handshake_ = true;
      handshake_queue_.Push(nullptr, hello.size());
      auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
      if (wec) {
        Abort(Unavailable(wec.message()), false);
        co_return;
      }
      co_return;  // the read loop finishes the handshake when its replies arrive
    }
    BecomeReady();
  }

  void BecomeReady() {
    if (state_ != State::kConnecting) return;
    state_ = State::kReady;
    Flush();
  }

  // Everything queued while a write is in flight goes out in the next single write. The bytes are
  // first written right here (the socket is non-blocking and its send buffer nearly always has room),
  // which spares a queued completion and a trip through the event loop per command; only what does
  // not fit waits for an asynchronous write.
  void Flush() {
    if (writing_ || pending_.empty() || state_ != State::kReady) return;
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(pending_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
      ec.clear();
    }
    if (ec) {
      Abort(Unavailable(ec.message()), false);
      return;
    }
    if (n == pending_.size()) {
      pending_.clear();
      return;
    }
    writing_ = true;
    inflight_.clear();
    inflight_.swap(pending_);
    inflight_.erase(0, n);
    asio::async_write(socket_, asio::buffer(inflight_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->Abort(Unavailable(ec.message()), false);
                          return;
                        }
                        self->Flush();
                      });
  }

  // The read loop: a plain completion handler rather than a coroutine, as it runs once per reply
  // batch on every connection and needs no frame of its own.
  void Read() {
    socket_.async_read_some(asio::buffer(read_buf_.get(), read_buf_size_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      Abort(Unavailable(ec == asio::error::eof ? std::string("EOF") : ec.message()), false);
      return;
    }
    parser_.Feed(read_buf_.get(), n);
    delivering_ = true;
    for (;;) {
      auto next = parser_.Next();
      if (!next) {
        delivering_ = false;
        Abort(next.error(), false);
        return;
      }
      if (!next->has_value()) break;
      if (!Deliver(std::move(**next))) {
        delivering_ = false;
        return;
      }
    }
    delivering_ = false;
    Flush();
    if (state_ != State::kClosed) Read();
  }

  // Routes one reply; false when the connection failed because of it.
  bool Deliver(Reply reply) {
    if (handshake_) {
      auto done = handshake_queue_.Route(std::move(reply));
      if (!done) return true;
      handshake_ = false;
      for (const auto& r : done->Replies) {
        if (r.IsError()) {
          // AUTH or SELECT refused: the server answered, and no retry will change its answer.
          Abort(ServerError(r.Str), false);
          return false;
        }
      }
      BecomeReady();
      return true;
    }
    bool unexpected = false;
    auto done = queue_.Route(std::move(reply), &unexpected);
    if (unexpected) {
      Abort(Unavailable("redis: reply without a request"), false);
      return false;
    }
    // The reply's caller may resume right here: this is the read loop, on the connection's thread.
    // A request of none is the connection's own PING.
    if (done && done->Request) Complete(*done->Request, std::move(done->Replies), true);
    return true;
  }

  // Fails every waiting request and closes the socket; the pool replaces a broken connection.
  void Abort(Error err, bool closing) {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    broken_.store(true, std::memory_order_release);
    closed_error_ = closing ? ClosedError() : err;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    resolver_.cancel();
    health_.Stop();
    pending_.clear();
    for (auto& e : queue_.Drain()) {
      if (e.Request) Complete(*e.Request, platform::Fail(err));
    }
    handshake_queue_.Drain();
    handshake_ = false;
  }

  const bool serial_;                // executor_ is a one-thread io_context's, not a strand
  asio::any_io_executor executor_;  // the connection's serial executor: a strand, or a one-thread io_context's
  tcp::socket socket_;
  tcp::resolver resolver_;
  Options options_;
  State state_ = State::kIdle;
  std::atomic<bool> broken_{false};
  std::optional<Error> closed_error_;
  std::string pending_;   // encoded commands not yet written
  std::string inflight_;  // the bytes of the write in progress
  bool writing_ = false;
  bool delivering_ = false;   // replies of one read are being handed out
  bool flush_posted_ = false;  // a Flush is due once the handlers ready now have run
  detail::ReplyParser parser_;
  std::unique_ptr<char[]> read_buf_;  // what one read takes in
  std::size_t read_buf_size_;
  detail::ReplyQueue<Request> queue_;
  detail::ReplyQueue<Request> handshake_queue_;
  bool handshake_ = false;  // AUTH and SELECT are in flight; their replies come first
  // Health: one watchdog per connection, due at the earliest moment something may be due (the oldest
  // reply's deadline, or the idle PING), rather than a timer per command.
  platform::Watchdog health_;
  Clock::time_point health_at_ = detail::kNoDeadline;  // when the next check is due
  Clock::time_point last_sent_{};  // when the last command was queued
  const std::chrono::milliseconds ping_after_idle_;  // zero: never pings
};

struct Pool::Impl {
  // The connections living on one io_context.
  struct Lane {
    asio::any_io_executor executor;
    const asio::execution_context* context = nullptr;
    std::vector<std::shared_ptr<Connection>> shared;
    std::vector<std::shared_ptr<Connection>> idle_blocking;
  };

  Options options;
  std::vector<Lane> lanes;
  std::mutex mu;
  bool closed = false;
  std::vector<std::weak_ptr<Connection>> lent;  // blocking connections out on loan, closed by Close
  std::atomic<std::uint64_t> next{0};

  bool serial = false;  // each lane's executor is run by one thread (an IoPool's)

  Impl(platform::ExecutorSet set, Options opts) : options(std::move(opts)), serial(set.OneThreadEach) {
    auto& executors = set.Executors;
    // A lone executor that several threads run gets a few connections, each on a strand of its own.
    const std::size_t per_lane = executors.size() == 1 && !serial ? kSharedConnections : 1;
    for (auto& ex : executors) {
      Lane lane;
      lane.context = &asio::query(ex, asio::execution::context);
      lane.executor = std::move(ex);
      lane.shared.resize(per_lane);
      lanes.push_back(std::move(lane));
    }
  }

  // The lane of the caller's io_context; callers from elsewhere are spread over all lanes.
  std::size_t LaneFor(const asio::any_io_executor& caller) {
    if (lanes.size() == 1) return 0;
    if (caller) {
      const asio::execution_context* ctx = &asio::query(caller, asio::execution::context);
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].context == ctx) return i;
      }
    }
    return next.fetch_add(1, std::memory_order_relaxed) % lanes.size();
  }

  // A live shared connection, replacing a broken one; null once the pool is closed.
  std::shared_ptr<Connection> Shared(const asio::any_io_executor& caller) {
    Lane& lane = lanes[LaneFor(caller)];
    std::size_t i = lane.shared.size() == 1 ? 0 : next.fetch_add(1, std::memory_order_relaxed) % lane.shared.size();
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    auto& c = lane.shared[i];
    if (!c || c->Broken()) c = std::make_shared<Connection>(lane.executor, options, serial, kSharedReadBuffer, true);
    return c;
  }

  std::shared_ptr<Connection> BorrowBlocking(const asio::any_io_executor& caller) {
    const std::size_t index = LaneFor(caller);
    Lane& lane = lanes[index];
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    while (!lane.idle_blocking.empty()) {
      auto c = std::move(lane.idle_blocking.back());
      lane.idle_blocking.pop_back();
      if (!c->Broken()) return c;
    }
    auto c = std::make_shared<Connection>(lane.executor, options, serial, kBlockingReadBuffer, false);
    c->lane = index;
    std::erase_if(lent, [](const auto& w) { return w.expired(); });
    lent.push_back(c);
    return c;
  }

  void ReturnBlocking(std::shared_ptr<Connection> c) {
    std::lock_guard lock(mu);
    Lane& lane = lanes[c->lane];
    if (closed || c->Broken() || lane.idle_blocking.size() >= kMaxIdleBlocking) {
      c->Close();
      return;
    }
    lane.idle_blocking.push_back(std::move(c));
  }
};

namespace {

// The context is watched by the request itself (a cancel registration and a deadline timer on the
// connection's executor), which is far cheaper per command than racing two coroutines. Not a
// coroutine: the caller awaits the operation directly, one frame fewer per command. `encode` appends
// the commands' bytes; it is called before the caller is suspended. The operation takes `conn` over
// (see Connection::Submit): the caller's frame holds no connection while it waits.
// `server_wait`: see Connection::Submit.
template <class Encode>
asio::awaitable<Result<Replies>> Send(const platform::Context& ctx, std::shared_ptr<Connection> conn,
                                      const Encode& encode, std::size_t expected,
                                      std::optional<std::chrono::milliseconds> server_wait =
                                          std::chrono::milliseconds::zero()) {
  return Connection::Submit(std::move(conn), encode, expected, server_wait, ctx, asio::use_awaitable);
}

}  // namespace

Pool::Pool(asio::any_io_executor executor, Options options)
    : Pool(platform::ExecutorSet{.Executors = {std::move(executor)}, .OneThreadEach = false}, std::move(options)) {}

Pool::Pool(platform::ExecutorSet executors, Options options)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(options))) {}

Pool::~Pool() { Close(); }

asio::awaitable<Result<Reply>> Pool::Do(const platform::Context& ctx, Command command) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  auto r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

asio::awaitable<Result<Reply>> Pool::DoScript(const platform::Context& ctx, std::string_view sha,
                                              std::string_view body, Command args) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  auto r = co_await Send(ctx, std::move(conn),
                         [&](std::string& out) { detail::AppendEncoded(out, {"EVALSHA", sha}, args); }, 1);
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError() && reply.Str.starts_with("NOSCRIPT")) {
    // Not loaded on this server (yet, or any more): EVAL runs it and keeps it for the next EVALSHA.
    conn = impl_->Shared(caller);
    if (!conn) co_return Fail(ClosedError());
    r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, {"EVAL", body}, args); },
                      1);
    if (!r) co_return Fail(r.error());
    reply = std::move(r->front());
  }
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> Pool::DoPipeline(const platform::Context& ctx,
                                                            std::vector<Command> commands) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (commands.empty()) co_return Replies{};
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->Shared(caller);
  if (!conn) co_return Fail(ClosedError());
  co_return co_await Send(
      ctx, std::move(conn),
      [&](std::string& out) {
        for (const auto& c : commands) detail::AppendEncoded(out, c);
      },
      commands.size());
}

asio::awaitable<Result<Reply>> Pool::DoBlocking(const platform::Context& ctx, Command command) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto caller = co_await asio::this_coro::executor;
  auto conn = impl_->BorrowBlocking(caller);
  if (!conn) co_return Fail(ClosedError());
  // Held weakly while the reply is awaited (see Send); a connection gone meanwhile has nothing to return.
  std::weak_ptr<Connection> borrowed = conn;
  auto r = co_await Send(ctx, std::move(conn), [&](std::string& out) { detail::AppendEncoded(out, command); }, 1,
                         detail::ServerWait(command));
  conn = borrowed.lock();
  if (!r && (r.error().Is(platform::kCanceled) || r.error().Is(platform::kDeadlineExceeded))) {
    // The reply may still come; nobody would read it in time, so the connection goes.
    if (conn) conn->Close();
    co_return Fail(r.error());
  }
  if (conn) impl_->ReturnBlocking(std::move(conn));
  if (!r) co_return Fail(r.error());
  Reply reply = std::move(r->front());
  if (reply.IsError()) co_return Fail(ServerError(std::move(reply.Str)));
  co_return reply;
}

void Pool::Close() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& lane : impl_->lanes) {
      for (auto& c : lane.shared) {
        if (c) all.push_back(std::move(c));
      }
      for (auto& c : lane.idle_blocking) all.push_back(std::move(c));
      lane.idle_blocking.clear();
    }
    for (auto& w : impl_->lent) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
    impl_->lent.clear();
  }
  for (auto& c : all) c->Close();
}

}  // namespace orvanta::redis
