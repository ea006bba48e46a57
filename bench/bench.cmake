# The benchmark list: one line per benchmark file, with the packages it links.
talvero_bench(router_bench core_router)
talvero_bench(curl_bench src_curl support_peer)
