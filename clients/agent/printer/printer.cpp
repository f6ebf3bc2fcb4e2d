/*
 * Sends a ticket to a printer, or only asks for its state, over a TCP socket or a file opened for
 * that one call. Print and Check share run, which picks OverTcp or OverFile by the target's type;
 * a null ticket means a check. Where the stream can answer, Conversation collects four status
 * bytes, writes the ticket only if they allow it, and asks again. Its reads and writes run against
 * a deadline through Before, and a step that fails or runs late becomes a kNotResponding report
 * with the reason in Detail.
 */
#include "clients/agent/printer/printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace orvanta::agent::printer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
// Completions arrive as a tuple with the error code in front, not as an exception. Before depends
// on this: || waits for the first side that ends without throwing, so a thrown error would leave
// it waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// A step that failed: the printer counts as not responding, with what went wrong.
using Step = std::expected<void, std::string>;

Report NotResponding(std::string detail) { return Report{Condition::kNotResponding, std::move(detail), false}; }

// Runs `op` (an awaitable of tuple<error_code, ...>) against `deadline`: its result, or nullopt when
// the deadline came first, in which case the operation has been cancelled.
template <class T>
asio::awaitable<std::optional<T>> Before(Clock::time_point deadline, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(kTuple));
  // Alternative 1 is the timer. Alternative 0 is the operation's own tuple, whose error code the
  // caller still has to check.
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

std::string Seconds() { return fmt::format("{}s", Printer::kLimit.count()); }

// The conversation with a printer that answers, over any byte stream (a socket or a device).
template <class Stream>
class Conversation {
 public:
  explicit Conversation(Stream& s) : s_(s) {}

  // Both parameters are views, so their owners must live until the co_await ends; the temporaries
  // that Ask passes last for that whole expression.
  asio::awaitable<Step> Write(std::string_view bytes, std::string_view what) {
    // async_write completes once all bytes are taken or an error occurs, so one limit covers the
    // whole ticket, not each piece of it.
    auto r = co_await Before(Clock::now() + Printer::kLimit, asio::async_write(s_, asio::buffer(bytes), kTuple));
    if (!r) co_return std::unexpected(fmt::format("{} took longer than {}", what, Seconds()));
    if (auto [ec, n] = *r; ec) co_return std::unexpected(fmt::format("{}: {}", what, ec.message()));
    co_return Step{};
  }

  // One status byte for DLE EOT n; bytes that are not status answers are passed over.
  asio::awaitable<std::expected<std::uint8_t, std::string>> Ask(int n) {
    if (Step st = co_await Write(StatusQuery(n), fmt::format("status request {}", n)); !st) {
      co_return std::unexpected(st.error());
    }
    // Set once, before the loop, so that stray bytes do not extend the wait. Sending the request
    // had a limit of its own.
    const auto deadline = Clock::now() + Printer::kLimit;
    for (;;) {
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await Before(deadline, s_.async_read_some(asio::buffer(buf), kTuple));
      if (!r) co_return std::unexpected(fmt::format("no answer to status request {} within {}", n, Seconds()));
      auto [ec, got] = *r;
      if (ec) co_return std::unexpected(fmt::format("status request {}: {}", n, ec.message()));
      for (std::size_t i = 0; i < got; ++i) {
        // The test does not know n: only sending one request at a time and waiting for its answer
        // ties a byte to its request. The rest of the buffer is dropped.
        if (IsStatusByte(buf[i])) co_return buf[i];
      }
    }
  }

  asio::awaitable<Report> Status() {
    StatusBytes s{};
    for (int n = 1; n <= 4; ++n) {
      auto b = co_await Ask(n);
      if (!b) co_return NotResponding(b.error());
      // Request n fills slot n - 1, the order in which Classify unpacks the bytes.
      s[n - 1] = *b;
    }
    const Condition c = Classify(s);
    co_return Report{c, fmt::format("status {:02x} {:02x} {:02x} {:02x}", s[0], s[1], s[2], s[3]), false};
  }

  // Status, the ticket when the status allows, status again.
  asio::awaitable<Report> Run(const std::string* ticket) {
    Report before = co_await Status();
    if (ticket == nullptr || !CanPrint(before.State)) co_return before;
    // Written stays false here, although part of the ticket may already have gone out.
    if (Step st = co_await Write(*ticket, "write"); !st) co_return NotResponding(st.error());
    Report after = co_await Status();
    // True whatever the second status says. If the paper ran out during the ticket, the report
    // holds kPaperOut with Written true, which is why a caller has to look at both.
    after.Written = true;
    co_return after;
  }

 private:
  Stream& s_;
};

asio::awaitable<Report> OverTcp(const OutputTarget& t, const std::string* ticket) {
  auto ex = co_await asio::this_coro::executor;
  // A colon in the host means an IPv6 address: "::1" and "9100" become "[::1]:9100".
  const std::string where = t.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.Host, t.Port)
                                                                  : fmt::format("{}:{}", t.Host, t.Port);
  // Lookup and connect share this deadline, so time spent on the lookup is taken from the connect.
  const auto deadline = Clock::now() + Printer::kLimit;
  tcp::resolver::results_type endpoints;
  // The port conversion in this branch expects digits within the TCP range, which is what
  // ParseOutput yields.
  if (error_code aec; asio::ip::make_address(t.Host, aec), !aec) {
    // An address needs no lookup (and no lookup thread).
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address(t.Host, aec), static_cast<unsigned short>(std::stoul(t.Port))), t.Host, t.Port);
  } else {
    tcp::resolver resolver(ex);
    auto r = co_await Before(deadline, resolver.async_resolve(t.Host, t.Port, kTuple));
    if (!r) co_return NotResponding(fmt::format("look up {}: took longer than {}", t.Host, Seconds()));
    auto [ec, results] = std::move(*r);
    if (ec) co_return NotResponding(fmt::format("look up {}: {}", t.Host, ec.message()));
    endpoints = std::move(results);
  }
  tcp::socket socket(ex);
  auto r = co_await Before(deadline, asio::async_connect(socket, endpoints, kTuple));
  if (!r) co_return NotResponding(fmt::format("connect {}: took longer than {}", where, Seconds()));
  if (auto [ec, endpoint] = *r; ec) co_return NotResponding(fmt::format("connect {}: {}", where, ec.message()));
  error_code ignored;
  // Status requests are three bytes long; without this option the stack may hold such small writes
  // back to merge them. A failure to set it is not fatal.
  socket.set_option(tcp::no_delay(true), ignored);
  Conversation<tcp::socket> talk(socket);
  Report report = co_await talk.Run(ticket);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return report;
}

// A device that the kernel can wait on (a USB printer) is asked for its status; anything else (a
// plain file, for one) only takes the bytes and counts as ready.
asio::awaitable<Report> OverFile(const OutputTarget& t, const std::string* ticket) {
  // Non-blocking mode suits the asynchronous stream, O_NOCTTY keeps a terminal device from
  // becoming the controlling one, and O_APPEND adds to a plain file instead of overwriting it.
  // Without O_CREAT the path must already exist.
  const int fd = ::open(t.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_APPEND);
  // A path that cannot be opened for reading and writing may still accept writes. It is then never
  // asked for its status, as fd stays negative.
  const int wfd = fd >= 0 ? fd : ::open(t.Path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_APPEND);
  if (wfd < 0) co_return NotResponding(fmt::format("open {}: {}", t.Path, std::strerror(errno)));
  struct stat st {};
  const bool device = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  if (device) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor);
    error_code ec;
    stream.assign(fd, ec);
    // If the stream cannot take the descriptor, fd is still ours: the code goes on to the plain
    // write below and closes it there.
    if (!ec) {
      Conversation<asio::posix::stream_descriptor> talk(stream);
      co_return co_await talk.Run(ticket);  // the descriptor closes the device
    }
  }
  Report report{Condition::kOk, "no status from a file", false};
  if (ticket != nullptr) {
    std::string_view rest = *ticket;
    while (!rest.empty()) {
      // A write may take only part of the bytes, so the loop drops what was taken and goes on; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(wfd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report = NotResponding(fmt::format("write {}: {}", t.Path, std::strerror(errno)));
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    report.Written = rest.empty();
  }
  ::close(wfd);
  co_return report;
}

}  // namespace

Printer::Printer(asio::any_io_executor ex, OutputTarget target) : ex_(std::move(ex)), target_(std::move(target)) {}

// The ticket is held by value in this coroutine, so the pointer stays valid until run has
// finished.
asio::awaitable<Report> Printer::Print(std::string ticket) { co_return co_await run(&ticket); }

asio::awaitable<Report> Printer::Check() { co_return co_await run(nullptr); }

asio::awaitable<Report> Printer::run(const std::string* ticket) {
  if (target_.Type == OutputTarget::Kind::kTcp) co_return co_await OverTcp(target_, ticket);
  co_return co_await OverFile(target_, ticket);
}

}  // namespace orvanta::agent::printer
