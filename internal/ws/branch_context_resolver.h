#pragma once

#include "internal/auth/scope.h"

namespace orvanta::ws {

/// Lets an agent connect with its branch's API key: resolves the key to the restaurant ID and branch ID
/// that own it. The API checks keys with the same resolver, so both answer a stalled database alike.
using BranchContextResolver = auth::BranchKeyResolver;

}  // namespace orvanta::ws
