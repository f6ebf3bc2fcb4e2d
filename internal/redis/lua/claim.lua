-- Claim: the next task of a printer's stream for a consumer, leased.
-- KEYS and ARGV: those of "dispatch" (the branch) and of "claim_next" (KEYS[12] the printer's stream,
-- ARGV[9..12] the claim).
-- Reply: a claim's reply (see "claim_next").

-- @include "claim_next"

return claim(CLAIM_STREAM)
