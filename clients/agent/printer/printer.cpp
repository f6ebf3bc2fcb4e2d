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

}  // namespace

// What a stop leaves to each step, and the timers of the steps waiting now.
struct Printer::Cutoff {
  static constexpr auto kGrace = std::chrono::milliseconds(300);
  bool stopped = false;
  Clock::time_point until = Clock::time_point::max();
  std::vector<asio::steady_timer*> waiting;
};

namespace {

// Runs `op` (an awaitable of tuple<error_code, ...>) against `deadline` (or the stop's cutoff, if
// sooner): its result, or nullopt when the deadline came first, in which case the operation has
// been cancelled.
template <class T>
asio::awaitable<std::optional<T>> Before(Printer::Cutoff& cut, Clock::time_point deadline, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::min(deadline, cut.until));
  cut.waiting.push_back(&timer);
  struct Leave {
    Printer::Cutoff& cut;
    asio::steady_timer* t;
    ~Leave() { std::erase(cut.waiting, t); }
  } leave{cut, &timer};
  auto result = co_await (std::move(op) || timer.async_wait(kTuple));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

std::string Seconds() { return fmt::format("{}s", Printer::kLimit.count()); }

// The conversation with a printer that answers, over any byte stream (a socket or a device).
template <class Stream>
class Conversation {
 public:
  Conversation(Stream& s, Printer::Cutoff& cut) : s_(s), cut_(cut) {}

  // `sent` counts the bytes that went out, also when the write fails.
  asio::awaitable<Step> Write(std::string_view bytes, std::string_view what, std::size_t* sent = nullptr) {
    auto r = co_await Before(cut_, Clock::now() + Printer::kLimit, asio::async_write(s_, asio::buffer(bytes), kTuple));
    if (!r) co_return std::unexpected(fmt::format("{} took longer than {}", what, Seconds()));
    auto [ec, n] = *r;
    if (sent != nullptr) *sent = n;
    if (ec) co_return std::unexpected(fmt::format("{}: {}", what, ec.message()));
    co_return Step{};
  }

  // Asks for a process ID response and waits up to `wait` for it; other bytes are passed over.
  asio::awaitable<Confirmation> Confirm(std::string_view id, Clock::duration wait) {
    if (Step st = co_await Write(ProcessIDRequest(id), "process id request"); !st) {
      co_return cut_.stopped ? Confirmation::kNotAsked : Confirmation::kMissing;
    }
    const std::string want = ProcessIDResponse(id);
    const auto deadline = Clock::now() + wait;
    std::string got;
    for (;;) {
      std::array<char, 64> buf{};
      auto r = co_await Before(cut_, deadline, s_.async_read_some(asio::buffer(buf), kTuple));
      if (!r || std::get<0>(*r)) co_return cut_.stopped ? Confirmation::kNotAsked : Confirmation::kMissing;
      got.append(buf.data(), std::get<1>(*r));
      if (got.find(want) != std::string::npos) co_return Confirmation::kConfirmed;
      if (got.size() > 256) got.erase(0, got.size() - want.size());
    }
  }

  // One status byte for DLE EOT n; bytes that are not status answers are passed over.
  asio::awaitable<std::expected<std::uint8_t, std::string>> Ask(int n) {
    if (Step st = co_await Write(StatusQuery(n), fmt::format("status request {}", n)); !st) {
      co_return std::unexpected(st.error());
    }
    const auto deadline = Clock::now() + Printer::kLimit;
    for (;;) {
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await Before(cut_, deadline, s_.async_read_some(asio::buffer(buf), kTuple));
      if (!r) co_return std::unexpected(fmt::format("no answer to status request {} within {}", n, Seconds()));
      auto [ec, got] = *r;
      if (ec) co_return std::unexpected(fmt::format("status request {}: {}", n, ec.message()));
      for (std::size_t i = 0; i < got; ++i) {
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

  // Status; then the ticket when the status allows, its confirmation when asked for, and status
  // again. Without a ticket, the probe for confirmations when asked for.
  asio::awaitable<Report> Run(const std::string* ticket, std::string_view id, std::optional<Clock::duration> wait) {
    Report before = co_await Status();
    if (!CanPrint(before.State)) co_return before;
    if (ticket == nullptr) {
      if (wait) before.Confirmed = co_await Confirm(id, *wait);
      co_return before;
    }
    std::size_t sent = 0;
    if (Step st = co_await Write(*ticket, "write", &sent); !st) {
      Report failed = NotResponding(st.error());
      failed.Started = sent > 0;
      co_return failed;
    }
    Confirmation confirmed = Confirmation::kNotAsked;
    if (wait) confirmed = co_await Confirm(id, *wait);
    Report after = co_await Status();
    after.Started = true;
    after.Written = true;
    after.Confirmed = confirmed;
    co_return after;
  }

 private:
  Stream& s_;
  Printer::Cutoff& cut_;
};

// One conversation with the printer: the ticket (or none, for a check), the process ID to confirm it
// with and how long to wait for it (none: not asked).
struct Job {
  const std::string* ticket;
  std::string_view id;
  std::optional<Clock::duration> wait;
  Printer::Cutoff& cut;
};

asio::awaitable<Report> OverTcp(const OutputTarget& t, const Job& job) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = t.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.Host, t.Port)
                                                                  : fmt::format("{}:{}", t.Host, t.Port);
  const auto deadline = Clock::now() + Printer::kLimit;
  tcp::resolver::results_type endpoints;
  if (error_code aec; asio::ip::make_address(t.Host, aec), !aec) {
    // An address needs no lookup (and no lookup thread).
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address(t.Host, aec), static_cast<unsigned short>(std::stoul(t.Port))), t.Host, t.Port);
  } else {
    tcp::resolver resolver(ex);
    auto r = co_await Before(job.cut, deadline, resolver.async_resolve(t.Host, t.Port, kTuple));
    if (!r) co_return NotResponding(fmt::format("look up {}: took longer than {}", t.Host, Seconds()));
    auto [ec, results] = std::move(*r);
    if (ec) co_return NotResponding(fmt::format("look up {}: {}", t.Host, ec.message()));
    endpoints = std::move(results);
  }
  tcp::socket socket(ex);
  auto r = co_await Before(job.cut, deadline, asio::async_connect(socket, endpoints, kTuple));
  if (!r) co_return NotResponding(fmt::format("connect {}: took longer than {}", where, Seconds()));
  if (auto [ec, endpoint] = *r; ec) co_return NotResponding(fmt::format("connect {}: {}", where, ec.message()));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Conversation<tcp::socket> talk(socket, job.cut);
  Report report = co_await talk.Run(job.ticket, job.id, job.wait);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return report;
}

// A device that the kernel can wait on (a USB printer) is asked for its status; anything else (a
// plain file, for one) only takes the bytes and counts as ready.
asio::awaitable<Report> OverFile(const OutputTarget& t, const Job& job) {
  const std::string* ticket = job.ticket;
  const int fd = ::open(t.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_APPEND);
  // A missing plain file is made, so that a file stands in for a printer from the first ticket on.
  // Never under /dev: there a missing path is a printer unplugged, and a file made in its place would
  // swallow the tickets.
  const int create = t.Path.starts_with("/dev/") ? 0 : O_CREAT;
  const int wfd = fd >= 0 ? fd : ::open(t.Path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_APPEND | create, 0644);
  if (wfd < 0) co_return NotResponding(fmt::format("open {}: {}", t.Path, std::strerror(errno)));
  struct stat st {};
  const bool device = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  if (device) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor);
    error_code ec;
    stream.assign(fd, ec);
    if (!ec) {
      Conversation<asio::posix::stream_descriptor> talk(stream, job.cut);
      co_return co_await talk.Run(ticket, job.id, job.wait);  // the descriptor closes the device
    }
  }
  Report report{Condition::kOk, "no status from a file", false};
  if (ticket != nullptr) {
    std::string_view rest = *ticket;
    while (!rest.empty()) {
      const ssize_t n = ::write(wfd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report = NotResponding(fmt::format("write {}: {}", t.Path, std::strerror(errno)));
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    report.Started = rest.size() < ticket->size();
    report.Written = rest.empty();
  }
  ::close(wfd);
  co_return report;
}

}  // namespace

std::string ProcessID(unsigned n) {
  static constexpr char kDigits[] = "01345789";
  std::string id(4, '0');
  for (int i = 3; i >= 0; --i, n /= 8) id[static_cast<std::size_t>(i)] = kDigits[n % 8];
  return id;
}

std::string ProcessIDRequest(std::string_view id) {
  return std::string("\x1d(H\x06\x00\x30\x30", 7) + std::string(id);
}

std::string ProcessIDResponse(std::string_view id) { return "\x37\x22" + std::string(id) + std::string(1, '\0'); }

Printer::Printer(asio::any_io_executor ex, OutputTarget target)
    : ex_(std::move(ex)), target_(std::move(target)), cutoff_(std::make_shared<Cutoff>()) {}

asio::awaitable<Report> Printer::Print(std::string ticket, std::optional<Clock::duration> confirmWait) {
  co_return co_await run(&ticket, confirmWait);
}

asio::awaitable<Report> Printer::Check(std::optional<Clock::duration> probeWait) { co_return co_await run(nullptr, probeWait); }

void Printer::Stop() {
  Cutoff& c = *cutoff_;
  if (c.stopped) return;
  c.stopped = true;
  c.until = Clock::now() + Cutoff::kGrace;
  for (asio::steady_timer* t : c.waiting) {
    if (t->expiry() > c.until) t->expires_at(c.until);  // ends the wait under way
  }
}

bool Printer::Stopped() const { return cutoff_->stopped; }

asio::awaitable<Report> Printer::run(const std::string* ticket, std::optional<Clock::duration> wait) {
  auto cut = cutoff_;  // kept alive across the awaits
  const std::string id = ProcessID(nextID_++ % 4096);
  const Job job{ticket, id, wait, *cut};
  if (target_.Type == OutputTarget::Kind::kTcp) co_return co_await OverTcp(target_, job);
  co_return co_await OverFile(target_, job);
}

}  // namespace orvanta::agent::printer
