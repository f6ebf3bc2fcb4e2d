#pragma once

// The ticket of a delivered task, read from the task's JSON as "job.deliver" carries it and as the
// job API shows it: the agent prints from it and the server's preview paints from it, so both read
// the same ticket from the same task.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ticket/ticket.h"

namespace orvanta::ticket {

/// What an order-database row's payload holds for the ticket.
struct SourceContent {
  std::vector<TicketItem> Items;  // from a JSON object's "items"
  std::string Notes;              // from a JSON object's "notes"
  std::vector<std::string> Lines;  // any other text, line by line
};

/// Reads a row's payload: a JSON object with "items" (each as an item of the API: "name",
/// "quantity", "category", "modifiers", "notes") and "notes" gives those; any other text, invalid
/// JSON included, gives its lines, with control characters removed and empty lines dropped.
SourceContent ReadSourcePayload(std::string_view payload);

/// The ticket of `task` (the data of a "job.deliver", or a task of the job API): the order
/// reference, printer, items with their modifiers and notes, the QR code, the backup banner and the
/// reprint banner (a delivery after the first, or a replay). A task that carries "source_payload"
/// prints that payload's content in place of its placeholder item. Keys match as the task's reader
/// matches them; a value of the wrong type is passed over. The time is left for the caller.
Ticket TicketFromTask(const boost::json::value& task);

}  // namespace orvanta::ticket
