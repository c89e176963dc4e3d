# Debian packages, one per install component (cmake/Install.cmake):
#   cpack -G DEB --config build/CPackConfig.cmake
# makes korvun, korvun-dev and korvun-testbed, versioned with the build's version string.
# Each description is its synopsis line, then the text CPack indents.
# The Depends of the packages with executables are computed by dpkg-shlibdeps from the
# libraries they link; korvun-dev names the development packages a static link needs.
set(KORVUN_PACKAGE_MAINTAINER "korvun developers <korvun@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvun)
set(CPACK_PACKAGE_VERSION ${KORVUN_VERSION})
set(CPACK_PACKAGE_CONTACT ${KORVUN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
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

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_KORVUN_PACKAGE_NAME korvun)
set(CPACK_DEBIAN_KORVUN_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_KORVUN_DESCRIPTION
  "workload credentials for CI jobs without stored secrets
korvun fetches the identity token of the CI platform (GitHub Actions, GitLab,
Terraform) or Google Cloud machine it runs on, exchanges it for an access
token and asks the tenant's edge controller for a server workload's
credentials, which it prints as shell export lines.")

set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_NAME korvun-dev)
set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_KORVUN-DEV_PACKAGE_DEPENDS
  "libgrpc++-dev (>= 1.51), libprotobuf-dev (>= 3.21), libssl-dev, zlib1g-dev")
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

include(CPack)
