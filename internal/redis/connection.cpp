#include "internal/redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/redis/errors.h"

namespace orvanta::redis::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Error;
using platform::Result;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

Error Unavailable(std::string message) { return Error::WithCause(std::move(message), Error(kUnavailable)); }
Error ServerError(std::string message) { return Error::WithCause(std::move(message), Error(kServerError)); }
Error ClosedError() { return Unavailable("redis: client is closed"); }
Error NotSent(std::string message) {
  return Error::WithCause(std::move(message), Error::OfKind(kNotSent, Error(kUnavailable)));
}

void Complete(Request& req, Result<Replies> result, bool now) {
  if (req.Done) return;
  req.Done = true;
  req.OnCancel = {};
  if (req.DeadlineTimer) req.DeadlineTimer->cancel();
  req.Finish(std::move(result), now);
}

Connection::Connection(asio::any_io_executor ex, const Options& options, bool serial, std::size_t readBufferSize,
                       bool pings)
    : serial_(serial),
      executor_(serial ? ex : asio::any_io_executor(asio::make_strand(ex))),
      socket_(executor_),
      resolver_(executor_),
      options_(options),
      readBuf_(std::make_unique<char[]>(readBufferSize)),
      readBufSize_(readBufferSize),
      health_(executor_),
      pingAfterIdle_(pings ? options.PingAfterIdle : std::chrono::milliseconds::zero()) {}

void Connection::Close() {
  asio::post(executor_, [self = shared_from_this()] { self->abort(ClosedError(), true); });
}

void Connection::cancelLater(const asio::any_io_executor& executor, std::weak_ptr<Request> weak) {
  asio::post(executor, [weak = std::move(weak)] {
    if (auto r = weak.lock()) Complete(*r, platform::Fail(Error(platform::kCanceled)));
  });
}

bool Connection::admit(const std::shared_ptr<Request>& req) {
  if (state_ == State::kClosed) {
    Complete(*req, platform::Fail(closedError_.value_or(ClosedError())));
    return false;
  }
  if (req->Done) return false;  // answered already (its context ended on the way here)
  if (req->Deadline) {
    req->DeadlineTimer.emplace(executor_, *req->Deadline);
    req->DeadlineTimer->async_wait([weak = std::weak_ptr<Request>(req)](boost::system::error_code ec) {
      if (ec) return;
      if (auto r = weak.lock()) Complete(*r, platform::Fail(Error(platform::kDeadlineExceeded)));
    });
  }
  return true;
}

void Connection::queued(std::shared_ptr<Request> req, std::size_t expected,
                        std::optional<std::chrono::milliseconds> serverWait) {
  // The reply deadline counts from here: a dial or a handshake that hangs is caught as well.
  const Clock::time_point now = Clock::now();
  Clock::time_point due = kNoDeadline;
  if (options_.ReplyTimeout > std::chrono::milliseconds::zero() && serverWait) {
    due = now + options_.ReplyTimeout + *serverWait;
  }
  if (req->Durable) req->CoveredBy = waits_.Cover();
  queue_.Push(std::move(req), expected, due);
  lastSent_ = now;
  watch(due);
  if (state_ == State::kIdle) {
    state_ = State::kConnecting;
    asio::co_spawn(executor_, start(shared_from_this()), asio::detached);
  } else if (state_ == State::kReady) {
    requestFlush();
  }
}

// When to write what is pending. A command on an idle connection goes out at once: no added
// latency. While replies are being handed out, the callers they resume queue their next commands,
// which go out together once the batch is delivered. While other commands are in flight (a busy
// connection), the write waits for the handlers already due on this thread to run, so commands
// from many callers share one write (one system call) instead of one each.
void Connection::requestFlush() {
  if (writing_ || delivering_ || flushPosted_) return;
  if (queue_.Size() <= 1) {
    flush();
    return;
  }
  flushPosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// Brings the health check forward to `at` unless it is due earlier already; every check works out
// the next one from the connection's state, so a later moment is never missed.
void Connection::watch(Clock::time_point at) {
  if (at == kNoDeadline || state_ == State::kClosed) return;
  if (healthAt_ <= at) return;
  healthAt_ = at;
  if (!health_.Stopped()) {
    health_.Moved(at);
    return;
  }
  // The first moment to watch. The watchdog does not keep the connection alive.
  health_.Start(
      weak_from_this(), [this] { return healthAt_; },
      [this] {
        checkHealth();
        return state_ != State::kClosed;
      });
}

void Connection::checkHealth() {
  healthAt_ = kNoDeadline;
  if (state_ == State::kClosed) return;
  const Clock::time_point now = Clock::now();
  const HealthVerdict verdict = CheckHealth(now, queue_.OldestDue(), lastSent_, pingAfterIdle_);
  switch (verdict.Action) {
    case HealthVerdict::Action::kDrop:
      // The peer is gone without a FIN, or hung: nothing this connection waits for is coming.
      abort(Unavailable("redis: reply overdue, connection dropped"), false);
      return;
    case HealthVerdict::Action::kPing:
      sendPing(now);
      break;
    case HealthVerdict::Action::kNone:
      break;
  }
  if (verdict.Next) watch(*verdict.Next);
}

// A PING of the connection's own: nobody waits for its reply, but its deadline watches the peer.
void Connection::sendPing(Clock::time_point now) {
  if (state_ != State::kReady) return;
  static const Command kPing{"PING"};
  AppendEncoded(pending_, kPing);
  Clock::time_point due = kNoDeadline;
  if (options_.ReplyTimeout > std::chrono::milliseconds::zero()) due = now + options_.ReplyTimeout;
  queue_.Push(nullptr, 1, due);
  lastSent_ = now;
  watch(due);
  requestFlush();
}

asio::awaitable<void> Connection::start(std::shared_ptr<Connection> self) { co_await self->connect(); }

asio::awaitable<void> Connection::connect() {
  auto [rec, endpoints] = co_await resolver_.async_resolve(options_.Host, std::to_string(options_.Port), kAwait);
  if (rec) {
    abort(NotSent("dial tcp " + options_.Host + ":" + std::to_string(options_.Port) + ": " + rec.message()),
          false);
    co_return;
  }
  auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kAwait);
  if (cec) {
    abort(NotSent("dial tcp " + options_.Host + ":" + std::to_string(options_.Port) + ": " + cec.message()),
          false);
    co_return;
  }
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);  // Flush writes at once and never blocks
  read();

  // AUTH and SELECT go first, alone: no caller's command may run before the right database is chosen.
  std::vector<Command> hello;
  if (!options_.Password.empty()) {
    hello.push_back(options_.Username.empty() ? Command{"AUTH", options_.Password}
                                              : Command{"AUTH", options_.Username, options_.Password});
  }
  if (options_.DB != 0) hello.push_back({"SELECT", std::to_string(options_.DB)});
  if (!hello.empty()) {
    std::string bytes;
    for (const auto& c : hello) AppendEncoded(bytes, c);
    handshake_ = true;
    handshakeQueue_.Push(nullptr, hello.size());
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
    if (wec) {
      abort(Unavailable(wec.message()), false);
      co_return;
    }
    co_return;  // the read loop finishes the handshake when its replies arrive
  }
  becomeReady();
}

void Connection::becomeReady() {
  if (state_ != State::kConnecting) return;
  state_ = State::kReady;
  flush();
}

// Everything queued while a write is in flight goes out in the next single write. The bytes are
// first written right here (the socket is non-blocking and its send buffer nearly always has room),
// which spares a queued completion and a trip through the event loop per command; only what does
// not fit waits for an asynchronous write.
void Connection::flush() {
  if (writing_ || state_ != State::kReady) return;
  if (waits_.Due()) sendWait();
  if (pending_.empty()) return;
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(pending_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
    ec.clear();
  }
  if (ec) {
    abort(Unavailable(ec.message()), false);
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
                        self->abort(Unavailable(ec.message()), false);
                        return;
                      }
                      self->flush();
                    });
}

// The read loop: a plain completion handler rather than a coroutine, as it runs once per reply
// batch on every connection and needs no frame of its own.
void Connection::read() {
  socket_.async_read_some(asio::buffer(readBuf_.get(), readBufSize_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->onRead(ec, n);
                          });
}

void Connection::onRead(boost::system::error_code ec, std::size_t n) {
  if (ec) {
    abort(Unavailable(ec == asio::error::eof ? std::string("EOF") : ec.message()), false);
    return;
  }
  parser_.Feed(readBuf_.get(), n);
  delivering_ = true;
  for (;;) {
    auto next = parser_.Next();
    if (!next) {
      delivering_ = false;
      abort(next.error(), false);
      return;
    }
    if (!next->has_value()) break;
    if (!deliver(std::move(**next))) {
      delivering_ = false;
      return;
    }
  }
  delivering_ = false;
  flush();
  if (state_ != State::kClosed) read();
}

// Routes one reply; false when the connection failed because of it.
bool Connection::deliver(Reply reply) {
  if (handshake_) {
    auto done = handshakeQueue_.Route(std::move(reply));
    if (!done) return true;
    handshake_ = false;
    for (const auto& r : done->Replies) {
      if (r.IsError()) {
        // AUTH or SELECT refused: the server answered, and no retry will change its answer.
        abort(ServerError(r.Str), false);
        return false;
      }
    }
    becomeReady();
    return true;
  }
  bool unexpected = false;
  auto done = queue_.Route(std::move(reply), &unexpected);
  if (unexpected) {
    abort(Unavailable("redis: reply without a request"), false);
    return false;
  }
  if (!done || !done->Request) return true;  // more replies to come, or the connection's own PING
  if (done->Request->Durable && !done->Request->Done && !done->Replies.back().IsError()) {
    // Written on the primary; the answer waits for the WAIT that covers it. (An error reply wrote
    // nothing worth waiting for.)
    parked_.push_back(Parked{std::move(done->Request), std::move(done->Replies)});
    return true;
  }
  // The reply's caller may resume right here: this is the read loop, on the connection's thread.
  Complete(*done->Request, std::move(done->Replies), true);
  return !closeIfRetiredAndIdle();
}

// The WAIT's own request: its reply releases the durable writes it covers.
struct WaitMark final : Request {
  WaitMark(std::weak_ptr<Connection> c, std::uint64_t n) : Conn(std::move(c)), Number(n) {}
  void Finish(Result<Replies> result, bool now) override {
    if (auto conn = Conn.lock()) conn->onWaitReply(Number, std::move(result), now);
  }
  std::weak_ptr<Connection> Conn;
  std::uint64_t Number;
};

void Connection::sendWait() {
  const std::uint64_t number = waits_.Send();
  detail::AppendEncoded(pending_, Command{"WAIT", std::to_string(options_.WaitReplicas),
                                          std::to_string(options_.WaitTimeout.count())});
  const Clock::time_point now = Clock::now();
  Clock::time_point due = kNoDeadline;
  // The server holds the reply back for up to the WAIT's own time-out.
  if (options_.ReplyTimeout > std::chrono::milliseconds::zero()) due = now + options_.ReplyTimeout + options_.WaitTimeout;
  queue_.Push(std::make_shared<WaitMark>(weak_from_this(), number), 1, due);
  lastSent_ = now;
  watch(due);
}

void Connection::onWaitReply(std::uint64_t number, Result<Replies> result, bool now) {
  waits_.Answered();
  platform::Status confirmed =
      result ? ReplicasConfirmed(result->front(), options_.WaitReplicas) : platform::Fail(result.error());
  while (!parked_.empty() && parked_.front().Caller->CoveredBy <= number) {
    Parked p = std::move(parked_.front());
    parked_.pop_front();
    if (confirmed) {
      Complete(*p.Caller, std::move(p.Answer), now);
    } else {
      Complete(*p.Caller, platform::Fail(confirmed.error()), now);
    }
  }
  // Durable writes queued while this WAIT was out get the next one (sent by the flush that follows
  // this read, or by the abort that is failing them anyway).
}

void Connection::Retire() {
  broken_.store(true, std::memory_order_release);
  asio::post(executor_, [self = shared_from_this()] {
    self->retired_ = true;
    self->closeIfRetiredAndIdle();
  });
}

bool Connection::closeIfRetiredAndIdle() {
  if (!retired_ || state_ == State::kClosed || !queue_.Empty() || !parked_.empty()) return false;
  abort(ClosedError(), true);
  return true;
}

// Fails every waiting request and closes the socket; the pool replaces a broken connection.
void Connection::abort(Error err, bool closing) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  broken_.store(true, std::memory_order_release);
  closedError_ = closing ? ClosedError() : err;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  resolver_.cancel();
  health_.Stop();
  pending_.clear();
  for (auto& e : queue_.Drain()) {
    if (e.Request) Complete(*e.Request, platform::Fail(err));
  }
  for (auto& p : std::exchange(parked_, {})) Complete(*p.Caller, platform::Fail(err));
  handshakeQueue_.Drain();
  handshake_ = false;
}

}  // namespace orvanta::redis::detail
