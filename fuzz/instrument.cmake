# Compiler settings of the fuzz build, applied before the components are added so that the code under
# test carries libFuzzer's coverage instrumentation and the sanitizers, not only the targets themselves.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVANTA_FUZZ needs clang with libFuzzer (scripts/fuzz picks it)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L. Clang implements what that
# guard stands for (conditionally trivial special members) from version 16 on, but raises the macro
# only in version 19.
if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# The sanitizers bring their own allocator.
set(ORVANTA_JEMALLOC OFF)
