# korvun_add_network_test(<name> SOURCES <files...> LIBS <targets...>)
# Like korvun_add_test, but test discovery and every test run happen inside a fresh
# private network namespace (scripts/netns-run.sh), where the test services' host
# names resolve to loopback addresses through testing/hosts.
function(korvun_add_network_test name)
  # Initialises the CROSSCOMPILING_EMULATOR property of the target created below;
  # gtest_discover_tests prefixes both the listing and each registered test with it.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
  korvun_add_test(${name} ${ARGN})
endfunction()

korvun_add_network_test(testing_services_test PRINTED_NAMES
  SOURCES testing_services_test.cpp
  LIBS testservices PkgConfig::CPP_HTTPLIB)

korvun_add_network_test(authenticate_test
  SOURCES authenticate_test.cpp
  LIBS edge_internal testservices)

korvun_add_network_test(credentials_test
  SOURCES credentials_test.cpp
  LIBS edge_internal testservices)

korvun_add_network_test(korvun_e2e_test
  SOURCES korvun_e2e_test.cpp
  LIBS testservices testsupport)
target_compile_definitions(korvun_e2e_test PRIVATE KORVUN_BINARY="$<TARGET_FILE:korvun>")
add_dependencies(korvun_e2e_test korvun)
