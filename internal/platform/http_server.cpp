#include "internal/platform/http_server.h"
#include "internal/platform/watchdog.h"

#include <algorithm>
#include <array>
#include <atomic>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http_stream.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/parse.h"
#include "internal/platform/strings.h"

namespace orvanta::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16384;

enum class ConnState { kIdle, kActive };

struct Conn {
  std::uint64_t id = 0;
  // Written by the connection, read by Shutdown; paired with shutting_down so that at least one of
  // the two sees the other's write (both sequentially consistent).
  std::atomic<ConnState> state{ConnState::kIdle};
  // Closing goes through the connection's executor so it never races the connection's own I/O.
  std::function<void()> close;
};

// One connection's socket and its deadline. Touched only on the connection's executor.
struct Link {
  explicit Link(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  tcp::socket socket;
  // Closes the socket once the deadline has passed.
  Watchdog watchdog;
  Clock::time_point deadline = Clock::time_point::max();  // when the current phase must be over
  bool expired = false;  // the deadline passed and the socket was closed

  void SetDeadline(Clock::time_point d) {
    deadline = d;
    watchdog.Moved(d);
  }
  void Watch(const std::shared_ptr<Link>& self) {
    watchdog.Start(self, [this] { return deadline; },
                   [this] {
                     expired = true;
                     Close();
                     return false;
                   });
  }
  void Close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  // The server's interest ends: the watchdog stops and never touches the socket again.
  void Finish() { watchdog.Stop(); }
};

// The Date header's value, formatted once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// Replies that never carry a body (RFC 9110): informational, 204 and 304.
bool Bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool HeaderSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The head of a reply: status line, the handler's fields in order, then Date (unless given),
// Content-Length and the Connection field that keep-alive calls for. The fields that frame the
// message are the server's alone, and a field that would break the head (CR or LF) is dropped.
std::string ReplyHead(unsigned version, int status, const Headers& headers, std::size_t body_size, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(status)).push_back(' ');
  head.append(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  head.append("\r\n");
  bool has_date = false;
  for (const auto& [k, v] : headers.All()) {
    if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding") ||
        EqualFoldASCII(k, "Connection") || k.empty() || !HeaderSafe(k) || !HeaderSafe(v)) {
      continue;
    }
    has_date = has_date || EqualFoldASCII(k, "Date");
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_date) head.append("Date: ").append(HttpDate()).append("\r\n");
  if (!Bodiless(status)) head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  if (version == 10 && keep_alive) head.append("Connection: keep-alive\r\n");
  if (version != 10 && !keep_alive) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

// A raw reply for requests that never reach a handler (malformed, too large); the connection closes.
std::string PlainReply(int status, std::string_view body) {
  Headers h;
  h.Add("Content-Type", "text/plain; charset=utf-8");
  std::string out = ReplyHead(11, status, h, body.size(), false);
  out.append(body);
  return out;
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
  bool one_thread_each = false;                              // each executor is run by one thread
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

  Impl(ExecutorSet exs, ServerOptions opts, Handler h)
      : executor(exs.Executors.front()),
        connection_executors(std::move(exs.Executors)),
        one_thread_each(exs.OneThreadEach),
        acceptor_strand(asio::make_strand(executor)),
        options(std::move(opts)),
        handler(std::move(h)) {}

  Status Listen() {
    const std::string& p = options.Port;
    const std::optional<std::uint64_t> parsed = ParseUint64(p, 65535);
    if (!parsed) return Fail("listen tcp: address " + p + ": invalid port");
    const auto port = static_cast<std::uint16_t>(*parsed);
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
      auto conn_executor = ConnectionExecutor();
      auto [ec, socket] = co_await acceptor->async_accept(conn_executor, kAwait);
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
      asio::co_spawn(conn_executor, RunConnection(self, std::move(socket)), asio::detached);
    }
  }

  // The next connection's executor: the io_context's own when it has one thread, else a strand over
  // the io_context's own executor type (copying it, as every coroutine step does, then avoids a
  // second layer of type erasure).
  asio::any_io_executor ConnectionExecutor() {
    const auto& ex = connection_executors[next_executor++ % connection_executors.size()];
    if (one_thread_each) return ex;  // one thread per io_context: its executor already runs one thing at a time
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

  static asio::awaitable<void> RunConnection(std::shared_ptr<Impl> self, tcp::socket socket) {
    auto ex = socket.get_executor();
    auto link = std::make_shared<Link>(std::move(socket));
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = link->socket.remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
      link->socket.set_option(tcp::no_delay(true), ec);
    }
    std::weak_ptr<Link> weak = link;
    auto conn = self->Track([ex, weak] {
      asio::post(ex, [weak] {
        if (auto l = weak.lock()) l->Close();
      });
    });
    link->SetDeadline(Clock::now() + self->options.ReadTimeout);
    link->Watch(link);
    co_await self->ServeConnection(*link, conn, std::move(remote));
    link->Finish();
    self->Forget(conn);
  }

  // Feeds the parser from the buffer, reading more while it needs more; false on a read error or
  // a malformed request (`ec` tells which).
  static asio::awaitable<bool> ReadUntil(Link& link, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& parser, bool header_only,
                                         boost::system::error_code& ec, bool& had_bytes) {
    for (;;) {
      if (header_only ? parser.is_header_done() : parser.is_done()) co_return true;
      if (buffer.size() > 0) {
        had_bytes = true;
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec) continue;
        if (ec != bhttp::error::need_more) co_return false;
        ec.clear();
        // The parser needs the whole head in one piece: keep what it did not take and read more.
      }
      auto [rec, n] = co_await link.socket.async_read_some(buffer.prepare(kReadChunk), kAwait);
      if (rec == asio::error::eof) {
        parser.put_eof(ec);
        if (!ec) continue;
        co_return false;
      }
      if (rec) {
        ec = rec;
        co_return false;
      }
      buffer.commit(n);
    }
  }

  static asio::awaitable<boost::system::error_code> Write(Link& link, const std::string& head, std::string_view body) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(link.socket, bufs, kAwait);
    co_return ec;
  }

  asio::awaitable<void> ServeConnection(Link& link, std::shared_ptr<Conn> conn, std::string remote) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      // Wait for the first bytes of the next request: the idle state, which shutdown cuts short by
      // closing the socket. A new connection gets the read time-out for them, a kept-alive one the
      // idle time-out.
      auto read_deadline = Clock::now() + options.ReadTimeout;
      if (buffer.size() == 0) {
        // An idle connection holds no read buffer: wait until bytes are there, then take a buffer.
        buffer.shrink_to_fit();
        if (!first) link.SetDeadline(Clock::now() + options.IdleTimeout);
        auto [wec] = co_await link.socket.async_wait(tcp::socket::wait_read, kAwait);
        if (wec) co_return;
        auto [ec, n] = co_await link.socket.async_read_some(buffer.prepare(kReadChunk), kAwait);
        if (ec) co_return;
        buffer.commit(n);
        if (!first) read_deadline = Clock::now() + options.ReadTimeout;
      }
      first = false;
      if (!BecomeActive(conn)) co_return;
      // The request's state lives in a frame of its own, freed before the connection idles again.
      if (!co_await ServeRequest(link, buffer, remote, read_deadline)) co_return;
      if (!BecomeIdle(conn)) co_return;
    }
  }

  // Reads, serves and answers one request whose first bytes are in `buffer`; false when the
  // connection is to be closed.
  asio::awaitable<bool> ServeRequest(Link& link, beast::flat_buffer& buffer, const std::string& remote,
                                     Clock::time_point read_deadline) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.MaxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.MaxBodyBytes);
    link.SetDeadline(read_deadline);
    boost::system::error_code ec;
    bool had_bytes = false;
    if (!co_await ReadUntil(link, buffer, parser, true, ec, had_bytes)) {
      co_await ReplyToBadRead(link, ec, had_bytes);
      co_return false;
    }
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") && parser.get().version() >= 11 &&
        !parser.is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await Write(link, kContinue, {})) co_return false;
    }
    parser.eager(true);  // the head stopped the parser; the body is taken in as it comes
    if (!co_await ReadUntil(link, buffer, parser, false, ec, had_bytes)) {
      co_await ReplyToBadRead(link, ec, true);
      co_return false;
    }
    auto write_deadline = Clock::now() + options.WriteTimeout;
    auto beast_req = parser.release();
    const unsigned version = beast_req.version() == 10 ? 10 : 11;

    std::string head;
    std::string body;
    bool keep_alive = beast_req.keep_alive();
    auto split = SplitTarget(beast_req.target());
    if (!split) {
      head = PlainReply(400, "400 Bad Request: malformed request target");
      keep_alive = false;
    } else {
      Request req;
      req.Method = std::string(beast_req.method_string());
      req.Target = std::string(beast_req.target());
      req.Path = std::move(split->first);
      req.RawQuery = std::move(split->second);
      for (const auto& f : beast_req) req.Headers.Add(f.name_string(), f.value());
      req.Body = std::move(beast_req.body());
      req.RemoteAddress = remote;
      StreamHandover handover(link.socket, beast_req, buffer, [&link] { link.Finish(); });
      req.Handover = &handover;

      // The handler's own time is not limited here (its deadlines are its own); the write is.
      link.SetDeadline(Clock::time_point::max());
      Response out;
      try {
        out = co_await handler(req);
      } catch (const std::exception&) {
        out = TextError(500, "internal server error");
        keep_alive = false;
      }
      if (handover.IsTaken() || out.Hijacked) co_return false;  // the handler owns the connection now
      if (shutting_down.load()) keep_alive = false;
      head = ReplyHead(version, out.Status, out.Headers, out.Body.size(), keep_alive);
      if (beast_req.method() != bhttp::verb::head && !Bodiless(out.Status)) body = std::move(out.Body);
    }
    if (Clock::now() >= write_deadline || link.expired) co_return false;
    link.SetDeadline(write_deadline);
    auto wec = co_await Write(link, head, body);
    if (wec || !keep_alive) {
      boost::system::error_code ignored;
      link.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    co_return true;
  }

  // Answers a request that could not be read, where there is still someone to answer.
  asio::awaitable<void> ReplyToBadRead(Link& link, boost::system::error_code ec, bool had_bytes) {
    if (link.expired || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor || !had_bytes) {
      co_return;
    }
    std::string reply;
    if (ec == bhttp::error::header_limit) {
      reply = PlainReply(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      reply = PlainReply(413, "request body too large\n");
    } else {
      reply = PlainReply(400, "400 Bad Request");
    }
    link.SetDeadline(Clock::now() + options.WriteTimeout);
    if (co_await Write(link, reply, {})) co_return;
    co_await LingeringClose(link);
  }

  // Closes our side, then reads and drops what the client is still sending for a moment, so that
  // closing does not reset the connection before the client has read our reply.
  static asio::awaitable<void> LingeringClose(Link& link) {
    boost::system::error_code ignored;
    link.socket.shutdown(tcp::socket::shutdown_send, ignored);
    link.SetDeadline(Clock::now() + std::chrono::milliseconds(500));
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < (4u << 20);) {
      auto [ec, n] = co_await link.socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      drained += n;
    }
  }
};

Server::Server(asio::any_io_executor executor, ServerOptions options, Handler handler)
    : Server(ExecutorSet{.Executors = {std::move(executor)}, .OneThreadEach = false}, std::move(options), std::move(handler)) {}

Server::Server(ExecutorSet executors, ServerOptions options, Handler handler)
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
