#include "internal/ws/session.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/platform/http_stream.h"
#include "internal/platform/strings.h"
#include "internal/platform/watchdog.h"
#include "internal/types/types.h"
#include "internal/ws/hub.h"

namespace orvanta::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::Fail;
using platform::Status;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// For the two waits an idle session sits in (the next frame, the next queued message): awaited as a
// deferred operation, the wait keeps its state in the task's own frame, where use_awaitable adds a
// coroutine frame of its own for as long as the wait lasts.
constexpr auto kWait = asio::as_tuple(asio::deferred);
// Read and write buffers of the stream: small, since agents' messages are small and many agents
// stay connected and idle.
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kWriteBuffer = 1024;

using SendQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
// No permessage-deflate: its code and its per-connection state stay out.
using Stream = websocket::stream<tcp::socket, false>;

// host:port, an IPv4 peer of the dual-stack listener in its plain form, an IPv6 one in brackets.
std::string RemoteAddressOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

}  // namespace

std::string SessionID(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) {
  std::string id;
  id.reserve(restaurantID.size() + branchID.size() + printerID.size() + 2);
  id.append(restaurantID).push_back(':');
  id.append(branchID).push_back(':');
  id.append(printerID);
  return id;
}

// Everything below is touched on the connection's executor only, except `send`, which any thread
// may fill.
struct Session::Conn {
  Conn(tcp::socket socket, const SessionLimits& l)
      : limits(l),
        ws(std::move(socket)),
        send(ws.get_executor(), l.SendQueueCapacity),
        watchdog(ws.get_executor()),
        ticker(ws.get_executor()) {}

  SessionLimits limits;
  Stream ws;
  std::string remote;  // host:port of the agent
  SendQueue send;
  beast::flat_buffer buffer;
  // One watchdog for every deadline: the earliest of them.
  platform::Watchdog watchdog;
  Clock::time_point readDeadline = Clock::time_point::max();     // last pong + pong wait
  Clock::time_point writeDeadline = Clock::time_point::max();    // while a write is in flight
  Clock::time_point messageDeadline = Clock::time_point::max();  // while a message is half read
  // The ping ticker is a plain handler: when it fires while the write task waits for the queue, it
  // wakes the task with an operation_aborted entry handed straight to the waiting receive, and the
  // task sends the ping. (Cancelling the receive instead leaves the channel refusing every try_send
  // until the task waits again, so a message queued during the ping was refused as a full queue.)
  // Closing cancels the waiting receive: nothing is queued after it.
  asio::steady_timer ticker;
  bool waitingForQueue = false;
  bool pingDue = false;
  bool closed = false;

  void tick(std::shared_ptr<Session> self) {
    ticker.expires_at(ticker.expiry() + limits.PingPeriod);
    ticker.async_wait([this, self = std::move(self)](boost::system::error_code ec) mutable {
      if (ec || closed) return;
      pingDue = true;
      if (waitingForQueue) (void)send.try_send(asio::error::operation_aborted, std::string());
      tick(std::move(self));
    });
  }

  Clock::time_point nextDeadline() const { return std::min({readDeadline, writeDeadline, messageDeadline}); }

  void setDeadline(Clock::time_point& which, Clock::time_point when) {
    which = when;
    watchdog.Moved(when);
  }

  void watch(const std::shared_ptr<Session>& self) {
    watchdog.Start(self, [this] { return nextDeadline(); },
                   [this] {
                     close();
                     return false;
                   });
  }

  // Closing twice is harmless; both tasks do it on their way out.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
    watchdog.Stop();
    ticker.cancel();
    if (waitingForQueue) send.cancel();
  }
};

namespace {

// The close frame, with `code` and `reason` (no code when 0), within the write deadline. A frame of its
// own: the close reason's room is taken only on the way out, not by every idle write task.
asio::awaitable<void> SayGoodbye(Session::Conn& c, std::uint16_t code, const char* why) {
  c.setDeadline(c.writeDeadline, Clock::now() + c.limits.WriteWait);
  websocket::close_reason reason;
  if (code != 0) {
    reason.code = code;
    reason.reason = why;
  }
  (void)co_await c.ws.async_close(reason, kAwait);
}

}  // namespace

asio::awaitable<std::shared_ptr<Session>> Session::Upgrade(platform::http::Request& request,
                                                           const SessionLimits& limits, std::string restaurantID,
                                                           std::string branchID, std::string printerID) {
  if (request.Handover == nullptr) co_return nullptr;
  auto taken = request.Handover->Take();
  if (!taken) co_return nullptr;
  auto conn = std::make_unique<Conn>(taken->Stream.release_socket(), limits);
  Conn& c = *conn;
  c.remote = RemoteAddressOf(c.ws.next_layer());
  auto session = std::make_shared<Session>(std::move(conn), std::move(restaurantID), std::move(branchID),
                                           std::move(printerID));
  c.ws.read_message_max(limits.ReadLimit);
  c.ws.write_buffer_bytes(kWriteBuffer);
  c.ws.auto_fragment(false);
  // The read deadline moves with pongs only; data frames do not count as a sign of life.
  c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) c.readDeadline = Clock::now() + c.limits.PongWait;
  });
  c.setDeadline(c.writeDeadline, Clock::now() + limits.WriteWait);
  c.watch(session);
  auto [ec] = co_await c.ws.async_accept(taken->Request, kAwait);
  if (ec) {
    c.close();
    co_return nullptr;
  }
  c.writeDeadline = Clock::time_point::max();
  c.setDeadline(c.readDeadline, Clock::now() + limits.PongWait);
  co_return session;
}

Session::Session(std::unique_ptr<Conn> conn, std::string restaurantID, std::string branchID, std::string printerID)
    : ID(SessionID(restaurantID, branchID, printerID)),
      RestaurantID(platform::TrimSpace(restaurantID)),
      BranchID(platform::TrimSpace(branchID)),
      PrinterID(platform::TrimSpace(printerID)),
      conn_(std::move(conn)) {}

Session::~Session() = default;

Status Session::SendText(std::string message) {
  if (!conn_->send.is_open()) return Fail("session closed");
  if (!conn_->send.try_send(boost::system::error_code{}, std::move(message))) {
    if (!conn_->send.is_open()) return Fail("session closed");
    return Fail(platform::Error(kSendBufferFull));
  }
  return {};
}

asio::any_io_executor Session::Executor() const { return conn_->ws.get_executor(); }

const std::string& Session::RemoteAddress() const { return conn_->remote; }

void Session::closeQueue(std::uint16_t closeCode, const char* reason) {
  closeCode_.store(closeCode);
  closeReason_.store(reason);
  conn_->send.close();
}

void Session::Start(Hub& hub) {
  auto ex = conn_->ws.get_executor();
  // From here on a pong is also a sign of life for the printer's presence. The stream, and so this
  // callback, lives inside the session, so the session outlives every call.
  Conn& c = *conn_;
  c.ws.control_callback([this, &c, &hub](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    c.readDeadline = Clock::now() + c.limits.PongWait;
    hub.pong(*this);
  });
  asio::co_spawn(ex, writePump(hub), asio::detached);
  asio::co_spawn(ex, readPump(hub), asio::detached);
}

asio::awaitable<void> Session::readPump(Hub& hub) {
  auto self = shared_from_this();
  Conn& c = *conn_;
  for (;;) {
    // One whole message, text or binary, a piece at a time so that the message deadline can start
    // at its first fragment.
    boost::system::error_code ec;
    for (bool started = false;;) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await c.ws.async_read_some(c.buffer, kReadChunk, kWait);
      if (ec || c.ws.is_message_done()) break;
      if (!started) {
        started = true;
        c.setDeadline(c.messageDeadline, Clock::now() + c.limits.MessageWait);
      }
    }
    c.messageDeadline = Clock::time_point::max();
    if (ec) break;
    std::string text = beast::buffers_to_string(c.buffer.data());
    // An idle session keeps no message buffer.
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    handleMessage(hub, text);
  }
  hub.ended(self);
  c.close();
  done_.Cancel();
}

void Session::handleMessage(Hub& hub, std::string_view text) {
  // Whatever is not an acknowledgement or a printer report of the expected shape is dropped without
  // an answer.
  auto envelope = platform::DecodeJSON<types::AgentEnvelope>(text);
  if (!envelope) return;
  if (envelope->Type == "printer.status") {
    if (!envelope->Data || !envelope->Data->is_object()) return;
    const auto& data = envelope->Data->as_object();
    auto field = [&data](std::string_view key) -> std::string {
      auto it = data.find(key);
      return it != data.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
    };
    hub.printerStatus(*this, field("condition"), field("detail"));
    return;
  }
  if (envelope->Type != "job.ack") return;
  types::AgentAck ack;
  if (envelope->Data && !platform::DecodeValue(*envelope->Data, ack)) return;
  hub.deliverAck(shared_from_this(), std::move(ack));
}

asio::awaitable<void> Session::writePump(Hub& hub) {
  auto self = shared_from_this();
  Conn& c = *conn_;
  c.ws.text(true);
  c.ticker.expires_after(std::chrono::nanoseconds(0));
  c.tick(self);
  for (;;) {
    if (c.closed) break;
    if (c.pingDue) {
      c.pingDue = false;
      c.setDeadline(c.writeDeadline, Clock::now() + c.limits.WriteWait);
      auto [pec] = co_await c.ws.async_ping({}, kAwait);
      c.writeDeadline = Clock::time_point::max();
      if (pec) {
        hub.unregister(self);
        break;
      }
      continue;
    }
    c.waitingForQueue = true;
    auto [ec, message] = co_await c.send.async_receive(kWait);
    c.waitingForQueue = false;
    // A ping is due (the ticker's wake-up), or the session is closing.
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) continue;
    if (c.closed) break;
    if (ec) {
      // The queue was closed: the session left the table. Say goodbye; its error does not matter.
      co_await SayGoodbye(c, closeCode_.load(), closeReason_.load());
      break;
    }
    c.setDeadline(c.writeDeadline, Clock::now() + c.limits.WriteWait);
    auto [wec, n] = co_await c.ws.async_write(asio::buffer(message), kAwait);
    c.writeDeadline = Clock::time_point::max();
    if (wec) {
      hub.unregister(self);
      break;
    }
  }
  c.close();
}

}  // namespace orvanta::ws
