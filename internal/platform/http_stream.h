#pragma once
// What a handler gets when it takes a connection over (the WebSocket upgrade). Pulls in Beast, so
// only the component that upgrades includes it.

#include <functional>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/http.h"

namespace orvanta::platform::http {

/// The connection behind a request, offered to its handler. Taking it ends the server's interest in
/// the connection: no time-outs, no reply, not waited for at shutdown.
class StreamHandover {
 public:
  struct Taken {
    boost::beast::tcp_stream Stream;
    boost::beast::http::request<boost::beast::http::string_body> Request;
    boost::beast::flat_buffer Buffer;  // bytes read past the request
  };

  StreamHandover(boost::asio::ip::tcp::socket& socket,
                 boost::beast::http::request<boost::beast::http::string_body>& request,
                 boost::beast::flat_buffer& buffer, std::function<void()> release)
      : socket_(socket), request_(request), buffer_(buffer), release_(std::move(release)) {}

  /// Moves the connection out; the handler then answers with Response::Hijacked set.
  std::optional<Taken> Take() {
    if (taken_) return std::nullopt;
    taken_ = true;
    if (release_) release_();
    return Taken{boost::beast::tcp_stream(std::move(socket_)), std::move(request_), std::move(buffer_)};
  }
  bool IsTaken() const { return taken_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::http::request<boost::beast::http::string_body>& request_;
  boost::beast::flat_buffer& buffer_;
  std::function<void()> release_;
  bool taken_ = false;
};

}  // namespace orvanta::platform::http
