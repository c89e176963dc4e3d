# KORVUN_VERSION: release, pre-release tag and short commit joined by hyphens,
# e.g. 0.1.0-dev-1a2b3c4. The commit is read when the build is configured; a tree
# that is not a git checkout gets the fixed commit text "unknown".
find_package(Git QUIET)
set(_korvun_commit "unknown")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE _korvun_head
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _korvun_git_result
    ERROR_QUIET)
  if(_korvun_git_result EQUAL 0 AND _korvun_head)
    set(_korvun_commit "${_korvun_head}")
  endif()
endif()
set(KORVUN_VERSION "${PROJECT_VERSION}-${KORVUN_PRERELEASE}-${_korvun_commit}")
message(STATUS "korvun version ${KORVUN_VERSION}")
