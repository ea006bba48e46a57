# The benchmark list: one line per benchmark file, with the packages it links.
talvero_bench(router_bench core_router)
if(TALVERO_BUILD_TESTS)  # the loopback peer and client helpers live with the tests
  talvero_bench(curl_bench src_curl support_peer)
  talvero_bench(server_bench platform_server core_response core_errorHandler support_client)
endif()
