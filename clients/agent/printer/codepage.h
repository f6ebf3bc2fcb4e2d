#pragma once

// The code pages live with the ticket layout, which the server's preview shares; the agent names
// them here as its own.

#include "ticket/codepage.h"

namespace orvanta::agent::printer {

using ticket::CodePage;
using ticket::CodePageByName;
using ticket::Encode;
using ticket::EscPosTable;

}  // namespace orvanta::agent::printer
