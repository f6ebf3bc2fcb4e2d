#include "internal/platform/http_server.h"

#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http_stream.h"

namespace orvanta::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

enum class ConnState { kIdle, kActive };

struct Conn {
  std::uint64_t id = 0;
  // Written by the connection, read by Shutdown; paired with shutting_down so that at least one of
  // the two sees the other's write (both sequentially consistent).
  std::atomic<ConnState> state{ConnState::kIdle};
  // Closing goes through the connection's strand so it never races the connection's own I/O.
  std::function<void()> close;
};

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A raw reply for requests that never reach a handler (malformed, too large).
bhttp::response<bhttp::string_body> PlainReply(bhttp::status status, std::string body) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Splits a request target into its decoded path and raw query; nullopt when it is not a path.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: keep what follows the authority.
    std::size_t scheme_end = target.find("://") + 3;
    std::size_t slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) return std::nullopt;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::size_t q = target.find('?');
  auto path = DecodePath(target.substr(0, q));
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return std::make_pair(std::move(*path), std::move(query));
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor executor;
  std::vector<asio::any_io_executor> connection_executors;  // connections go round-robin over these
  std::size_t next_executor = 0;                             // touched on the acceptor strand only
  // The acceptor is opened, used and closed only on this strand.
  asio::strand<asio::any_io_executor> acceptor_strand;
  ServerOptions options;
  Handler handler;
  std::optional<tcp::acceptor> acceptor;  // set once listening, under mu
  std::atomic<std::uint16_t> bound_port{0};

  std::mutex mu;  // guards conns, next_id and acceptor
  std::atomic<bool> shutting_down{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;

  Impl(std::vector<asio::any_io_executor> exs, ServerOptions opts, Handler h)
      : executor(exs.front()),
        connection_executors(std::move(exs)),
        acceptor_strand(asio::make_strand(executor)),
        options(std::move(opts)),
        handler(std::move(h)) {}

  Status Listen() {
    std::uint16_t port = 0;
    const std::string& p = options.port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
      return Fail("listen tcp: address " + p + ": invalid port");
    }
    boost::system::error_code err;
    tcp::acceptor a(acceptor_strand);
    tcp::endpoint ep(tcp::v6(), port);
    a.open(ep.protocol(), err);
    if (err) {
      // No IPv6 on this host: every IPv4 interface instead.
      ep = tcp::endpoint(tcp::v4(), port);
      err.clear();
      a.open(ep.protocol(), err);
    } else {
      a.set_option(asio::ip::v6_only(false), err);
      err.clear();
    }
    if (!err) a.set_option(asio::socket_base::reuse_address(true), err);
    if (err) return Fail("listen tcp :" + p + ": socket: " + err.message());
    a.bind(ep, err);
    if (err) return Fail("listen tcp :" + p + ": bind: " + Lower(err.message()));
    a.listen(asio::socket_base::max_listen_connections, err);
    if (err) return Fail("listen tcp :" + p + ": listen: " + Lower(err.message()));
    bound_port = a.local_endpoint(err).port();
    std::lock_guard lock(mu);
    if (shutting_down) return Fail(Error(kServerClosed));
    acceptor.emplace(std::move(a));
    return {};
  }

  static std::string Lower(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
  }

  static asio::awaitable<Status> ListenAndServeOnStrand(std::shared_ptr<Impl> self) {
    if (auto st = self->Listen(); !st) co_return st;
    co_return co_await self->Serve();
  }

  asio::awaitable<Status> Serve() {
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto strand = ConnectionStrand();
      auto [ec, socket] = co_await acceptor->async_accept(strand, kAwait);
      if (ec) {
        {
          std::lock_guard lock(mu);
          if (shutting_down) co_return Fail(Error(kServerClosed));
        }
        if (ec == asio::error::operation_aborted) co_return Fail(Error(kServerClosed));
        // Temporary failures (out of descriptors, aborted handshakes): back off and go on.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer t(executor, backoff);
        co_await t.async_wait(kAwait);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      asio::co_spawn(strand, RunConnection(self, std::move(socket)), asio::detached);
    }
  }

  // A strand over the io_context's own executor type when there is one: copying it (which every
  // coroutine step does) then avoids a second layer of type erasure.
  asio::any_io_executor ConnectionStrand() {
    const auto& ex = connection_executors[next_executor++ % connection_executors.size()];
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
  }

  std::shared_ptr<Conn> Track(std::function<void()> close) {
    auto c = std::make_shared<Conn>();
    c->close = std::move(close);
    std::lock_guard lock(mu);
    c->id = next_id++;
    conns.emplace(c->id, c);
    return c;
  }

  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c->id);
  }

  // Marks the connection active; false when the server is shutting down and it must close instead.
  // No lock: the state is published before the flag is read, and Shutdown does the reverse.
  bool BecomeActive(const std::shared_ptr<Conn>& c) {
    c->state.store(ConnState::kActive);
    return !shutting_down.load();
  }

  bool BecomeIdle(const std::shared_ptr<Conn>& c) {
    c->state.store(ConnState::kIdle);
    return !shutting_down.load();
  }

  static asio::awaitable<void> WriteRaw(beast::tcp_stream& stream, bhttp::response<bhttp::string_body> res,
                                         std::chrono::nanoseconds timeout) {
    stream.expires_after(timeout);
    co_await bhttp::async_write(stream, res, kAwait);
  }

  static asio::awaitable<void> RunConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
    auto ex = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = stream->socket().remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    std::weak_ptr<beast::tcp_stream> weak = stream;
    auto conn = self->Track([ex, weak] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ec;
          s->socket().shutdown(tcp::socket::shutdown_both, ec);
          s->socket().close(ec);
        }
      });
    });
    co_await self->ServeConnection(*stream, conn, std::move(remote));
    self->Forget(conn);
  }

  asio::awaitable<void> ServeConnection(beast::tcp_stream& stream, std::shared_ptr<Conn> conn, std::string remote) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      // Wait for the first bytes of the next request: the idle state, which shutdown cuts short by
      // closing the socket. A new connection gets the read time-out for them, a kept-alive one the
      // idle time-out.
      auto read_deadline = Clock::now() + options.read_timeout;
      if (buffer.size() == 0) {
        stream.expires_after(first ? options.read_timeout : options.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16384), kAwait);
        if (ec) co_return;
        buffer.commit(n);
        if (!first) read_deadline = Clock::now() + options.read_timeout;
      }
      first = false;
      if (!BecomeActive(conn)) co_return;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
      parser.body_limit(options.max_body_bytes);
      stream.expires_at(read_deadline);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
      if (hec) {
        co_await ReplyToBadRead(stream, hec, buffer.size() > 0 || hn > 0);
        co_return;
      }
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") && parser.get().version() >= 11 &&
          !parser.is_done()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, kAwait);
        if (cec) co_return;
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      if (bec) {
        co_await ReplyToBadRead(stream, bec, true);
        co_return;
      }
      auto write_deadline = Clock::now() + options.write_timeout;
      auto beast_req = parser.release();

      bhttp::response<bhttp::string_body> res;
      bool keep_alive = beast_req.keep_alive();
      auto split = SplitTarget(beast_req.target());
      if (!split) {
        res = PlainReply(bhttp::status::bad_request, "400 Bad Request: malformed request target");
        keep_alive = false;
      } else {
        Request req;
        req.method = std::string(beast_req.method_string());
        req.target = std::string(beast_req.target());
        req.path = std::move(split->first);
        req.raw_query = std::move(split->second);
        for (const auto& f : beast_req) req.headers.Add(f.name_string(), f.value());
        req.body = std::move(beast_req.body());
        req.remote_address = remote;
        StreamHandover handover(stream, beast_req, buffer);
        req.handover = &handover;

        Response out;
        try {
          out = co_await handler(req);
        } catch (const std::exception&) {
          out = TextError(500, "internal server error");
          keep_alive = false;
        }
        if (handover.taken() || out.hijacked) co_return;  // the handler owns the connection now
        res.result(static_cast<unsigned>(out.status));
        res.version(beast_req.version());
        for (const auto& [k, v] : out.headers.All()) res.insert(k, v);
        if (!out.headers.Has("Date")) res.set(bhttp::field::date, HttpDate());
        if (beast_req.method() == bhttp::verb::head) {
          res.content_length(out.body.size());
        } else {
          res.body() = std::move(out.body);
          res.prepare_payload();
        }
      }
      if (shutting_down.load()) keep_alive = false;
      res.keep_alive(keep_alive);
      stream.expires_at(write_deadline);
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kAwait);
      if (wec || !keep_alive) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (!BecomeIdle(conn)) co_return;
    }
  }

  // Answers a request that could not be read, where there is still someone to answer.
  asio::awaitable<void> ReplyToBadRead(beast::tcp_stream& stream, boost::system::error_code ec, bool had_bytes) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset || !had_bytes) {
      co_return;
    }
    if (ec == bhttp::error::header_limit) {
      co_await WriteRaw(stream, PlainReply(bhttp::status::request_header_fields_too_large,
                                           "431 Request Header Fields Too Large"),
                        options.write_timeout);
    } else if (ec == bhttp::error::body_limit) {
      co_await WriteRaw(stream, PlainReply(bhttp::status::payload_too_large, "request body too large\n"),
                        options.write_timeout);
    } else {
      co_await WriteRaw(stream, PlainReply(bhttp::status::bad_request, "400 Bad Request"), options.write_timeout);
    }
    co_await LingeringClose(stream);
  }

  // Closes our side, then reads and drops what the client is still sending for a moment, so that
  // closing does not reset the connection before the client has read our reply.
  static asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::milliseconds(500));
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < (4u << 20);) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      drained += n;
    }
  }
};

Server::Server(asio::any_io_executor executor, ServerOptions options, Handler handler)
    : Server(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(options), std::move(handler)) {}

Server::Server(std::vector<asio::any_io_executor> executors, ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(executors), std::move(options), std::move(handler))) {}

Server::~Server() = default;

std::uint16_t Server::BoundPort() const { return impl_->bound_port.load(); }

asio::awaitable<Status> Server::ListenAndServe() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->acceptor_strand, Impl::ListenAndServeOnStrand(impl), asio::use_awaitable);
}

asio::awaitable<Status> Server::Shutdown(const Context& ctx) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(impl->mu);
    impl->shutting_down = true;
    if (impl->acceptor) {
      asio::post(impl->acceptor_strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor->close(ec);
      });
    }
    for (auto& [id, c] : impl->conns) {
      if (c->state.load() == ConnState::kIdle) idle.push_back(c);
    }
  }
  for (auto& c : idle) c->close();
  // Requests in progress finish their reply and then close, since shutting_down is set.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool active = false;
    {
      std::lock_guard lock(impl->mu);
      for (auto& [id, c] : impl->conns) active = active || c->state.load() == ConnState::kActive;
    }
    if (!active) co_return Status{};
    if (auto err = ctx.Err()) co_return Fail(*err);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kAwait);
  }
}

}  // namespace orvanta::platform::http
