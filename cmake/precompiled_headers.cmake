# Precompiled headers for the test binaries with many files that each parse Asio's coroutine
# machinery, Boost.JSON, fmt and GoogleTest: there parsing them once per target instead of once per
# file pays. Measured with a clean build of the whole tree, with and without (sum of the compile steps
# of a target, its header included): redis_test 242 s against 317 s, jobs_test 66 s against 95 s,
# api_test 53 s against 66 s. Everywhere else it cost more than it saved and was dropped: in the
# libraries (orvanta_redis, orvanta_platform, orvanta_webhooks, orvanta_presence, orvanta_test_support),
# whose files use less than the header holds now that Asio and Beast are compiled once in boost_src,
# and in orvanta-agent, platform_test and orvanta-chaos, which have few files. Each target
# precompiles its own copy with its own flags, so a target's macros never have to match another's.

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

# agent_test is left out: its time goes to a few TLS-heavy files a precompiled header does not help,
# and in it g++ 12 raises a false -Warray-bounds on std::string's operator+ (the inlining differs).
set(orvanta_pch_test_targets redis_test jobs_test api_test)

if(ORVANTA_PCH)
  foreach(t IN LISTS orvanta_pch_test_targets)
    if(TARGET ${t})
      target_precompile_headers(${t} PRIVATE ${ORVANTA_PCH_TEST_HEADERS})
    endif()
  endforeach()
endif()
