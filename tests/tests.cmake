# The test list: one line per test file, with the packages and support helpers it links.
talvero_test(json_test platform_json)
talvero_test(json_value_test platform_json)
talvero_test(env_test platform_env support_command)
talvero_test(router_test core_router platform_log support_client support_logs support_recorder support_server)
talvero_test(response_test core_response core_request core_scope core_errorHandler platform_log support_client support_recorder support_server)
talvero_test(form_test platform_form)
talvero_test(auth_test src_auth platform_server support_logs support_server)
talvero_test(database_test core_database support_mariadb support_ports)
talvero_test(sql_pool_test platform_metrics platform_sql support_mariadb support_samples)
talvero_test(curl_request_test src_curl support_curl_fixture support_peer)
talvero_test(curl_redirect_test src_curl support_curl_fixture support_peer)
talvero_test(curl_gzip_test src_curl support_curl_fixture support_peer)
talvero_test(curl_pool_test src_curl support_curl_fixture support_peer)
talvero_test(curl_errors_test src_curl support_curl_fixture support_peer support_ports)
talvero_test(http_test platform_http support_recorder)
talvero_test(e2e_test support_client support_service support_mariadb support_ports)
talvero_test(app_e2e_test support_app support_client support_service support_mariadb support_logs support_peer support_ports)
talvero_test(server_test platform_server support_client support_logs support_server)
talvero_test(request_test platform_server)
talvero_test(log_test platform_log platform_fmt support_logs support_outputs)
talvero_test(curl_proxy_test src_curl support_curl_fixture support_logs support_peer support_ports)
talvero_test(server_threads_test platform_server support_client support_server)
talvero_test(text_test platform_text)
talvero_test(url_test platform_url)
talvero_test(curl_memory_test src_curl support_curl_fixture support_peer)
talvero_test(curl_call_test src_curl platform_url platform_text support_curl_fixture support_peer support_ports)
talvero_test(log_e2e_test support_app support_client support_service support_mariadb support_ports support_process)
talvero_test(output_e2e_test support_app support_client support_service support_mariadb support_outputs)
talvero_test(faults_e2e_test support_app support_client support_service support_mariadb support_ports)
talvero_test(secrets_e2e_test support_app support_client support_service support_mariadb support_ports platform_json platform_text)
talvero_test(soak_e2e_test support_app support_client support_service support_mariadb support_samples)
# The soak loads the machine on purpose: it runs alone, so that it slows no other test down.
set_tests_properties(soak_e2e_test PROPERTIES RUN_SERIAL TRUE LABELS load)
talvero_test(slow_clients_e2e_test support_app support_client support_service support_mariadb support_process)
set_tests_properties(slow_clients_e2e_test PROPERTIES RUN_SERIAL TRUE LABELS load)
# The command line and the package. The package tests install this build tree and pack it with
# cpack, so they learn where the tree and the tools are, and whether the build is hardened.
talvero_test(cli_e2e_test support_command support_ports support_process support_settings platform_version)
target_compile_definitions(cli_e2e_test PRIVATE TALVERO_DEFAULT_HOST="${TALVERO_DEFAULT_HOST}")
talvero_test(package_test support_command support_package support_settings platform_version)
target_compile_definitions(package_test PRIVATE TALVERO_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TALVERO_CMAKE="${CMAKE_COMMAND}" TALVERO_CPACK="${CMAKE_CPACK_COMMAND}")
talvero_test(package_policy_test support_command support_package support_settings platform_version)
target_compile_definitions(package_policy_test PRIVATE TALVERO_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TALVERO_CMAKE="${CMAKE_COMMAND}" TALVERO_CPACK="${CMAKE_CPACK_COMMAND}"
  TALVERO_HARDENED=$<BOOL:${TALVERO_HARDENED}>)
set_tests_properties(cli_e2e_test package_test package_policy_test PROPERTIES LABELS package)
talvero_test(metrics_test platform_metrics support_samples)
talvero_test(answers_test src_answers platform_metrics support_samples)
talvero_test(access_test src_access)
talvero_test(server_metrics_test platform_server platform_metrics support_client support_logs support_process support_samples support_server)
talvero_test(admin_test core_admin core_database platform_version support_client support_logs support_recorder support_samples)
talvero_test(admin_e2e_test support_app support_client support_mariadb support_ports support_process support_samples support_service)
talvero_test(server_drain_test platform_server support_client support_ports support_process support_server)
talvero_test(task_limit_e2e_test support_app support_client support_command support_ports support_service)
talvero_test(server_timer_test platform_server)
talvero_test(server_bounds_test platform_server platform_metrics support_client support_logs support_process support_samples support_server)
talvero_test(database_check_e2e_test support_app support_client support_mariadb support_ports support_process support_service)
# The run command, scripts/run.sh, on this build's binaries.
talvero_test(run_script_test support_client support_command support_ports support_process support_service)
talvero_test(shutdown_e2e_test support_app support_client support_service support_mariadb)
talvero_test(activation_e2e_test support_app support_client support_service support_mariadb support_ports support_process)
# Rollouts behind nginx and on held sockets, under a load of keep-alive clients: it loads the
# machine on purpose, so it runs alone.
talvero_test(rollout_e2e_test support_app support_command support_load support_mariadb support_nginx support_ports support_process support_replica support_samples support_service)
set_tests_properties(rollout_e2e_test PROPERTIES RUN_SERIAL TRUE LABELS load)
# The example service of examples/notes, end to end on its own binary.
talvero_test(example_e2e_test support_client support_peer support_ports support_service)
target_compile_definitions(example_e2e_test PRIVATE TALVERO_EXAMPLE_BINARY="$<TARGET_FILE:talvero-example>")
add_dependencies(example_e2e_test talvero-example)
talvero_test(example_api_e2e_test platform_json support_client support_mariadb support_peer support_service)
target_compile_definitions(example_api_e2e_test PRIVATE TALVERO_EXAMPLE_BINARY="$<TARGET_FILE:talvero-example>")
add_dependencies(example_api_e2e_test talvero-example)
# The guide's code blocks against the sources they are taken from (docs/guide.md).
talvero_test(guide_test)
# The maps the docs draw of the code: docs/server.md against platform/server, the README against the
# folders.
talvero_test(docs_test)
# The container image, built with scripts/image.sh and run as its unprivileged user against a
# MariaDB server (as root: it builds with buildah and runs in a chroot); the Kubernetes
# manifests through their check, whose packages npm installs.
talvero_test(container_e2e_test support_client support_command support_mariadb support_process support_service)
talvero_test(kubernetes_test support_command)
set_tests_properties(container_e2e_test kubernetes_test PROPERTIES LABELS deploy)
# A service's own names and readiness checks on the framework.
talvero_test(prefix_test platform_env platform_metrics support_samples)
talvero_test(readiness_test core_admin core_database support_recorder)
# The framework's dev component, and a service built on its install out of this tree. The
# libraries are installed as this tree built them, so only a build without sanitizers runs it.
if(NOT TALVERO_SANITIZE)
  talvero_test(development_test support_client support_command support_package support_service)
  target_compile_definitions(development_test PRIVATE TALVERO_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TALVERO_CMAKE="${CMAKE_COMMAND}" TALVERO_CPACK="${CMAKE_CPACK_COMMAND}"
    TALVERO_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    TALVERO_EXAMPLE_API_TEST="$<TARGET_FILE:example_api_e2e_test>")
  add_dependencies(development_test example_api_e2e_test)
  set_tests_properties(development_test PROPERTIES LABELS package)
endif()
