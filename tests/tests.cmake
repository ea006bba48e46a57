# The test list: one line per test file, with the packages and support helpers it links.
talvero_test(json_test platform_json)
talvero_test(router_test core_router support_recorder platform_http)
talvero_test(response_test core_response core_request core_errorHandler support_recorder platform_http)
talvero_test(database_test core_database support_mariadb)
talvero_test(form_test platform_form)
talvero_test(auth_test src_auth platform_server)
