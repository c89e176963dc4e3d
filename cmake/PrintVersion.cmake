# Prints the package version and the build version that cmake/Version.cmake computes,
# on one line separated by a blank, without configuring a build:
#   cmake -DKORVUN_PRERELEASE=<tag> [-DPROJECT_SOURCE_DIR=<checkout>]
#         [-DPROJECT_VERSION=<release>] -P cmake/PrintVersion.cmake
# The checkout defaults to the one holding this file, the release to the VERSION of
# its project() call. scripts/release.sh reads it before it builds; tests/versions_test.sh
# checks that it agrees with the build's.
if(NOT DEFINED PROJECT_SOURCE_DIR)
  get_filename_component(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
if(NOT DEFINED PROJECT_VERSION)
  file(STRINGS "${PROJECT_SOURCE_DIR}/CMakeLists.txt" _korvun_project
       REGEX "^project\\(korvun VERSION [0-9.]+ " LIMIT_COUNT 1)
  string(REGEX REPLACE "^project\\(korvun VERSION ([0-9.]+) .*" "\\1" PROJECT_VERSION
                       "${_korvun_project}")
  if(NOT PROJECT_VERSION)
    message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/CMakeLists.txt: no project(korvun VERSION …)")
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${KORVUN_PACKAGE_VERSION} ${KORVUN_VERSION}")
