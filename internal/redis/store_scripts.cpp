/*
 * Pairs each script object with its embedded Lua file by name during static initialization, so
 * other files' static initializers cannot rely on them.
 */
#include "internal/redis/store_scripts.h"

namespace orvanta::redis::scripts {

// The header's extern declarations give these constants external linkage; const alone would keep
// them local.
const Script kClaim(StoreScriptFiles(), "claim.lua");
const Script kFinish(StoreScriptFiles(), "finish.lua");
const Script kRecount(StoreScriptFiles(), "recount.lua");
const Script kCreateJob(StoreScriptFiles(), "create_job.lua");
const Script kReplayTask(StoreScriptFiles(), "replay_task.lua");
const Script kForgetRowOutcome(StoreScriptFiles(), "forget_row_outcome.lua");
const Script kRecordIngestClaim(StoreScriptFiles(), "record_ingest_claim.lua");
const Script kClearIngestClaim(StoreScriptFiles(), "clear_ingest_claim.lua");
const Script kRegisterPrinter(StoreScriptFiles(), "register_printer.lua");

}  // namespace orvanta::redis::scripts
