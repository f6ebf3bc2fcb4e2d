// Raw bytes from a client through the real HTTP listener: the request parser, the limits, the
// target's decoding, the multiplexer and the reply writer. The listener runs in process on a loopback
// port, driven by the same io_context as the client that sends each input and half-closes, so every
// input ends when the server closes the connection. Whatever the bytes, each reply must be
// well-formed HTTP/1.1, and the server must not hold the connection open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/check.h"
#include "internal/platform/http.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_stream.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace orvanta;
using platform::http::Request;
using platform::http::Response;
using fuzz::Check;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Fixture {
  Fixture() {
    mux.Handle("/echo", [](Request& r) -> asio::awaitable<Response> {
      Response out;
      out.Headers.Set("X-Path", r.Path);  // a decoded path may hold any byte, line breaks too
      out.Headers.Set("X-Echo", r.Headers.Get("X-Echo"));
      out.Body = r.Method + " " + r.Path + "?" + r.RawQuery + " " + r.Query("q") + " " + std::to_string(r.Body.size());
      co_return out;
    });
    mux.Handle("/v1/jobs/", [](Request& r) -> asio::awaitable<Response> {
      co_return platform::http::TextError(r.Method == "HEAD" ? 204 : 404, "job not found");
    });
    mux.Handle("/throw", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler fault");
      co_return Response{};
    });
    mux.Handle("/ws", [](Request& r) -> asio::awaitable<Response> {
      Response out;
      if (r.Handover != nullptr && r.Handover->Take()) out.Hijacked = true;  // taken over, then dropped
      co_return out;
    });
    platform::http::ServerOptions options{.Port = "0",
                                          .ReadTimeout = std::chrono::seconds(5),
                                          .WriteTimeout = std::chrono::seconds(5),
                                          .IdleTimeout = std::chrono::seconds(5),
                                          .MaxBodyBytes = 16 << 10,
                                          .MaxHeaderBytes = 4 << 10};
    server = std::make_unique<platform::http::Server>(io.get_executor(), options,
                                                      [this](Request& r) { return mux.Serve(r); });
    asio::co_spawn(io, server->ListenAndServe(), asio::detached);
    while (server->BoundPort() == 0) io.run_one();
  }

  // Sends `bytes`, half-closes, and returns everything the server wrote until it closed.
  std::string Exchange(std::string_view bytes) {
    bool done = false;
    std::string reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s(io);
          auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), server->BoundPort()}, kAwait);
          Check(!cec, "cannot connect to the listener");
          // The server may close before it has read everything (a reply to a malformed head).
          co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kAwait);
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
          co_await asio::async_read(s, asio::dynamic_buffer(reply), kAwait);
          // An abortive close leaves no TIME_WAIT behind: the run makes many connections a second.
          s.set_option(asio::socket_base::linger(true, 0), ignored);
          s.close(ignored);
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    return reply;
  }

  asio::io_context io;
  platform::http::Mux mux;
  std::unique_ptr<platform::http::Server> server;
};

// Every reply in the stream parses as an HTTP/1.x response. Replies to HEAD carry no body whatever
// their Content-Length says, so after one the replies that follow cannot be framed from outside.
void CheckReplies(std::string_view request, std::string_view replies) {
  const bool head = request.find("HEAD") != std::string_view::npos;
  while (!replies.empty()) {
    Check(replies.starts_with("HTTP/1.1 ") || replies.starts_with("HTTP/1.0 "), "a reply is not HTTP", request,
          replies);
    if (head) return;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 20);
    // A redirect echoes the request's target, which the server takes up to its 64 KiB head limit:
    // the reply's head may be as long (the parser's own default is 8 KiB).
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(replies.data(), replies.size()), ec);
    if (ec == bhttp::error::need_more) {
      // A reply without Content-Length would run to the end; the server always frames its replies.
      Check(false, "a reply is cut short", request, replies);
    }
    Check(!ec, "a reply does not parse", request, replies);
    if (!parser.is_done()) {
      replies.remove_prefix(used);
      used = parser.put(asio::buffer(replies.data(), replies.size()), ec);
      Check(!ec && parser.is_done(), "a reply's body is cut short", request, replies);
    }
    replies.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;  // lives for the whole run
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  CheckReplies(request, fixture->Exchange(request));
  return 0;
}
