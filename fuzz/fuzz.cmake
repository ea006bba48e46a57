# The libFuzzer targets (fuzz/README.md), defined when TALVERO_BUILD_FUZZ is on; the top-level
# CMakeLists.txt then builds every library with ASan, UBSan and libFuzzer's coverage
# instrumentation (clang only). `cmake --build <dir> --target fuzz_all` builds them all.
add_custom_target(fuzz_all)

# talvero_fuzz(name libs...): fuzz/<name>.cpp as the executable fuzz_<name>.
function(talvero_fuzz name)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all fuzz_${name})
endfunction()

talvero_fuzz(request platform_server platform_form platform_log)
talvero_fuzz(path platform_server platform_http)
talvero_fuzz(form platform_form)
talvero_fuzz(router core_router)
talvero_fuzz(json_writer platform_json)
talvero_fuzz(json_reader platform_json src_auth)
talvero_fuzz(url platform_url)
talvero_fuzz(proxy src_curl)
