# The benchmark list: one line per benchmark file, with the packages it links.
talvero_bench(router_bench core_router)
