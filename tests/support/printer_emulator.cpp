#include "tests/support/printer_emulator.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so a client that hangs
// up ends its coroutine with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The printer's thread runs the coroutines while test threads call the setters and getters. The
// fields from `received` down are touched only with `mu` held; Feed takes no lock itself and
// relies on Serve holding it.
struct PrinterEmulator::Impl {
  Impl() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // `connections` goes up before a client is served and `served` after, so they differ by one
  // while a client is connected. An accept error ends the loop for good.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      co_await Serve(std::move(socket));  // one client at a time; the next waits in the backlog
      {
        std::lock_guard lock(mu);
        ++served;
      }
      cv.notify_all();
    }
  }

  // Reads the commands that get an answer (DLE EOT n, GS ( H) and the cuts, a byte at a time. The
  // data of a raster image (GS v 0) and of the other GS ( functions (the QR code's) is passed over as
  // a printer does, so that dots that look like a command are not taken for one.
  struct Parser {
    // The state says how much of a command has been read, so a command may be split between two
    // reads at any byte. GS ( goes through kGsParen, kGsParenFn, kLength and kParams; a raster
    // image through kGsRaster, kRasterMode, kRasterSize and kSkip.
    enum State { kText, kDle, kDleEot, kGs, kGsParen, kGsParenFn, kLength, kParams, kGsV, kGsRaster, kRasterMode,
                 kRasterSize, kSkip };
    State state = kText;
    // Data bytes of the current command still to come. Between kGsParenFn and kLength it holds
    // just the low byte of the length.
    std::size_t left = 0;
    std::uint8_t function = 0;
    std::string params;
  };

  // One byte in; `answers` gets what the printer sends back; true when a ticket was cut.
  bool Feed(Parser& p, uint8_t b, std::string& answers) {
    using S = Parser::State;
    switch (p.state) {
      case S::kDleEot:
        // A real printer answers a status request as soon as it arrives, wherever it stands.
        if (b >= 1 && b <= 4 && !silent) answers.push_back(static_cast<char>(status[b - 1]));
        p.state = S::kText;
        return false;
      case S::kDle: p.state = b == 0x04 ? S::kDleEot : S::kText; return false;
      case S::kGs:
        p.state = b == '(' ? S::kGsParen : b == 'V' ? S::kGsV : b == 'v' ? S::kGsRaster : S::kText;
        return false;
      // This byte is the cut's mode. Whatever its value, the cut counts now.
      case S::kGsV: p.state = S::kText; return true;
      case S::kGsRaster: p.state = b == '0' ? S::kRasterMode : S::kText; return false;
      case S::kRasterMode:
        p.params.clear();
        p.state = S::kRasterSize;
        return false;
      case S::kRasterSize:
        p.params.push_back(static_cast<char>(b));
        if (p.params.size() == 4) {
          auto at = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<uint8_t>(p.params[k])); };
          // Width in bytes times height in dots, both low byte first: 48, 0, 100, 0 gives 48 * 100
          // = 4800 bytes to pass over.
          p.left = (at(0) + 256 * at(1)) * (at(2) + 256 * at(3));
          // An empty image must go straight back to text: kSkip decrements before it compares, so
          // a count of zero would wrap around.
          p.state = p.left == 0 ? S::kText : S::kSkip;
        }
        return false;
      case S::kSkip:
        if (--p.left == 0) p.state = S::kText;
        return false;
      case S::kGsParen:
        p.function = b;
        p.state = S::kGsParenFn;
        return false;
      case S::kGsParenFn:
        p.left = b;
        p.state = S::kLength;
        return false;
      case S::kLength:
        // The length's high byte: 3 then 1 makes 3 + 256 = 259.
        p.left += static_cast<std::size_t>(b) << 8;
        p.params.clear();
        p.state = p.left == 0 ? S::kText : S::kParams;
        return false;
      case S::kParams:
        // Other functions are counted down without being kept, so `params` stays empty for them.
        if (p.function == 'H') p.params.push_back(static_cast<char>(b));
        if (--p.left == 0) {
          p.state = S::kText;
          // Function 48: the process ID comes back once everything before it is done.
          if (p.function == 'H' && p.params.size() == 6 && p.params[0] == 0x30 && p.params[1] == 0x30 && confirms) {
            // Seven bytes: 0x37, 0x22, the four ID bytes after the two leading 0x30, and a NUL.
            // The NUL needs the sized constructor, as a literal would end at it and add nothing.
            answers += "\x37\x22" + p.params.substr(2) + std::string(1, '\0');
            ++confirmations;
          }
        }
        return false;
      case S::kText: break;
    }
    p.state = b == 0x10 ? S::kDle : (b == 0x1D ? S::kGs : S::kText);
    return false;
  }

  // Returns when the client closes, a write fails or the drop limit is reached. The byte count and
  // the parser belong to this connection, so the limit starts afresh for the next client and a
  // half-sent command does not leak into it.
  asio::awaitable<void> Serve(tcp::socket socket) {
    std::size_t count = 0;
    Parser parser;
    for (;;) {
      std::array<char, 512> buf{};
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      std::string answers;
      std::size_t limit = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::function<void(std::size_t)> hook;
        std::size_t cut_count = 0;
        {
          std::lock_guard lock(mu);
          limit = drop_after;
          // Bytes of this read beyond the limit are not recorded: with a limit of 100 and a first
          // read of 512, exactly 100 are received.
          if (limit != 0 && count == limit) break;
          const auto b = static_cast<uint8_t>(buf[i]);
          received.push_back(static_cast<char>(b));
          ++count;
          if (Feed(parser, b, answers)) {
            cut_count = ++cuts;
            // Copied under the lock, so OnCut may replace the hook while this one runs.
            hook = on_cut;
          }
        }
        if (hook) hook(cut_count);  // outside the lock: the hook may ask the emulator
      }
      // Answers are gathered over the whole read and sent after its hooks have returned, and
      // before a drop.
      if (!answers.empty()) {
        if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(answers), kTuple); wec) co_return;
      }
      if (limit != 0 && count >= limit) {
        // A reset, as from a printer that lost power or its network midway.
        boost::system::error_code ignored;
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string received;
  std::array<uint8_t, 4> status = StatusOf(Condition::kOk);
  bool silent = false;
  std::size_t drop_after = 0;
  bool confirms = true;
  std::size_t confirmations = 0;
  std::size_t cuts = 0;
  std::function<void(std::size_t)> on_cut;
  std::size_t connections = 0;
  std::size_t served = 0;
};

// The acceptor already listens once Impl is built, so a client may connect at once. The coroutine
// is spawned before the thread starts because run() returns immediately when there is no work.
PrinterEmulator::PrinterEmulator() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// stop() ends the loop even with a client still connected; the join waits for a hook in progress
// and is required before the std::thread is destroyed.
PrinterEmulator::~PrinterEmulator() {
  impl_->io.stop();
  impl_->thread.join();
}

// The acceptor binds port 0, so the system picks a free port, which is read back here.
uint16_t PrinterEmulator::Port() const { return impl_->acceptor.local_endpoint().port(); }
std::string PrinterEmulator::URL() const { return "tcp://127.0.0.1:" + std::to_string(Port()); }

std::array<uint8_t, 4> PrinterEmulator::StatusOf(Condition c) {
  // Bits 1 and 4 of every answer are set, as on real printers. A printer out of paper or with its
  // cover open is offline too, as real ones are.
  std::array<uint8_t, 4> s = {0x12, 0x12, 0x12, 0x12};
  switch (c) {
    case Condition::kOk: break;
    case Condition::kPaperNearEnd: s[3] |= 0x0C; break;
    // Gives 1A 32 12 7E: the paper byte carries the near-end bits 0x0C along with the paper-out
    // bits 0x60.
    case Condition::kPaperOut: s[0] |= 0x08; s[1] |= 0x20; s[3] |= 0x6C; break;
    case Condition::kCoverOpen: s[0] |= 0x08; s[1] |= 0x04; break;
    case Condition::kOffline: s[0] |= 0x08; break;
    case Condition::kError: s[1] |= 0x40; s[2] |= 0x08; break;  // not offline: that would be named first
  }
  return s;
}

void PrinterEmulator::SetCondition(Condition c) { SetStatus(StatusOf(c)); }

void PrinterEmulator::SetStatus(const std::array<uint8_t, 4>& answers) {
  std::lock_guard lock(impl_->mu);
  impl_->status = answers;
}

void PrinterEmulator::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

// Also applies to a connection already open: one that is past `n` is reset after its next read.
void PrinterEmulator::DropAfter(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->drop_after = n;
}

void PrinterEmulator::SetConfirms(bool confirms) {
  std::lock_guard lock(impl_->mu);
  impl_->confirms = confirms;
}

void PrinterEmulator::OnCut(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->on_cut = std::move(hook);
}

std::size_t PrinterEmulator::Cuts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cuts;
}

std::size_t PrinterEmulator::Confirmations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->confirmations;
}

std::string PrinterEmulator::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::string> PrinterEmulator::Printed() const {
  std::vector<std::string> out;
  for (std::string& line : DecodeEscPos(Received())) {
    if (!line.starts_with("[status ") && !line.starts_with("[process id ")) out.push_back(std::move(line));
  }
  return out;
}

std::size_t PrinterEmulator::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// `served` is a total since construction, so `n` is too: to wait for a second client, pass 2.
// Returns false on timeout.
bool PrinterEmulator::WaitServed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->served >= n; });
}

// Each round looks at up to three bytes and takes a command only when the argument bytes it checks
// for are present. A command cut short falls through to the last branches, so ESC t at the very
// end becomes "[byte 1b]" and the text "t".
std::vector<std::string> DecodeEscPos(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string text;
  bool in_text = false;
  // `in_text` tells an empty line from no line: a lone line feed yields "", while two commands in
  // a row yield nothing between them.
  auto flush = [&] {
    if (in_text) lines.push_back(std::move(text));
    text.clear();
    in_text = false;
  };
  auto command = [&](std::string c) {
    flush();
    lines.push_back("[" + std::move(c) + "]");
  };
  // Gives -1 past the end, so the `>= 0` tests below double as bounds checks.
  auto at = [&](std::size_t i) -> int { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : -1; };
  auto onOff = [](int n) { return (n & 1) != 0 ? "on" : "off"; };
  for (std::size_t i = 0; i < bytes.size();) {
    const int b = at(i);
    const int c = at(i + 1);
    const int n = at(i + 2);
    if (b == 0x1B && c == '@') {
      command("init");
      i += 2;
    } else if (b == 0x1B && c == 't' && n >= 0) {
      command(fmt::format("codepage {}", n));
      i += 3;
    } else if (b == 0x1B && c == 'a' && n >= 0) {
      static constexpr const char* kAlign[] = {"left", "center", "right"};
      // Accepts both the number and its ASCII digit: 1 and 49 ('1') both give "center".
      command(fmt::format("align {}", kAlign[(n % 48) % 3]));
      i += 3;
    } else if (b == 0x1B && c == 'E' && n >= 0) {
      command(fmt::format("bold {}", onOff(n)));
      i += 3;
    } else if (b == 0x1B && c == 'd' && n >= 0) {
      command(fmt::format("feed {}", n));
      i += 3;
    } else if (b == 0x1B && c == 'B' && n >= 0 && at(i + 3) >= 0) {
      command(fmt::format("beep {} {}", n, at(i + 3)));
      i += 4;
    } else if (b == 0x1D && c == 'B' && n >= 0) {
      command(fmt::format("invert {}", onOff(n)));
      i += 3;
    } else if (b == 0x1D && c == '!' && n >= 0) {
      command(fmt::format("size {:02x}", n));
      i += 3;
    } else if (b == 0x1D && c == 'V' && n >= 0) {
      const bool partial = n == 1 || n == 49 || n == 66;
      command(partial ? "cut partial" : "cut full");
      // Modes from 65 on carry one more byte, the feed before the cut.
      i += n >= 65 ? 4 : 3;
    } else if (b == 0x1D && c == 'v' && n == '0' && at(i + 7) >= 0) {
      // A raster image: its size, not its dots.
      const std::size_t w = static_cast<std::size_t>(at(i + 4) + 256 * at(i + 5));
      const std::size_t h = static_cast<std::size_t>(at(i + 6) + 256 * at(i + 7));
      command(fmt::format("image {}x{}", w * 8, h));
      // Eight header bytes, then the dots: 48 bytes by 100 rows shows as "image 384x100" and moves
      // on by 4808.
      i += 8 + w * h;
    } else if (b == 0x1D && c == '(' && n == 'k' && at(i + 4) >= 0) {
      // The QR code's functions: its data is shown, the settings and the print are not.
      const std::size_t len = static_cast<std::size_t>(at(i + 3) + 256 * at(i + 4));
      const std::string_view fn = bytes.substr(std::min(bytes.size(), i + 5), len);
      // The data follows the three bytes matched here: "1P0HELLO" becomes "[qr HELLO]".
      if (fn.starts_with("1P0")) command("qr " + std::string(fn.substr(3)));
      if (fn.starts_with("1Q0")) command("qr print");
      i += 5 + len;
    } else if (b == 0x1D && c == '(' && n == 'H' && at(i + 4) >= 0) {
      const std::size_t len = static_cast<std::size_t>(at(i + 3)) | static_cast<std::size_t>(at(i + 4)) << 8;
      const std::string_view params = bytes.substr(std::min(bytes.size(), i + 5), len);
      if (params.size() == 6 && params[0] == 0x30 && params[1] == 0x30) {
        command(fmt::format("process id {}", params.substr(2)));
      } else {
        command(fmt::format("gs ( H {} bytes", len));
      }
      i += 5 + len;
    } else if (b == 0x10 && c == 0x04 && n >= 0) {
      command(fmt::format("status {}", n));
      i += 3;
    } else if (b == '\n') {
      // Set even without text before it, so that flush keeps a blank line.
      in_text = true;
      flush();
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      command(fmt::format("byte {:02x}", b));
      ++i;
    } else {
      in_text = true;
      if (b >= 0x80) {
        text += fmt::format("\\x{:02x}", b);
      } else {
        text.push_back(static_cast<char>(b));
      }
      ++i;
    }
  }
  // Text without a closing line feed still becomes a line.
  flush();
  return lines;
}

}  // namespace orvanta::testing
