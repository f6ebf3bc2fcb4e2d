/*
 * Turns a task into a ticket by way of its JSON form, sets the ticket's time and renders it at one
 * of two paper widths.
 */
#include "internal/api/task_preview.h"

#include "ticket/preview.h"
#include "ticket/task.h"

namespace orvanta::api {

std::string TaskPreviewPNG(const types::PrinterTask& task, int paperMillimetres) {
  ticket::Ticket t = ticket::TicketFromTask(types::ToJSON(task));
  // "2024-05-01T12:30:00Z" as the agent writes its time: "2024-05-01 12:30".
  const std::string when = platform::FormatRFC3339(task.CreatedAtUTC);
  // A shorter text leaves the time as TicketFromTask set it, and could make substr(11, 5) throw.
  if (when.size() >= 16) t.Time = when.substr(0, 10) + " " + when.substr(11, 5);
  ticket::TicketStyle style;
  style.Width = paperMillimetres == 58 ? ticket::Paper::k58 : ticket::Paper::k80;
  return ticket::PreviewPNG(t, style);
}

}  // namespace orvanta::api
