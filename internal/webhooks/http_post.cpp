/*
 * Sends one webhook POST over a new connection and gives back the status code or an error naming
 * the step that failed. Post resolves the host, connects, builds the request, then moves the TCP
 * stream into an AnyStream, either bare or wrapped in TLS, so that exchange can run the same write
 * and read on both. Server name and certificate checks must be set up before the handshake. The
 * steps run strictly in sequence in one coroutine, and each failed step ends it early.
 */
#include "internal/webhooks/http_post.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "boost_src/any_stream.h"

namespace orvanta::webhooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// Makes each co_await yield the error code as the first tuple element; with plain use_awaitable a
// network failure would throw instead.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A reply body above 65536 bytes makes the read fail, so the caller gets an error even if the head
// carried a 200.
constexpr std::size_t kReplyLimit = 64 * 1024;

// The step leads the message, so a stream timeout while reading becomes "read: timed out"; other
// errors carry the library's own text.
platform::Result<int> failed(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return platform::Fail(platform::Error(fmt::format("{}: timed out", step)));
  return platform::Fail(platform::Error(fmt::format("{}: {}", step, ec.message())));
}

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Writes the request and reads the reply's head and body (within the limit) on a connected stream,
// plain or TLS (one instantiation of Beast's HTTP operations for both).
asio::awaitable<platform::Result<int>> exchange(AnyStream& stream, http::request<http::string_body>& request) {
  auto [wec, written] = co_await http::async_write(stream, request, kUseTuple);
  if (wec) co_return failed("write", wec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (rec) co_return failed("read", rec);
  // Every complete reply counts as a success here, a 500 as much as a 200; judging the code is
  // left to the caller.
  co_return parser.get().result_int();
}

}  // namespace

asio::awaitable<platform::Result<int>> Post(asio::any_io_executor executor, ssl::context& tls, const Target& target,
                                           std::string body, std::vector<std::pair<std::string, std::string>> headers,
                                           std::chrono::milliseconds deadline) {
  asio::ip::tcp::resolver resolver(executor);
  beast::tcp_stream tcp(executor);
  // One deadline for the whole exchange: resolving, connecting, handshake, writing and reading.
  tcp.expires_after(deadline);
  // The resolver has no deadline of its own: the stream's timer cancels it too.
  asio::steady_timer resolveTimer(executor, deadline);
  // Cancelling the timer also calls this handler, but with an error set, so only a real expiry
  // cancels the lookup.
  resolveTimer.async_wait([&resolver](const boost::system::error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto [nec, endpoints] = co_await resolver.async_resolve(target.Host, target.Port, kUseTuple);
  resolveTimer.cancel();
  if (nec) co_return failed("resolve", nec);
  auto [cec, peer] = co_await tcp.async_connect(endpoints, kUseTuple);
  if (cec) co_return failed("connect", cec);

  http::request<http::string_body> request{http::verb::post, target.Path, 11};
  request.set(http::field::host, target.Host);
  request.set(http::field::user_agent, "orvanta-webhooks");
  request.set(http::field::connection, "close");
  // Applied after the built-in fields, and set replaces a field of the same name, so a caller's
  // header wins over the defaults above.
  for (auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the body assignment: 42 bytes give
  // "Content-Length: 42".
  request.prepare_payload();

  if (!target.TLS) {
    AnyStream plain(std::in_place_type<beast::tcp_stream>, std::move(tcp));
    auto status = co_await exchange(plain, request);
    boost::system::error_code ignored;
    plain.Get<beast::tcp_stream>()->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return status;
  }

  AnyStream secure(std::in_place_type<TlsStream>, std::move(tcp), tls);
  TlsStream& stream = *secure.Get<TlsStream>();
  SSL* handle = stream.native_handle();
  // The server name travels in the client's first handshake message, so it is set beforehand. TLS
  // allows only DNS names there, hence the exception for address literals.
  if (!isAddress(target.Host) && SSL_set_tlsext_host_name(handle, target.Host.c_str()) != 1) {
    co_return platform::Fail(platform::Error("tls: cannot set the server name"));
  }
  stream.set_verify_mode(ssl::verify_peer);
  // Chain verification alone would accept a valid certificate issued for another host; this
  // callback also ties it to the target's name.
  stream.set_verify_callback(ssl::host_name_verification(target.Host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
  if (hec) co_return failed("tls handshake", hec);
  auto status = co_await exchange(secure, request);
  // The endpoint has answered; how the close goes no longer matters.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  (void)co_await stream.async_shutdown(kUseTuple);
  co_return status;
}

}  // namespace orvanta::webhooks
