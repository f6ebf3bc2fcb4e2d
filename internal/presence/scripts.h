#pragma once
// The scripts of presence and alerts (internal/presence/lua). Each reads a branch's printers in one
// round trip; the alert check also decides episodes and writes their events to the branch's outbox in
// the same step, so that however many servers check, an episode raises one event and none is lost.
// What "online" and "holds dispatch" mean is lua/includes/presence.lua, the same rule as entry.h; every
// script that asks (the backup moves of internal/schedule too) includes it.

#include <span>

#include "internal/platform/embedded.h"

namespace orvanta::presence {

/// The files of internal/presence/lua, built in (internal/presence/CMakeLists.txt).
std::span<const platform::EmbeddedFile> PresenceScriptFiles();

}  // namespace orvanta::presence
