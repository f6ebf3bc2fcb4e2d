-- Recount: a job's status and counters, recomputed from its tasks as they are now, and the job settled.
-- KEYS: those of "dispatch" (the job's branch), KEYS[12] the job hash, KEYS[13] the job's task set.
-- ARGV: those of "dispatch", ARGV[9] the job ID.
-- Reply: 1.

-- @include "dispatch"

recount(ARGV[9], nil, nil, KEYS[12], KEYS[13])
return 1
