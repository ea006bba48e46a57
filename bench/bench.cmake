# The benchmark list: one line per benchmark file, with the packages it links.
talvero_bench(router_bench core_router)
talvero_bench(fmt_bench platform_fmt)
if(TALVERO_BUILD_TESTS)  # the loopback peer and client helpers live with the tests
  talvero_bench(curl_bench src_curl support_peer)
  talvero_bench(server_bench platform_server core_response core_errorHandler support_client support_server)
endif()

# The loopback load client and the slow user-data peer that scripts/bench.sh drives: plain
# programs, not Google Benchmark ones.
add_library(bench_loopback STATIC loopback.cpp)
target_link_libraries(bench_loopback PUBLIC platform_text)
target_include_directories(bench_loopback PUBLIC ${PROJECT_SOURCE_DIR})
add_executable(talvero-bench-client bench_client.cpp)
target_link_libraries(talvero-bench-client PRIVATE bench_loopback Threads::Threads)
add_executable(talvero-bench-slow-peer slow_peer.cpp)
target_link_libraries(talvero-bench-slow-peer PRIVATE bench_loopback)

# One call through Curl and its peak memory, for bench/memory.sh.
add_executable(talvero-bench-curl-peak curl_peak.cpp)
target_link_libraries(talvero-bench-curl-peak PRIVATE src_curl)
