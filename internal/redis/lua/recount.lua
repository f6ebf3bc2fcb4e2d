-- Recount: a job's status and counters, recomputed from its tasks as they are now, and the job settled.
-- KEYS: those of "dispatch" (the job's branch). ARGV: those of "dispatch", ARGV[9] the job ID.
-- Reply: 1.

-- @include "dispatch"

recount(ARGV[9])
return 1
