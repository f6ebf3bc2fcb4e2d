#pragma once

// A kitchen ticket: what it holds, and its bytes in ESC/POS. The agent prints these bytes and the
// server's preview paints them (ticket/preview.h), so the two cannot disagree. Texts a code page has
// go to the printer as text; a line with a character the page lacks goes as a raster image of the
// line set in real fonts.

#include <cstdint>
#include <string>
#include <vector>

#include "ticket/bitmap.h"
#include "ticket/codepage.h"

namespace orvanta::ticket {

/// One line of the order as the ticket shows it.
struct TicketItem {
  std::string Name;
  std::int64_t Quantity = 0;
  std::string Category;
  std::vector<std::string> Modifiers{};  // each printed under the item as "  + <modifier>"
  std::string Notes{};                   // printed under the modifiers as "  ! <note>"
};

/// What goes on a ticket; texts in UTF-8, as they came with the task.
struct Ticket {
  std::string OrderRef;
  std::string PrinterID;
  std::string Time;  // already formatted, e.g. "2024-05-01 12:30"
  std::vector<TicketItem> Items;
  bool Reprint = false;  // the task may have printed before
  std::string BackupFor{};  // the printer this ticket stands in for; empty: none
  std::string Notes{};  // the order's own note, printed after the items as "! <note>"
  std::vector<std::string> Lines{};  // free text after the items, one printed line (or more) each
  std::string QRCode{};  // printed as a QR code at the bottom; empty: none
};

/// The paper's width: 58 mm gives 32 columns of text and 384 dots, 80 mm 48 columns and 576 dots.
enum class Paper { k58, k80 };

/// Text columns of the printer's normal font on `paper`.
int Columns(Paper paper);
/// Dots of a raster line on `paper`.
int Dots(Paper paper);

/// How the ticket is printed.
struct TicketStyle {
  CodePage Page = CodePage::kPC437;
  bool Beep = false;
  // The narrowest paper is the default: its ticket fits on either roll.
  Paper Width = Paper::k58;
  // Printed at the top when not empty; one bit a dot, at most the paper's width (see LoadLogo).
  Bitmap Logo{};
  // The QR code as a raster image, for printers without the QR command.
  bool QRAsRaster = false;
};

/// The bytes of `t`: initialise, select the code page, the logo, an inverted "REPRINT" banner when it
/// may be a second copy, an inverted "BACKUP FOR <printer>" banner in double height when it stands in
/// for another printer, the order reference in double size, the printer and the time, the items
/// grouped by category (categories in the order they first appear) with their modifiers and notes,
/// the order's note and free lines, the QR code, a feed and a partial cut, and the buzzer when asked
/// for. Long lines are broken at word boundaries to the paper's width.
std::string BuildTicket(const Ticket& t, const TicketStyle& style);

}  // namespace orvanta::ticket
