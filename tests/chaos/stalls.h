#pragma once
// orvanta-chaos --stalls: one real server on one Redis that is stopped (SIGSTOP) for a while, several
// times, while clients send orders without an Idempotency-Key and retry each on a 503 (after its
// Retry-After) or on no reply until it is answered 202. Then Redis tells how many jobs each order became.

#include <string>

namespace orvanta::chaos {

/// Runs the stall run with the options that follow "--stalls" on the command line
/// (--stall-seconds 5,12,20 --clients 40 --gap-seconds 3 --json FILE); the process's exit status:
/// 0 when every order became exactly one job, the one its 202 named.
int RunStalls(int argc, char** argv, const std::string& serverBinary);

}  // namespace orvanta::chaos
