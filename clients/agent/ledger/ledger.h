#pragma once

// The print ledger: which tasks this agent printed, kept in a file so that a task delivered again
// (its acknowledgement lost with a server, or the agent killed before it was sent) is not printed a
// second time. A record is written and synced before the acknowledgement that it stands for leaves,
// so whatever the server heard of, the ledger knows too; a crash can only lose a record whose
// acknowledgement was never sent.
//
// The file is text, one record a line after a header, appended to and rewritten (compacted) through
// a temporary file and a rename, so that it is whole after a kill at any instant. In memory a record
// takes 32 bytes: the task ID is kept as a 128-bit digest, and the file, not the memory, holds the
// IDs themselves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::agent::ledger {

using Clock = std::chrono::system_clock;

/// What became of a print.
enum class Mark : std::uint8_t {
  kPrinted,  // the whole ticket came out
  kPartial,  // bytes of it reached the printer, but whether it came out is not known
};

/// The ledger's latest word on one task.
struct Record {
  std::uint32_t Round = 0;  // the replay round it was printed in
  Mark State = Mark::kPrinted;
  Clock::time_point At{};
};

class Ledger {
 public:
  /// Records older than this are dropped.
  static constexpr std::chrono::hours kKeep{24 * 7};
  /// At most this many records are kept; beyond it the oldest go.
  static constexpr std::size_t kMaxRecords = 100'000;

  /// A ledger and, when the file was found damaged and set aside, the line that says so.
  struct Opened;

  /// Opens the ledger at `path`, creating it when there is none. A damaged file is renamed to
  /// "<path>.damaged-<UTC time>" and a new one started; an error only when neither can be done.
  static std::expected<Opened, std::string> Open(std::string path, Clock::time_point now);

  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  /// The latest record of `taskID`; none when it has none or its record has expired.
  std::optional<Record> Find(std::string_view taskID, Clock::time_point now) const;

  /// Whether a task that the ledger does not hold can be taken as never printed by this agent.
  /// Not so for a while after a damaged ledger was set aside: its records are gone.
  bool Complete(Clock::time_point now) const;

  /// Writes and syncs the record; it is in the ledger once this returns without error.
  std::expected<void, std::string> Note(std::string_view taskID, std::uint32_t round, Mark state,
                                        Clock::time_point now);

  /// Records held.
  std::size_t Size() const;
  const std::string& Path() const { return path_; }

  struct Entry;

 private:
  Ledger() = default;
  std::expected<void, std::string> compact(Clock::time_point now);
  void dropBeyondBounds(Clock::time_point now);

  std::string path_;
  int fd_ = -1;                  // open for appending
  std::vector<Entry> entries_;   // sorted by digest
  std::size_t lines_ = 0;        // records in the file, superseded ones included
  std::int64_t unsureUntil_ = 0;  // Unix seconds; see Complete
  Clock::time_point compacted_{};
};

struct Ledger::Entry {
  std::uint64_t Hi = 0, Lo = 0;  // the digest of the task ID
  std::int64_t At = 0;           // Unix seconds
  std::uint32_t Round = 0;
  Mark State = Mark::kPrinted;
  bool Kept = false;  // scratch for compaction
};

inline std::size_t Ledger::Size() const { return entries_.size(); }

struct Ledger::Opened {
  Ledger Book;
  std::string SetAside;  // empty unless a damaged file was set aside
};

/// The ledger file an agent uses when none is named: "orvanta-agent-<name>.ledger" in the working
/// directory, with the characters that cannot be in a file name replaced by "_".
std::string DefaultPath(std::string_view agentName);

}  // namespace orvanta::agent::ledger
