# Packages of the install components (cmake/Install.cmake), for the architecture the
# build is for (a cross build's too, cmake/toolchain-*.cmake):
#   cpack -G DEB --config build/CPackConfig.cmake   korvun, korvun-dev, korvun-testbed
#   cpack -G RPM --config build/CPackConfig.cmake   korvun alone (cmake/CPackOptions.cmake)
# versioned with the package version (cmake/Version.cmake), under Apache-2.0 (each
# package holds LICENSE as its copyright file). scripts/release.sh makes the release
# files from them. Each description is its synopsis line, then the text CPack indents.
# The Depends of the packages with executables are computed by dpkg-shlibdeps from the
# libraries they link; korvun-dev names the development packages a static link needs.
set(KORVUN_PACKAGE_MAINTAINER "korvun developers <korvun@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvun)
set(CPACK_PACKAGE_VERSION ${KORVUN_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${KORVUN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "korvun developers")
# Per-generator settings, read by cpack for each generator it runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackFileTimes.cmake)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(KORVUN_BUILD_TOOL)
  list(APPEND CPACK_COMPONENTS_ALL korvun)
endif()
list(APPEND CPACK_COMPONENTS_ALL korvun-dev)
if(KORVUN_BUILD_TESTBED)
  list(APPEND CPACK_COMPONENTS_ALL korvun-testbed)
endif()

# Both formats' defaults name the architecture of the machine that packages; a cross
# build's packages are for its target.
if(CMAKE_CROSSCOMPILING)
  execute_process(
    COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_KORVUN_PACKAGE_NAME korvun)
set(CPACK_DEBIAN_KORVUN_PACKAGE_SECTION utils)
# The certificate authorities korvun trusts unless SSL_CERT_FILE or SSL_CERT_DIR names others.
set(CPACK_DEBIAN_KORVUN_PACKAGE_RECOMMENDS ca-certificates)
set(_korvun_synopsis "workload credentials for CI jobs without stored secrets")
set(_korvun_description "korvun fetches the identity token of the CI platform (GitHub Actions, GitLab,
Terraform) or Google Cloud machine it runs on, exchanges it for an access
token and asks the tenant's edge controller for a server workload's
credentials, which it prints as shell export lines.")
set(CPACK_COMPONENT_KORVUN_DESCRIPTION "${_korvun_synopsis}\n${_korvun_description}")

set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_NAME korvun-dev)
set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_DEPENDS
  "libprotobuf-dev (>= 3.21), libnghttp2-dev, libc-ares-dev, libssl-dev, zlib1g-dev, pkg-config")
set(CPACK_COMPONENT_KORVUN-DEV_DESCRIPTION
  "korvun client library (development files)
The static library libkorvun-edge.a with its header edge/korvun.h, a CMake
package (find_package(korvun CONFIG), target korvun::edge) and korvun.pc for
pkg-config.")

set(CPACK_DEBIAN_KORVUN-TESTBED_PACKAGE_NAME korvun-testbed)
set(CPACK_DEBIAN_KORVUN-TESTBED_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_KORVUN-TESTBED_DESCRIPTION
  "local stand-in for the services korvun talks to
korvun-testbed serves an identity provider, an edge controller, a GitHub
Actions-style token service and a metadata server on this machine, with a
certificate authority made at start, so that korvun can be tried offline.")

# RPM: the tool alone, in korvun-<version>.<arch>.rpm (a name without the release number).
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_KORVUN_PACKAGE_NAME korvun)
set(CPACK_RPM_KORVUN_FILE_NAME
    korvun-${KORVUN_PACKAGE_VERSION}.${CPACK_RPM_PACKAGE_ARCHITECTURE}.rpm)
set(CPACK_RPM_KORVUN_PACKAGE_SUMMARY ${_korvun_synopsis})
set(CPACK_RPM_KORVUN_PACKAGE_DESCRIPTION ${_korvun_description})
# The manual's directories belong to the system, as /usr/bin does.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# rpmbuild's own stripping pass, with the build's binutils: the host's cannot read a
# cross-built binary. The same bytes from every build of one commit: with
# SOURCE_DATE_EPOCH set (scripts/release.sh), its time is the build time and the
# latest file time; the build host is a fixed word, and no build-ID links are added.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}
%define _buildhost reproducible
%define source_date_epoch_from_changelog 0
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")

include(CPack)
