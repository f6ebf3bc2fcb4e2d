#pragma once
// The store's scripts (internal/redis/lua). Redis runs a script as one atomic step, so a task's status,
// its dispatch entries, its dead letter, its row's outcome and its job's recount never interleave with
// another client's commands; a command failing inside one leaves the earlier writes in place, so each
// script writes the new state before it acknowledges the old entry, and puts the write most likely to
// fail first.

#include <span>

#include "internal/platform/embedded.h"
#include "internal/redis/script.h"

namespace orvanta::redis {

/// The files of internal/redis/lua, built in (internal/redis/CMakeLists.txt).
std::span<const platform::EmbeddedFile> StoreScriptFiles();

namespace scripts {

extern const Script kClaim;
extern const Script kFinish;
extern const Script kRecount;
extern const Script kCreateJob;
extern const Script kReplayTask;
extern const Script kForgetRowOutcome;
extern const Script kRecordIngestClaim;
extern const Script kClearIngestClaim;
extern const Script kRegisterPrinter;

}  // namespace scripts
}  // namespace orvanta::redis
