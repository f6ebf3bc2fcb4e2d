#include "clients/agent/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>

#include <boost/asio/post.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "boost_src/any_stream.h"

namespace orvanta::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Completions come back as a tuple with the error code first instead of throwing, hence the
// structured bindings at the awaits.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Deliveries are small; anything near this size is not from our server.
constexpr std::size_t kReadLimit = 1 << 20;

}  // namespace

namespace wire {

using Clock = std::chrono::steady_clock;

/// The TCP stream's rate policy: no limits, but it notes when bytes last came in, so that a
/// connection on which nothing arrives (not even a ping) can be told from a quiet one.
class Activity {
 public:
  Clock::time_point LastRead() const { return last_read_; }
  // Restarts the idle measurement although no bytes came in.
  void Touch() { last_read_ = Clock::now(); }

  // Answering with the largest value lets the stream transfer at once, so it never waits for its
  // rate timer.
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) noexcept {
    if (n != 0) last_read_ = Clock::now();
  }
  // Writes don't count as activity; otherwise our own sends would make a silent server look alive.
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}

 private:
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  Clock::time_point last_read_ = Clock::now();
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, Activity>;

// The end of a closing handshake. The stock one waits, after answering the server's close frame,
// for the server to drop the TCP connection (and, with TLS, for its close_notify); a peer that never
// does would hold the session open for good. The client's side is done once its close frame is out,
// so it shuts the socket and returns. Found by argument-dependent lookup through `Activity`.
template <class Handler>
void CloseAtOnce(TcpStream& stream, Handler&& handler) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // The handler is posted, not called here, because Asio forbids running a completion handler
  // inside the initiating function. It gets success whatever the shutdown and close returned.
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type, TcpStream& stream, Handler&& handler) {
  CloseAtOnce(stream, std::forward<Handler>(handler));
}

// The TLS variant goes straight to the TCP layer beneath, so no close_notify is sent or awaited.
template <class Handler>
void async_teardown(beast::role_type, ssl::stream<TcpStream>& stream, Handler&& handler) {
  CloseAtOnce(stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace wire

namespace {

using wire::TcpStream;
using TlsStream = ssl::stream<TcpStream>;
// One WebSocket type over the plain and the TLS stream alike (boost_src/any_stream.h), without
// permessage-deflate, which the agent never offers.
using WebSocket = websocket::stream<AnyStream, false>;

// An IPv6 address has colons of its own and needs brackets: "::1" and "443" give "[::1]:443",
// while "example.com" gives "example.com:443".
std::string Authority(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// True for IPv4 and IPv6 literals. The answer decides whether a lookup is done, whether SNI is
// sent and how the certificate is matched.
bool IsAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor ex) : executor(ex), resolver(ex), deadline(ex), idle(ex) {}

  TcpStream& Lowest() { return *lowest; }

  void Abort() {
    aborted = true;
    resolver.cancel();
    if (stream) Lowest().close();
  }

  // The error of a failed step: the time-out when the deadline fired, else the step's own.
  std::string Failure(std::string_view step, const error_code& ec) const {
    if (timed_out) return fmt::format("opening handshake timed out after {}s", limit_seconds);
    return fmt::format("{}: {}", step, ec.message());
  }

  asio::awaitable<Status> Dial(const SessionURL& url, const std::optional<ProxyURL>& proxy);
  asio::awaitable<Status> Tunnel(const SessionURL& url, const ProxyURL& proxy);
  asio::awaitable<Status> SecureChannel(const SessionURL& url);
  asio::awaitable<Status> Upgrade(const SessionURL& url);

  // Watches the connection while a read waits: when nothing at all has come for `idle_limit`, the
  // connection is closed and the read fails.
  void ArmIdle() {
    idle.expires_at(Lowest().rate_policy().LastRead() + idle_limit);
    idle.async_wait([weak = weak_from_this()](error_code ec) {
      auto impl = weak.lock();
      if (ec || !impl || !impl->stream) return;
      if (wire::Clock::now() - impl->Lowest().rate_policy().LastRead() >= impl->idle_limit) {
        impl->idle_out = true;
        impl->Abort();
      } else {
        impl->ArmIdle();
      }
    });
  }

  asio::any_io_executor executor;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  asio::steady_timer idle;
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(120);
  bool idle_out = false;
  std::optional<ssl::context> tls_context;
  std::optional<WebSocket> stream;
  TlsStream* tls = nullptr;      // in `stream`, for "wss"
  TcpStream* lowest = nullptr;   // in `stream`
  beast::flat_buffer buffer;
  bool aborted = false;
  bool timed_out = false;
  long long limit_seconds = 0;
};

// Makes the TCP connection, to the proxy if there is one and else to the server. With a proxy, the
// server's name is never looked up here; it goes into the CONNECT request.
asio::awaitable<Status> Connection::Impl::Dial(const SessionURL& url, const std::optional<ProxyURL>& proxy) {
  const std::string& host = proxy ? proxy->Host : url.Host;
  const std::string& port = proxy ? proxy->Port : url.Port;
  const std::string step = proxy ? fmt::format("proxy {}", proxy->Redacted) : fmt::format("dial {}", Authority(host, port));
  tcp::resolver::results_type endpoints;
  if (error_code aec; IsAddress(host)) {
    // An address needs no lookup (and no lookup thread).
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(asio::ip::make_address(host, aec),
                                                                  static_cast<unsigned short>(std::stoul(port))),
                                                    host, port);
  } else {
    auto [ec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
    if (ec || aborted) co_return std::unexpected(Failure(step, ec));
    endpoints = std::move(results);
  }
  // Tries the endpoints in turn until one accepts.
  auto [ec, endpoint] = co_await Lowest().async_connect(endpoints, kUseTuple);
  if (ec || aborted) co_return std::unexpected(Failure(step, ec));
  (void)endpoint;
  // Turns off Nagle's algorithm so small messages go out without delay. A failure here is ignored,
  // as the connection works without it.
  Lowest().socket().set_option(tcp::no_delay(true), ec);
  if (proxy) co_return co_await Tunnel(url, *proxy);
  co_return Status{};
}

// Asks the proxy for a tunnel to the server; what follows runs through it as over a direct connection.
asio::awaitable<Status> Connection::Impl::Tunnel(const SessionURL& url, const ProxyURL& proxy) {
  const std::string step = fmt::format("proxy {}", proxy.Redacted);
  const std::string target = Authority(url.Host, url.Port);
  http::request<http::empty_body> req(http::verb::connect, target, 11);
  req.set(http::field::host, target);
  if (!proxy.Authorization.empty()) req.set(http::field::proxy_authorization, proxy.Authorization);
  if (auto [ec, n] = co_await http::async_write(Lowest(), req, kUseTuple); ec || aborted) {
    co_return std::unexpected(Failure(step, ec));
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body: the tunnel starts right after the head
  // The read may take in more than the head; the parser consumes the head and any surplus stays in
  // `buffer`.
  auto [ec, n] = co_await http::async_read_header(Lowest(), buffer, parser, kUseTuple);
  if (ec || aborted) co_return std::unexpected(Failure(step, ec));
  const auto& res = parser.get();
  if (res.result_int() < 200 || res.result_int() > 299) {
    co_return std::unexpected(fmt::format("{}: tunnel refused: {} {}", step, res.result_int(), std::string_view(res.reason())));
  }
  // The next layer reads from the socket, not from this buffer, so surplus bytes would be lost to
  // it. In both TLS and WebSocket the client speaks first, so none are expected.
  if (buffer.size() != 0) co_return std::unexpected(fmt::format("{}: data before the tunnel was open", step));
  co_return Status{};
}

asio::awaitable<Status> Connection::Impl::SecureChannel(const SessionURL& url) {
  SSL* handle = tls->native_handle();
  // SNI carries host names only, never addresses.
  if (!IsAddress(url.Host) && SSL_set_tlsext_host_name(handle, url.Host.c_str()) != 1) {
    co_return std::unexpected("tls handshake: cannot set the server name");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = IsAddress(url.Host) ? X509_VERIFY_PARAM_set1_ip_asc(param, url.Host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, url.Host.c_str(), url.Host.size());
  if (named != 1) co_return std::unexpected("tls handshake: cannot set the name to verify");
  tls->set_verify_mode(ssl::verify_peer);
  auto [ec] = co_await tls->async_handshake(ssl::stream_base::client, kUseTuple);
  if (ec || aborted) {
    std::string failure = Failure("tls handshake", ec);
    if (const long verify = SSL_get_verify_result(handle); !timed_out && verify != X509_V_OK) {
      failure += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return Status{};
}

asio::awaitable<Status> Connection::Impl::Upgrade(const SessionURL& url) {
  WebSocket& ws = *stream;
  ws.read_message_max(kReadLimit);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([&url](websocket::request_type& req) {
    req.set(http::field::user_agent, "orvanta-agent");
    if (!url.Authorization.empty()) req.set(http::field::authorization, url.Authorization);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.HostHeader, url.Target, kUseTuple);
  if (ec == websocket::error::upgrade_declined && !timed_out && !aborted) {
    std::string text = fmt::format("handshake refused: {} {}", res.result_int(), std::string_view(res.reason()));
    if (std::string body = Trimmed(res.body()); !body.empty()) text += ": " + body;
    co_return std::unexpected(std::move(text));
  }
  if (ec || aborted) co_return std::unexpected(Failure("websocket handshake", ec));
  co_return Status{};
}

Connection::Connection(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(ex)) {}

// Open, Read and Write hold a plain reference to the Impl, so they have to finish before the
// Connection is destroyed.
Connection::~Connection() {
  impl_->deadline.cancel();
  impl_->idle.cancel();
  impl_->Abort();
}

asio::awaitable<Status> Connection::Open(const SessionURL& url, const std::optional<ProxyURL>& proxy,
                                         std::chrono::steady_clock::duration limit) {
  Impl& d = *impl_;
  if (url.Secure) {
    // The system's trust store, read afresh for each connection.
    d.tls_context.emplace(ssl::context::tls_client);
    error_code ec;
    d.tls_context->set_default_verify_paths(ec);
    if (ec) co_return std::unexpected(fmt::format("tls: cannot load the trust store: {}", ec.message()));
    d.stream.emplace(std::in_place_type<TlsStream>, d.executor, *d.tls_context);
    d.tls = d.stream->next_layer().Get<TlsStream>();
    d.lowest = &d.tls->next_layer();
  } else {
    d.stream.emplace(std::in_place_type<TcpStream>, d.executor);
    d.tls = nullptr;
    d.lowest = d.stream->next_layer().Get<TcpStream>();
  }
  d.limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  d.deadline.expires_after(limit);
  d.deadline.async_wait([weak = std::weak_ptr<Impl>(impl_)](error_code ec) {
    if (ec) return;
    if (auto impl = weak.lock()) {
      impl->timed_out = true;
      impl->Abort();
    }
  });
  Status st = co_await d.Dial(url, proxy);
  if (st && url.Secure) st = co_await d.SecureChannel(url);
  if (st) st = co_await d.Upgrade(url);
  d.deadline.cancel();
  if (st) d.Lowest().rate_policy().Touch();
  co_return st;
}

asio::awaitable<std::expected<std::string, std::string>> Connection::Read(std::chrono::steady_clock::duration idle) {
  Impl& d = *impl_;
  d.buffer.clear();
  d.idle_limit = idle;
  d.ArmIdle();
  auto [ec, n] = co_await d.stream->async_read(d.buffer, kUseTuple);
  (void)n;
  d.idle.cancel();
  if (d.idle_out) {
    co_return std::unexpected(fmt::format("read: nothing from the server for {}s",
                                          std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  }
  if (ec) co_return std::unexpected(fmt::format("read: {}", ec.message()));
  // Handling the message counts from here, not from its first byte.
  d.Lowest().rate_policy().Touch();
  co_return beast::buffers_to_string(d.buffer.data());
}

std::uint16_t Connection::CloseCode() const {
  const Impl& d = *impl_;
  return d.stream ? d.stream->reason().code : 0;
}

std::string Connection::CloseReason() const {
  const Impl& d = *impl_;
  if (!d.stream) return {};
  return std::string(d.stream->reason().reason.data(), d.stream->reason().reason.size());
}

asio::awaitable<Status> Connection::Write(std::string text) {
  Impl& d = *impl_;
  d.stream->text(true);
  auto [ec, n] = co_await d.stream->async_write(asio::buffer(text), kUseTuple);
  (void)n;
  if (ec) co_return std::unexpected(fmt::format("write: {}", ec.message()));
  co_return Status{};
}

// Final for this Connection: a later Open would fail in Dial, because `aborted` stays set.
void Connection::Abort() { impl_->Abort(); }

}  // namespace orvanta::agent
