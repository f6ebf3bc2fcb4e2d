/*
 * Gives tests a blocking WebSocket client on top of Beast's asynchronous operations. Dialling and
 * reading start an operation whose handler fills a shared OpState, then drive the io_context in
 * RunFor() until that handler has run or time is up; nothing runs in the background between calls.
 * Writes and the closing handshake use Beast's blocking calls and have no time limit here. A
 * failed or timed-out read marks the connection closed for good, and later reads then return at
 * once.
 */
#include "tests/support/ws_client.h"

#include <cctype>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What an asynchronous operation's handler reports; shared with the handler, so that an operation
// left behind by a time-out never writes into a returned call's stack.
struct OpState {
  bool done = false;
  boost::system::error_code ec;
  websocket::response_type res;
};

// All connection state lives here, and one operation at a time is expected: reads share a single
// buffer.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool closed = false;

  // Runs the io_context until `done` or the timeout. On timeout the connection is closed, which ends
  // the pending operation; should it still not complete within a moment, it is left behind (its
  // handler holds its own state, so it may run later or never).
  bool RunFor(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that ran out of work stays stopped, and without the restart the next
    // operation's handlers would not run.
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Runs at most one handler per turn; a handshake or read may need several before its own
      // handler sets done.
      io.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (done) return true;
    boost::system::error_code ignored;
    // Closing the socket makes the pending operation complete with an error, which the grace loop
    // below collects. The result is still false, even if done is set by then.
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
    auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < grace) io.run_one_for(std::chrono::milliseconds(50));
    return false;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

// Has three outcomes: no connection or no answer within 5 s leaves the result as constructed; a
// refused upgrade fills in status, body and headers but no client; success fills in all of them.
WsClient::Dialed WsClient::Dial(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers) {
  auto impl = std::make_unique<Impl>();
  Dialed out;
  boost::system::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  // The headers are captured by value, so the decorator does not depend on the caller's map.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  auto op = std::make_shared<OpState>();
  // The handler holds op, which keeps the response alive for as long as the operation may write to
  // it.
  impl->ws.async_handshake(op->res, "127.0.0.1:" + std::to_string(port), target, [op](boost::system::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (!impl->RunFor(op->done, std::chrono::seconds(5))) return out;
  // Copied before the error check, because a declined upgrade reports an error and yet has a
  // response that tests want to inspect.
  out.status = static_cast<int>(op->res.result_int());
  out.body = op->res.body();
  for (const auto& field : op->res) {
    std::string name(field.name_string());
    // Lower-cased so that tests can look names up whatever spelling the server uses; the cast to
    // unsigned char keeps tolower defined for negative chars.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(std::move(name), std::string(field.value()));
  }
  if (op->ec) return out;
  out.client = std::make_unique<WsClient>(std::move(impl));
  return out;
}

std::unique_ptr<WsClient> WsClient::MustDial(uint16_t port, const std::string& target,
                                             const std::map<std::string, std::string>& headers) {
  auto d = Dial(port, target, headers);
  if (!d.client) throw std::runtime_error("dial " + target + ": status " + std::to_string(d.status) + " " + d.body);
  return std::move(d.client);
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  auto op = std::make_shared<OpState>();
  // async_read appends to the buffer, so the previous message has to go first.
  impl_->buffer.clear();
  // Completes with a whole message, however many frames it came in; pings and close frames are
  // handled inside the read.
  impl_->ws.async_read(impl_->buffer, [op](boost::system::error_code e, std::size_t) {
    op->ec = e;
    op->done = true;
  });
  if (!impl_->RunFor(op->done, timeout)) {
    // A read cut short leaves a WebSocket stream unusable: the connection is over for the test.
    impl_->closed = true;
    return std::nullopt;
  }
  if (op->ec) {
    impl_->closed = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

// Messages without the needle are discarded. The timeout covers the whole search: with 1000 ms and
// a first message after 300 ms, the next read gets about 700 ms.
std::optional<std::string> WsClient::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // If this read times out, it also ends the connection, so a failed search cannot be followed
    // by another read.
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (m->find(needle) != std::string::npos) return m;
  }
}

bool WsClient::Closed() const { return impl_->closed; }

// Meaningful once a read has received the peer's close frame, since that is where the stream gets
// its reason from.
int WsClient::CloseCode() const { return impl_->ws.reason().code; }

std::string WsClient::CloseReason() const {
  const auto& r = impl_->ws.reason().reason;
  return std::string(r.data(), r.size());
}

// A close frame is noticed only while reading, so this reads and drops messages until a read
// fails. When a read times out the result is false, yet the connection is closed from this side
// and Closed() is true afterwards.
bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto op = std::make_shared<OpState>();
    impl_->buffer.clear();
    impl_->ws.async_read(impl_->buffer, [op](boost::system::error_code e, std::size_t) {
      op->ec = e;
      op->done = true;
    });
    if (!impl_->RunFor(op->done, left)) {
      impl_->closed = true;
      return false;
    }
    if (op->ec) impl_->closed = true;
  }
  return true;
}

bool WsClient::Write(const std::string& text, bool binary) {
  impl_->ws.binary(binary);
  boost::system::error_code ec;
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

// Sends one frame of a text message: "hel" with fin false, then "lo" with fin true, arrives as the
// single message "hello".
bool WsClient::WriteFragment(const std::string& text, bool fin) {
  impl_->ws.text(true);
  boost::system::error_code ec;
  impl_->ws.write_some(fin, asio::buffer(text), ec);
  return !ec;
}

void WsClient::Close() {
  boost::system::error_code ec;
  // Skipped once the connection is over; otherwise sends the close frame and waits for the peer's,
  // discarding messages that arrive before it.
  if (!impl_->closed) impl_->ws.close(websocket::close_code::normal, ec);
  impl_->closed = true;
  impl_->ws.next_layer().close(ec);
}

// Ends the TCP connection without a close frame, so the peer sees it vanish instead of a closing
// handshake.
void WsClient::Drop() {
  boost::system::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
  impl_->closed = true;
}

}  // namespace orvanta::testing
