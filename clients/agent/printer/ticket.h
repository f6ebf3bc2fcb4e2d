#pragma once

// The layout of a kitchen ticket in ESC/POS. It lives in ticket/, which the server's preview shares,
// so that what the agent prints and what an operator sees are made by the same code.

#include "clients/agent/printer/codepage.h"
#include "ticket/png.h"
#include "ticket/task.h"
#include "ticket/ticket.h"

namespace orvanta::agent::printer {

using ticket::BuildTicket;
using ticket::Paper;
using ticket::Ticket;
using ticket::TicketFromTask;
using ticket::TicketItem;
using ticket::TicketStyle;

}  // namespace orvanta::agent::printer
