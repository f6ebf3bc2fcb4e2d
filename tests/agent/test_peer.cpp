/*
 * Runs a scripted WebSocket server and a CONNECT proxy as Asio coroutines, each on one background
 * thread. In both, Accept spawns a Serve coroutine per connection, which owns its socket and
 * closes it by returning. Serve puts what it sees into Log objects, the meeting point with the
 * test's thread, which reads copies or waits for a count. The TestPeer script and the proxy's
 * refusal status are set before the thread starts and only read afterwards. Accept has to be
 * spawned before Loop::Start, since an io_context without work returns from run at once.
 */
#include "tests/agent/test_peer.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "boost_src/any_stream.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<beast::tcp_stream>;
// One WebSocket type over the plain and the TLS stream alike, without permessage-deflate, which the
// peer never accepts.
using WebSocket = websocket::stream<AnyStream, false>;
// Makes each operation return its error code as the first tuple element instead of throwing, so a
// dropped connection just ends the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An io_context on a thread of its own with a loopback acceptor; stopped and joined on destruction.
class Loop {
 public:
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so Port is valid,
  // and clients can already queue, before Start.
  Loop() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~Loop() {
    // Stopping makes run return even with operations pending. The join must follow, because
    // destroying a joinable std::thread terminates the program.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }
  tcp::acceptor& acceptor() { return acceptor_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Shared records guarded by one mutex, with waiting for a count.
template <class T>
class Log {
 public:
  void Add(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::vector<T> All() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Returns false on timeout. Records are never removed, so n counts from the beginning: after two
  // messages, waiting for one more means n = 3.
  bool Wait(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace

struct TestPeer::Impl {
  explicit Impl(Script s) : script(std::move(s)) {
    if (script.tls) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(script.tls->cert_pem));
      tls->use_private_key(asio::buffer(script.tls->key_pem), ssl::context::pem);
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await loop.acceptor().async_accept(kTuple);
      if (ec) co_return;
      // Counted before any TLS handshake, so a client that rejects the certificate shows up in
      // Connections but not in Requests.
      connections.Add(1);
      if (tls) {
        asio::co_spawn(loop.io(), Serve(WebSocket(std::in_place_type<TlsStream>, std::move(socket), *tls)),
                       asio::detached);
      } else {
        asio::co_spawn(loop.io(), Serve(WebSocket(std::in_place_type<beast::tcp_stream>, std::move(socket))),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> Serve(WebSocket ws) {
    UpgradeRequest record;
    // Get yields null for a plain connection, which skips the handshake and leaves server_name
    // empty.
    if (TlsStream* tls_stream = ws.next_layer().Get<TlsStream>()) {
      if (auto [ec] = co_await tls_stream->async_handshake(ssl::stream_base::server, kTuple); ec) co_return;
      if (const char* name = SSL_get_servername(tls_stream->native_handle(), TLSEXT_NAMETYPE_host_name)) {
        record.server_name = name;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read here rather than by the WebSocket stream, so that it can be recorded and
    // refused; async_accept below then takes the parsed request.
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple); ec) co_return;
    record.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Assignment means that the last value wins when a header is repeated.
      record.headers[name] = std::string(field.value());
    }
    // Logged before the reply goes out, so WaitRequests can return while the upgrade is still
    // under way.
    requests.Add(record);

    if (script.refuse_status != 0) {
      http::response<http::string_body> res(static_cast<http::status>(script.refuse_status), 11);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = script.refuse_body;
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kTuple);
      ws.next_layer().close();
      co_return;
    }
    if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;
    for (const Frame& f : script.send) {
      // Reads until a message contains the needle, recording the others too. A message counts for
      // one frame only: two frames that both wait for "ok" need two such messages.
      while (!f.after.empty()) {
        beast::flat_buffer in;
        if (auto [ec, n] = co_await ws.async_read(in, kTuple); ec) co_return;
        std::string text = beast::buffers_to_string(in.data());
        const bool found = text.find(f.after) != std::string::npos;
        received.Add({std::chrono::steady_clock::now(), std::move(text)});
        if (found) break;
      }
      // The setting stays on the stream from one message to the next, so it is set afresh for each
      // frame.
      ws.binary(f.binary);
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(f.text), kTuple); ec) co_return;
    }
    if (script.close_after_send && script.hold_after_close) {
      // A peer that says goodbye and then neither closes the connection nor answers: the close frame
      // goes out by hand, and what comes back is read and dropped until the agent hangs up.
      const char frame[] = {'\x88', '\x02', static_cast<char>(script.close_code >> 8),
                            static_cast<char>(script.close_code & 0xff)};
      if (auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), kTuple); ec) co_return;
      // Left only through co_return when a read fails, so the regular close below is not reached
      // after this one.
      for (char sink[256];;) {
        if (auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(sink), kTuple); ec) co_return;
      }
    }
    if (script.close_after_send) {
      websocket::close_reason reason(script.close_code);
      reason.reason = script.close_reason;
      // Sends the close frame and waits for the agent's, discarding messages that arrive in
      // between; those do not appear in Received.
      co_await ws.async_close(reason, kTuple);
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    if (script.ping_every.count() > 0) {
      // Whichever side finishes first cancels the other, so a disconnect seen by Receive also ends
      // the ping timer.
      co_await (Receive(ws) || Ping(ws));
    } else {
      co_await Receive(ws);
    }
  }

  // Keeps a read pending, which is also what makes the stream answer the agent's pings and its
  // close frame. The close then arrives as an error and ends the loop.
  asio::awaitable<void> Receive(WebSocket& ws) {
    for (;;) {
      beast::flat_buffer in;
      if (auto [ec, n] = co_await ws.async_read(in, kTuple); ec) co_return;
      received.Add({std::chrono::steady_clock::now(), beast::buffers_to_string(in.data())});
    }
  }

  asio::awaitable<void> Ping(WebSocket& ws) {
    asio::steady_timer timer(ws.get_executor());
    for (;;) {
      // Set before each wait, so the first ping comes one full interval after the script's frames
      // are sent.
      timer.expires_after(script.ping_every);
      if (auto [ec] = co_await timer.async_wait(kTuple); ec) co_return;
      if (auto [ec] = co_await ws.async_ping({}, kTuple); ec) co_return;
    }
  }

  Script script;
  std::optional<ssl::context> tls;
  Log<UpgradeRequest> requests;
  // Time and text are stored as one record, so the same index in Received and ReceivedTimes means
  // the same message.
  Log<std::pair<std::chrono::steady_clock::time_point, std::string>> received;
  Log<int> connections;
  Loop loop;  // last: stopped first, while the rest still exists
};

TestPeer::TestPeer(Script script) : impl_(std::make_shared<Impl>(std::move(script))) {
  asio::co_spawn(impl_->loop.io(), impl_->Accept(), asio::detached);
  impl_->loop.Start();
}

TestPeer::~TestPeer() = default;
uint16_t TestPeer::Port() const { return impl_->loop.Port(); }
std::vector<UpgradeRequest> TestPeer::Requests() const { return impl_->requests.All(); }
std::vector<std::string> TestPeer::Received() const {
  std::vector<std::string> out;
  // All returns a copy, so moving the texts out leaves the log intact.
  for (auto& [at, text] : impl_->received.All()) out.push_back(std::move(text));
  return out;
}
std::vector<std::chrono::steady_clock::time_point> TestPeer::ReceivedTimes() const {
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& r : impl_->received.All()) out.push_back(r.first);
  return out;
}
bool TestPeer::WaitRequests(std::size_t n, std::chrono::milliseconds t) const { return impl_->requests.Wait(n, t); }
bool TestPeer::WaitReceived(std::size_t n, std::chrono::milliseconds t) const { return impl_->received.Wait(n, t); }
std::size_t TestPeer::Connections() const { return impl_->connections.All().size(); }

struct ConnectProxy::Impl {
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await loop.acceptor().async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(loop.io(), Serve(std::move(socket)), asio::detached);
    }
  }

  // Copies one direction until a read or write fails, then shuts down only the sending half of the
  // target. That passes the end of the stream on while the opposite direction can still carry
  // data.
  static asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
      if (ec) break;
      if (auto [wec, w] = co_await asio::async_write(to, asio::buffer(data, n), kTuple); wec) break;
    }
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Serve(tcp::socket client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    if (auto [ec, n] = co_await http::async_read_header(client, buffer, parser, kTuple); ec) co_return;
    const auto& req = parser.get();
    Request record{std::string(req.target()), std::string(req[http::field::host]),
                   std::string(req[http::field::proxy_authorization])};
    // Recorded before the decision, so refused requests are listed as well.
    requests.Add(record);
    if (req.method() != http::verb::connect || refuse_status != 0) {
      // A configured status applies to whatever method came: 407 answers "HTTP/1.1 407 Refused".
      // Without one, 405 is left for methods other than CONNECT.
      const int status = refuse_status != 0 ? refuse_status : 405;
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    const std::string target = record.target;
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:443"
    // splits into "[::1]" and "443", and the resolver gets the host without brackets.
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    tcp::socket upstream(loop.io());
    tcp::resolver resolver(loop.io());
    auto [rec, endpoints] = co_await resolver.async_resolve(host, target.substr(colon + 1), kTuple);
    // Resolving and connecting share one error code, so a failure of either ends in the same 502.
    error_code cec = rec;
    if (!cec) std::tie(cec, std::ignore) = co_await asio::async_connect(upstream, endpoints, kTuple);
    if (cec) {
      std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(reply), kTuple);
      co_return;
    }
    // Sent only once the upstream connection stands. It has no Content-Length, since what follows
    // the blank line is tunnel data.
    std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (auto [wec, w] = co_await asio::async_write(client, asio::buffer(reply), kTuple); wec) co_return;
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions to end. The pipes hold references to sockets in this coroutine's
    // frame, so it must not return earlier.
    co_await (Pipe(client, upstream) && Pipe(upstream, client));
  }

  int refuse_status = 0;
  Log<Request> requests;
  // Last here too, so that its thread is joined before the log that Serve writes to is destroyed.
  Loop loop;
};

ConnectProxy::ConnectProxy(int refuse_status) : impl_(std::make_shared<Impl>()) {
  impl_->refuse_status = refuse_status;
  asio::co_spawn(impl_->loop.io(), impl_->Accept(), asio::detached);
  impl_->loop.Start();
}

ConnectProxy::~ConnectProxy() = default;
uint16_t ConnectProxy::Port() const { return impl_->loop.Port(); }
std::vector<ConnectProxy::Request> ConnectProxy::Requests() const { return impl_->requests.All(); }

}  // namespace orvanta::testing
