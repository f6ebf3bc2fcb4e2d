# Precompiled headers for the targets with several translation units that each parse Asio's
# coroutine machinery, Boost.JSON and fmt (and, in tests, GoogleTest): parsing those headers once
# per target instead of once per file saves about a fifth of each file's compile time. A target
# with one or two such files gains nothing (the header costs as much as it saves) and gets none.
# Each target precompiles its own copy with its own flags, so a target's macros never have to match
# another's.

set(ORVANTA_PCH_HEADERS
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/concurrent_channel.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp>
    <boost/json.hpp>
    <fmt/format.h>)
set(ORVANTA_PCH_TEST_HEADERS ${ORVANTA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

set(orvanta_pch_targets orvanta_platform orvanta_redis orvanta_webhooks orvanta_presence orvanta-agent
    orvanta_test_support)
# agent_test is left out: its time goes to a few TLS-heavy files a precompiled header does not help,
# and in it g++ 12 raises a false -Warray-bounds on std::string's operator+ (the inlining differs).
set(orvanta_pch_test_targets redis_test platform_test jobs_test api_test orvanta-chaos)

if(ORVANTA_PCH)
  foreach(t IN LISTS orvanta_pch_targets)
    if(TARGET ${t})
      target_precompile_headers(${t} PRIVATE ${ORVANTA_PCH_HEADERS})
    endif()
  endforeach()
  foreach(t IN LISTS orvanta_pch_test_targets)
    if(TARGET ${t})
      target_precompile_headers(${t} PRIVATE ${ORVANTA_PCH_TEST_HEADERS})
    endif()
  endforeach()
endif()
