#pragma once
// The preview of a task's ticket, made by the ticket layout the agent prints with.

#include <string>

#include "internal/types/types.h"

namespace orvanta::api {

/// The PNG of `task`'s ticket on paper `paperMillimetres` wide (58, else 80), dated with the task's
/// creation time in UTC. The agent's own -logo and -codepage are not known here: the preview shows
/// the ticket without a logo, in the default code page.
std::string TaskPreviewPNG(const types::PrinterTask& task, int paperMillimetres);

}  // namespace orvanta::api
