#include "clients/agent/printer/ticket.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvanta::agent::printer {
namespace {

using namespace std::string_view_literals;

// The commands of the layout (string_view literals: several hold a zero byte). None of their parameters is 0x10 followed by 0x04, so a ticket never
// holds a status request by accident.
constexpr std::string_view kInit = "\x1b@"sv;
constexpr std::string_view kCenter = "\x1b" "a\x01"sv;
constexpr std::string_view kLeft = "\x1b" "a\x00"sv;
constexpr std::string_view kBoldOn = "\x1b" "E\x01"sv;
constexpr std::string_view kBoldOff = "\x1b" "E\x00"sv;
constexpr std::string_view kInvertOn = "\x1d" "B\x01"sv;
constexpr std::string_view kInvertOff = "\x1d" "B\x00"sv;
constexpr std::string_view kDoubleSize = "\x1d!\x11"sv;
constexpr std::string_view kDoubleHeight = "\x1d!\x01"sv;  // tall letters, still 32 to a line
constexpr std::string_view kNormalSize = "\x1d!\x00"sv;
constexpr std::string_view kFeed = "\x1b" "d\x04"sv;     // four lines, so the last item clears the cutter
constexpr std::string_view kPartialCut = "\x1dV\x01"sv;
constexpr std::string_view kBuzzer = "\x1b" "B\x03\x02"sv;  // three beeps of 100 ms
constexpr std::string_view kRule = "--------------------------------"sv;  // 32 columns: 58 mm paper
constexpr std::size_t kColumns = kRule.size();
constexpr std::string_view kBackupFor = "BACKUP FOR "sv;

// The lines of the backup banner for `id` (already in the code page: one byte a column), each with
// a blank on either side so the inverted text does not touch the edge of its black bar: the whole
// banner on one line when it fits, else "BACKUP FOR" alone and the ID broken over the lines below.
std::vector<std::string> BackupLines(std::string_view id) {
  if (kBackupFor.size() + id.size() + 2 <= kColumns) return {" " + std::string(kBackupFor) + std::string(id) + " "};
  std::vector<std::string> lines{" " + std::string(kBackupFor.substr(0, kBackupFor.size() - 1)) + " "};
  for (std::size_t at = 0; at < id.size(); at += kColumns - 2) {
    lines.push_back(" " + std::string(id.substr(at, kColumns - 2)) + " ");
  }
  return lines;
}

}  // namespace

std::string BuildTicket(const Ticket& t, const TicketStyle& style) {
  std::string out;
  auto line = [&](std::string_view bytes) {
    out += bytes;
    out += '\n';
  };
  auto text = [&](std::string_view utf8) { return Encode(utf8, style.Page); };

  out += kInit;
  out += "\x1bt";
  out += static_cast<char>(EscPosTable(style.Page));
  if (t.Reprint || !t.BackupFor.empty()) {
    out += kCenter;
    out += kBoldOn;
    out += kInvertOn;
    if (t.Reprint) line(" REPRINT ");
    if (!t.BackupFor.empty()) {
      out += kDoubleHeight;
      for (const std::string& l : BackupLines(text(t.BackupFor))) line(l);
      out += kNormalSize;
    }
    out += kInvertOff;
    out += kBoldOff;
    out += kLeft;
  }
  out += kDoubleSize;
  line(text(t.OrderRef));
  out += kNormalSize;
  line("Printer: " + text(t.PrinterID));
  line(text(t.Time));
  line(kRule);

  // Categories in the order they first appear; within each, the items in task order.
  std::vector<const std::string*> categories;
  for (const TicketItem& item : t.Items) {
    bool seen = false;
    for (const std::string* c : categories) seen = seen || *c == item.Category;
    if (!seen) categories.push_back(&item.Category);
  }
  for (const std::string* category : categories) {
    if (!category->empty()) {
      out += kBoldOn;
      line(text(*category));
      out += kBoldOff;
    }
    for (const TicketItem& item : t.Items) {
      if (item.Category == *category) line(fmt::format("{} x {}", item.Quantity, text(item.Name)));
    }
  }
  out += kFeed;
  out += kPartialCut;
  if (style.Beep) out += kBuzzer;
  return out;
}

}  // namespace orvanta::agent::printer
