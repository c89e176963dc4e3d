# The version of a build, from the release number of project(), KORVUN_PRERELEASE and
# git, read when the build is configured. Two forms of the same facts:
#
# KORVUN_VERSION: release, pre-release tag and short commit joined by hyphens, e.g.
#   0.1.0-dev-1a2b3c4; a release carries the tag "release" (0.1.0-release-1a2b3c4), so
#   that every build's version has the same three parts. The tool reports it in its
#   user agents.
# KORVUN_PACKAGE_VERSION: what packages and release files carry, in a form dpkg and rpm
#   order the way the builds were made:
#     a release (KORVUN_PRERELEASE empty)   0.1.0
#     a development build                   0.1.0~dev.67+g1a2b3c4
#   67 is the number of commits since the latest release tag (v<release>) before HEAD,
#   or since the first commit when there is none; "~" sorts every development build
#   below the release it leads to, the count orders the builds of one release, and
#   "+g<commit>" only names the commit.
#
# Configuring never fails on what git can tell: a shallow clone or one without tags
# counts the commits it has, and a tree that is not a git checkout counts 0 and gets
# the fixed commit text "unknown". Also usable in script mode (cmake -P) with
# PROJECT_SOURCE_DIR, PROJECT_VERSION and KORVUN_PRERELEASE given.

if(NOT KORVUN_PRERELEASE MATCHES "^[A-Za-z0-9.]*$")
  message(FATAL_ERROR "KORVUN_PRERELEASE \"${KORVUN_PRERELEASE}\": only letters, digits "
                      "and dots, so that package versions can carry it")
endif()
# The tag of a release's build version; a pre-release may not take it.
set(_korvun_release_build_tag release)
if(KORVUN_PRERELEASE STREQUAL _korvun_release_build_tag)
  message(FATAL_ERROR "KORVUN_PRERELEASE \"${KORVUN_PRERELEASE}\" is the tag a release's "
                      "build version carries: set it empty for a release")
endif()

find_package(Git QUIET)

# Sets <out> to what `git <args>` prints in the source tree, or to nothing when git is
# missing, the tree is no checkout or the command fails.
function(_korvun_git out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT_FOUND OR NOT EXISTS "${PROJECT_SOURCE_DIR}/.git")
    return()
  endif()
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" ${ARGN}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE output
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result
    ERROR_QUIET)
  if(result EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  endif()
endfunction()

_korvun_git(_korvun_commit rev-parse --short=7 HEAD)
if(NOT _korvun_commit)
  set(_korvun_commit "unknown")
endif()

# Release tags are v and the dotted number; a tag such as v0.1.0-rc1 is not one.
_korvun_git(_korvun_release_tag describe --tags --abbrev=0 --match "v[0-9]*"
            --exclude "v*[!0-9.]*" HEAD)
if(_korvun_release_tag)
  _korvun_git(_korvun_commit_count rev-list --count "${_korvun_release_tag}..HEAD")
else()
  _korvun_git(_korvun_commit_count rev-list --count HEAD)
endif()
if(NOT _korvun_commit_count)
  set(_korvun_commit_count 0)
endif()

if(KORVUN_PRERELEASE STREQUAL "")
  set(KORVUN_VERSION "${PROJECT_VERSION}-${_korvun_release_build_tag}-${_korvun_commit}")
  set(KORVUN_PACKAGE_VERSION "${PROJECT_VERSION}")
else()
  set(KORVUN_VERSION "${PROJECT_VERSION}-${KORVUN_PRERELEASE}-${_korvun_commit}")
  set(KORVUN_PACKAGE_VERSION
      "${PROJECT_VERSION}~${KORVUN_PRERELEASE}.${_korvun_commit_count}+g${_korvun_commit}")
endif()
message(STATUS "korvun version ${KORVUN_VERSION}, package version ${KORVUN_PACKAGE_VERSION}")
