# The ingest bench: the real server works off a print_jobs backlog; the order source alone claims the same
# rows for reference.
add_executable(ingest_bench ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.cpp)
target_link_libraries(ingest_bench PRIVATE orvanta_source orvanta_test_support)
target_compile_definitions(ingest_bench PRIVATE ORVANTA_SERVER_BIN="$<TARGET_FILE:orvanta-server>")
add_dependencies(ingest_bench orvanta-server)
