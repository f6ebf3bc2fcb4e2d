#pragma once

// The layout of a kitchen ticket in ESC/POS.

#include <cstdint>
#include <string>
#include <vector>

#include "clients/agent/printer/codepage.h"

namespace orvanta::agent::printer {

/// One line of the order as the ticket shows it.
struct TicketItem {
  std::string Name;
  std::int64_t Quantity = 0;
  std::string Category;
};

/// What goes on a ticket; texts in UTF-8, as they came with the task.
struct Ticket {
  std::string OrderRef;
  std::string PrinterID;
  std::string Time;  // already formatted, e.g. "2024-05-01 12:30"
  std::vector<TicketItem> Items;
  bool Reprint = false;  // the task may have printed before
  std::string BackupFor{};  // the printer this ticket stands in for; empty: none
};

/// How the ticket is printed.
struct TicketStyle {
  CodePage Page = CodePage::kPC437;
  bool Beep = false;
};

/// The bytes of `t`: initialise, select the code page, an inverted "REPRINT" banner when it may be a
/// second copy, an inverted "BACKUP FOR <printer>" banner in double height when it stands in for
/// another printer (broken into lines of the paper's width), the order reference in double size, the printer and the time, the items grouped by
/// category (categories in the order they first appear), a feed and a partial cut, and the buzzer
/// when asked for.
std::string BuildTicket(const Ticket& t, const TicketStyle& style);

}  // namespace orvanta::agent::printer
