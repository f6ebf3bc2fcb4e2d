#pragma once

// The preview of a ticket: its ESC/POS bytes painted as the printer would put them on paper, so the
// picture shows exactly what the agent sends.

#include <string>
#include <string_view>

#include "ticket/bitmap.h"
#include "ticket/ticket.h"

namespace orvanta::ticket {

/// The paper that `escpos` (as `BuildTicket` makes it) comes out on, `Dots(paper)` wide: text in the
/// printer's own font at its sizes, bold and inverted, images dot for dot, QR codes as the printer
/// draws them, and the feed at the end. Commands it does not know are passed over.
Bitmap PaintTicket(std::string_view escpos, Paper paper);

/// The preview of `t` printed in `style`, as a PNG `Dots(style.Width)` pixels wide.
std::string PreviewPNG(const Ticket& t, const TicketStyle& style);

}  // namespace orvanta::ticket
