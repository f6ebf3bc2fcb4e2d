#pragma once
// The sweeper's store is the Redis client, through the schedule component's scripts.

#include "internal/schedule/redis_store.h"

namespace orvanta::wiring {

using ScheduleStore = schedule::RedisStore;

}  // namespace orvanta::wiring
