# korvun_add_network_test(<name> SOURCES <files...> LIBS <targets...> [HOSTS <names...>])
# Like korvun_add_test, but test discovery and every test run happen inside a fresh
# private network namespace (scripts/netns-run.sh), where the test services' host
# names resolve to loopback addresses through testing/hosts, and each of HOSTS
# through an address of its own.
function(korvun_add_network_test name)
  cmake_parse_arguments(ARG "" "" "HOSTS" ${ARGN})
  set(runner "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")
  foreach(host IN LISTS ARG_HOSTS)
    list(APPEND runner --host ${host})
  endforeach()
  # Initialises the CROSSCOMPILING_EMULATOR property of the target created below;
  # gtest_discover_tests prefixes both the listing and each registered test with it.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${runner}")
  korvun_add_test(${name} ${ARG_UNPARSED_ARGUMENTS})
endfunction()

korvun_add_network_test(testing_services_test PRINTED_NAMES
  SOURCES testing_services_test.cpp
  LIBS testservices PkgConfig::CPP_HTTPLIB)

korvun_add_network_test(resolve_test
  SOURCES resolve_test.cpp
  LIBS edge_internal testservices testsupport)

korvun_add_network_test(authenticate_test
  SOURCES authenticate_test.cpp
  LIBS edge_internal testservices)

korvun_add_network_test(http_client_test
  SOURCES http_client_test.cpp
  LIBS edge_internal testservices)

korvun_add_network_test(credentials_test
  SOURCES credentials_test.cpp
  LIBS edge_internal testservices korvun_nghttp2)

korvun_add_network_test(korvun_e2e_test
  SOURCES korvun_e2e_test.cpp
  LIBS testservices testsupport)
target_compile_definitions(korvun_e2e_test PRIVATE KORVUN_BINARY="$<TARGET_FILE:korvun>")
add_dependencies(korvun_e2e_test korvun)

korvun_add_network_test(testbed_test
  SOURCES testbed_test.cpp
  LIBS testbed testsupport edge PkgConfig::CPP_HTTPLIB
  HOSTS acme.id.example.test acme.ec.example.test)
target_compile_definitions(testbed_test PRIVATE
  KORVUN_BINARY="$<TARGET_FILE:korvun>"
  KORVUN_TESTBED_BINARY="$<TARGET_FILE:korvun-testbed>")
add_dependencies(testbed_test korvun korvun-testbed)

# A host program that uses gRPC and protobuf itself, built on the public header only.
korvun_add_network_test(host_program_test
  SOURCES host_program_test.cpp
  LIBS edge testbed korvun_grpc_service)

korvun_add_network_test(transport_test
  SOURCES transport_test.cpp
  LIBS edge_internal testservices)
