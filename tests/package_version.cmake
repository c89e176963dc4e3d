# Prints the package version cmake/Version.cmake computes, for tests/versions_test.sh:
#   cmake --log-level=warning -DPROJECT_SOURCE_DIR=<checkout> -DPROJECT_VERSION=<release>
#         -DKORVUN_PRERELEASE=<tag> -P tests/package_version.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Version.cmake)
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${KORVUN_PACKAGE_VERSION}")
