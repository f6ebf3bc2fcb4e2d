#include "clients/agent/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include <fmt/format.h>

namespace orvanta::agent::ledger {
namespace {

using Result = std::expected<void, std::string>;

// The first line of every ledger; the figure after "unsure-until=" is Complete's bound.
constexpr std::string_view kHeader = "orvanta-agent ledger 1 unsure-until=";

std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The folder of `path`, for syncing a rename into it.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result SyncFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open", folder));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(Errno("sync", folder));
  return {};
}

Result WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Errno("write", path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Two independent 64-bit hashes of the ID: a collision of both is beyond any ledger's size.
void Digest(std::string_view id, std::uint64_t& hi, std::uint64_t& lo) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  hi = h;
  lo = std::hash<std::string_view>{}(id);
}

bool Before(const Ledger::Entry& a, const Ledger::Entry& b) { return a.Hi != b.Hi ? a.Hi < b.Hi : a.Lo < b.Lo; }
bool Same(const Ledger::Entry& a, const Ledger::Entry& b) { return a.Hi == b.Hi && a.Lo == b.Lo; }

// IDs go into the file with blanks, control bytes, bytes from 0x7f on and "%" written as %XX, so
// that a record is always one line of four fields.
std::string Escape(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int a = hex(text[i + 1]), b = hex(text[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a << 4 | b));
    i += 2;
  }
  return out;
}

std::string RecordLine(std::int64_t at, std::uint32_t round, Mark state, std::string_view id) {
  return fmt::format("{} {} {} {}\n", at, round, state == Mark::kPrinted ? 'p' : 'm', Escape(id));
}

template <class T>
bool Number(std::string_view& rest, T& out) {
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + blank, out);
  if (ec != std::errc() || ptr != rest.data() + blank) return false;
  rest.remove_prefix(blank + 1);
  return true;
}

// One record line (without its line feed): "<unix seconds> <round> <p|m> <escaped task ID>".
std::expected<Ledger::Entry, std::string> ParseRecord(std::string_view line) {
  Ledger::Entry e;
  std::string_view rest = line;
  if (!Number(rest, e.At)) return std::unexpected("bad time");
  if (!Number(rest, e.Round)) return std::unexpected("bad replay round");
  if (rest.size() < 2 || (rest[0] != 'p' && rest[0] != 'm') || rest[1] != ' ') return std::unexpected("bad mark");
  e.State = rest[0] == 'p' ? Mark::kPrinted : Mark::kPartial;
  rest.remove_prefix(2);
  auto id = Unescape(rest);
  if (!id || id->empty()) return std::unexpected("bad task id");
  Digest(*id, e.Hi, e.Lo);
  return e;
}

std::optional<std::int64_t> ParseHeader(std::string_view line) {
  if (!line.starts_with(kHeader)) return std::nullopt;
  line.remove_prefix(kHeader.size());
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || ptr != line.data() + line.size()) return std::nullopt;
  return v;
}

// Reads a file a line at a time through a small buffer, so that a large ledger never sits in
// memory whole.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}

  // The next line without its line feed; false at the end. A last line without a line feed is a
  // torn record (the process died while appending it): it is reported by Torn, not returned.
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        ssize_t n;
        do n = ::read(fd_, buf_, sizeof buf_); while (n < 0 && errno == EINTR);
        if (n < 0) {
          failed_ = errno;
          return false;
        }
        if (n == 0) {
          torn_ = !line.empty();
          return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl == nullptr) {
        line.append(start, len_ - pos_);
        pos_ = len_;
        if (line.size() > kLongest) {
          long_ = true;
          return false;
        }
        continue;
      }
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      line.append(start, n);
      pos_ += n + 1;
      return true;
    }
  }

  bool Torn() const { return torn_; }
  bool TooLong() const { return long_; }
  int Failed() const { return failed_; }

 private:
  static constexpr std::size_t kLongest = 64 * 1024;
  int fd_;
  char buf_[16 * 1024];
  std::size_t pos_ = 0, len_ = 0;
  bool torn_ = false, long_ = false;
  int failed_ = 0;
};

// Writes `header` and then what `fill` appends into a temporary file beside `path`, syncs it and
// renames it over `path`.
template <class Fill>
Result Replace(const std::string& path, std::int64_t unsureUntil, Fill&& fill) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(Errno("create", tmp));
  std::string out = fmt::format("{}{}\n", kHeader, unsureUntil);
  Result r = fill(out, [&](std::string& chunk) -> Result {
    if (chunk.size() < 64 * 1024) return {};
    Result w = WriteAll(fd, chunk, tmp);
    chunk.clear();
    return w;
  });
  if (r) r = WriteAll(fd, out, tmp);
  if (r && ::fsync(fd) != 0) r = std::unexpected(Errno("sync", tmp));
  ::close(fd);
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = std::unexpected(Errno("rename", tmp));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return SyncFolder(path);
}

std::string UtcStamp(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&s, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

}  // namespace

Ledger::Ledger(Ledger&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      entries_(std::move(o.entries_)),
      lines_(o.lines_),
      unsureUntil_(o.unsureUntil_),
      compacted_(o.compacted_) {}

Ledger& Ledger::operator=(Ledger&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    entries_ = std::move(o.entries_);
    lines_ = o.lines_;
    unsureUntil_ = o.unsureUntil_;
    compacted_ = o.compacted_;
  }
  return *this;
}

Ledger::~Ledger() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Ledger::Opened, std::string> Ledger::Open(std::string path, Clock::time_point now) {
  Opened out{Ledger(), {}};
  Ledger& l = out.Book;
  l.path_ = std::move(path);
  bool rewrite = false;
  std::string damage;  // why the file cannot be read; empty when it can

  const int in = ::open(l.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) return std::unexpected(Errno("open", l.path_));
  struct stat st {};
  if (in >= 0 && (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(in);
    return std::unexpected(fmt::format("open {}: not a regular file", l.path_));
  }
  if (in < 0) {
    rewrite = true;  // a new ledger
  } else {
    // Room for the records at the length of a line with a UUID, so that loading a large ledger does
    // not double its memory while it grows.
    l.entries_.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 48, kMaxRecords * 2));
    Lines lines(in);
    std::string line;
    std::size_t number = 0;
    if (!lines.Next(line)) {
      // An empty file (created, then killed before its header was synced) is as good as none.
      if (lines.Failed() == 0 && !lines.TooLong()) {
        rewrite = true;
      } else {
        damage = "line 1: unreadable";
      }
    } else if (auto until = ParseHeader(line); !until) {
      damage = "line 1: not a ledger header";
    } else {
      l.unsureUntil_ = *until;
      number = 1;
      while (lines.Next(line)) {
        ++number;
        auto e = ParseRecord(line);
        if (!e) {
          damage = fmt::format("line {}: {}", number, e.error());
          break;
        }
        l.entries_.push_back(*e);
      }
      if (damage.empty() && lines.Failed() != 0) damage = fmt::format("read: {}", std::strerror(lines.Failed()));
      if (damage.empty() && lines.TooLong()) damage = fmt::format("line {}: too long", number + 1);
      rewrite = rewrite || lines.Torn();
    }
    ::close(in);
  }

  if (!damage.empty()) {
    const std::string aside = l.path_ + ".damaged-" + UtcStamp(now);
    if (::rename(l.path_.c_str(), aside.c_str()) != 0) return std::unexpected(Errno("set aside", l.path_));
    out.SetAside = fmt::format("ledger {} is damaged ({}): set aside as {}, starting a new one", l.path_, damage, aside);
    l.entries_.clear();
    l.entries_.shrink_to_fit();
    // The records in the damaged file could be as old as the ledger keeps any.
    l.unsureUntil_ = UnixSeconds(now + kKeep);
    rewrite = true;
  }

  l.lines_ = l.entries_.size();
  // The latest record of each task wins. Sorted in place (a large ledger gets no second copy): by
  // digest, then round, then time, a printed record after a partial one of the same second, the
  // order in which records of one task are written; the last of each digest is kept.
  std::sort(l.entries_.begin(), l.entries_.end(), [](const Entry& a, const Entry& b) {
    if (!Same(a, b)) return Before(a, b);
    if (a.Round != b.Round) return a.Round < b.Round;
    if (a.At != b.At) return a.At < b.At;
    return a.State == Mark::kPartial && b.State == Mark::kPrinted;
  });
  auto last = l.entries_.begin();
  for (auto it = l.entries_.begin(); it != l.entries_.end(); ++it) {
    auto next = it + 1;
    if (next != l.entries_.end() && Same(*it, *next)) continue;
    *last++ = *it;
  }
  l.entries_.erase(last, l.entries_.end());
  const std::size_t before = l.entries_.size();
  l.dropBeyondBounds(now);
  if (l.entries_.size() != before || l.lines_ > 2 * l.entries_.size() + 1024) rewrite = true;
  if (l.entries_.capacity() > l.entries_.size() + l.entries_.size() / 4 + 64) {
    l.entries_.shrink_to_fit();
    l.entries_.reserve(l.entries_.size() + l.entries_.size() / 8 + 64);
  }

  if (rewrite) {
    if (auto r = l.compact(now); !r) return std::unexpected(r.error());
  } else {
    l.compacted_ = now;
  }
  l.fd_ = ::open(l.path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (l.fd_ < 0) return std::unexpected(Errno("open", l.path_));
  return out;
}

std::optional<Record> Ledger::Find(std::string_view taskID, Clock::time_point now) const {
  Entry key;
  Digest(taskID, key.Hi, key.Lo);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, Before);
  if (it == entries_.end() || !Same(*it, key)) return std::nullopt;
  const auto at = Clock::time_point(std::chrono::seconds(it->At));
  if (at < now - kKeep) return std::nullopt;
  return Record{it->Round, it->State, at};
}

bool Ledger::Complete(Clock::time_point now) const { return UnixSeconds(now) >= unsureUntil_; }

std::expected<void, std::string> Ledger::Note(std::string_view taskID, std::uint32_t round, Mark state,
                                              Clock::time_point now) {
  if (fd_ < 0) return std::unexpected(fmt::format("ledger {} is not open", path_));
  Entry e;
  Digest(taskID, e.Hi, e.Lo);
  e.At = UnixSeconds(now);
  e.Round = round;
  e.State = state;
  if (auto w = WriteAll(fd_, RecordLine(e.At, round, state, taskID), path_); !w) return w;
  if (::fdatasync(fd_) != 0) return std::unexpected(Errno("sync", path_));
  ++lines_;

  auto it = std::lower_bound(entries_.begin(), entries_.end(), e, Before);
  if (it != entries_.end() && Same(*it, e)) {
    *it = e;
  } else {
    if (entries_.size() == entries_.capacity()) {
      entries_.reserve(std::min(entries_.capacity() + entries_.capacity() / 4 + 64, kMaxRecords + kMaxRecords / 100 + 1));
      it = std::lower_bound(entries_.begin(), entries_.end(), e, Before);
    }
    entries_.insert(it, e);
  }

  // The file is rewritten when it holds twice what it needs to, and daily so that expired records
  // leave it; a failure here loses nothing (the record above is synced), so it is only retried later.
  const std::size_t held = entries_.size();
  if (held > kMaxRecords) dropBeyondBounds(now);
  if (entries_.size() != held || lines_ > 2 * entries_.size() + 1024 || now - compacted_ > std::chrono::hours(24)) {
    if (compact(now)) {
      ::close(fd_);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd_ < 0) return std::unexpected(Errno("open", path_));
    }
  }
  return {};
}

void Ledger::dropBeyondBounds(Clock::time_point now) {
  const std::int64_t oldest = UnixSeconds(now - kKeep);
  std::erase_if(entries_, [&](const Entry& e) { return e.At < oldest; });
  if (entries_.size() <= kMaxRecords) return;
  // The oldest go, a hundredth more than needed, so that a full ledger is not rewritten at every
  // record.
  const std::size_t drop = entries_.size() - kMaxRecords + kMaxRecords / 100;
  std::vector<std::int64_t> times;
  times.reserve(entries_.size());
  for (const Entry& e : entries_) times.push_back(e.At);
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop - 1), times.end());
  const std::int64_t cut = times[drop - 1];
  std::size_t left = drop;
  // Those strictly older than the cut, then as many at the cut as are still to go.
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.At < cut && left > 0) return --left, true;
    return false;
  });
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.At == cut && left > 0) return --left, true;
    return false;
  });
}

std::expected<void, std::string> Ledger::compact(Clock::time_point now) {
  // The file holds the IDs, the memory only their digests: the new file is the old one's lines
  // that are still the latest record of a task held.
  for (Entry& e : entries_) e.Kept = false;
  std::size_t kept = 0;
  const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = Replace(path_, unsureUntil_, [&](std::string& out, auto flush) -> Result {
    if (in < 0) return {};
    Lines lines(in);
    std::string line;
    bool first = true;
    while (lines.Next(line)) {
      if (std::exchange(first, false)) continue;  // the header
      auto e = ParseRecord(line);
      if (!e) continue;
      auto it = std::lower_bound(entries_.begin(), entries_.end(), *e, Before);
      if (it == entries_.end() || !Same(*it, *e) || it->Kept || it->At != e->At || it->Round != e->Round ||
          it->State != e->State) {
        continue;
      }
      it->Kept = true;
      ++kept;
      out += line;
      out += '\n';
      if (auto f = flush(out); !f) return f;
    }
    return {};
  });
  if (in >= 0) ::close(in);
  if (!r) return r;
  // A record that the file no longer held (changed under us) cannot be written back: forget it.
  std::erase_if(entries_, [](const Entry& e) { return !e.Kept; });
  lines_ = kept;
  compacted_ = now;
  return {};
}

std::string DefaultPath(std::string_view agentName) {
  std::string name(agentName);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return "orvanta-agent-" + name + ".ledger";
}

}  // namespace orvanta::agent::ledger
