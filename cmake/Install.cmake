# What `cmake --install` puts in place, in three components (one Debian package each,
# cmake/Packaging.cmake):
#   korvun          bin/korvun (portable and stripped), its manual page, README.md,
#                   CHANGELOG.md and docs/
#   korvun-dev      the public headers, libkorvun-edge.a, the CMake package
#                   (find_package(korvun CONFIG) → korvun::edge), korvun.pc and the
#                   example program with its CMake project (share/doc/korvun-dev/examples)
#   korvun-testbed  bin/korvun-testbed, and share/korvun-testbed/ with scripts/netns-run.sh
#                   and the testing/hosts file it maps the service names through
# Each component also installs share/doc/<package>/copyright, the licence in Debian's
# machine-readable copyright format.
include(CMakePackageConfigHelpers)

# The copyright file holds LICENSE whole, as the continuation lines of its License
# paragraph: each line indented by one space, an empty line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KORVUN_LICENSE_TEXT)
string(REGEX REPLACE "^\n+|\n+$" "" KORVUN_LICENSE_TEXT "${KORVUN_LICENSE_TEXT}")
foreach(_korvun_pass 1 2)  # twice: a replacement consumes the newline a neighbour needs
  string(REPLACE "\n\n" "\n.\n" KORVUN_LICENSE_TEXT "${KORVUN_LICENSE_TEXT}")
endforeach()
string(REPLACE "\n" "\n " KORVUN_LICENSE_TEXT " ${KORVUN_LICENSE_TEXT}")
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# korvun_install_copyright(<component>): the copyright file of the package <component>.
function(korvun_install_copyright component)
  install(FILES ${PROJECT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endfunction()

set(KORVUN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvun)
set(KORVUN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvun)

if(KORVUN_BUILD_TOOL)
  install(TARGETS korvun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT korvun)
  # The binary users get is stripped, by a plain `cmake --install` too.
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP}
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvun\"
                  COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT korvun)
  # The README links to the docs/ folder and the change log beside it, so all go to the
  # same place. The pages get the modes install(FILES) gives, not those of the checkout,
  # which follow the umask it was made with.
  install(FILES README.md CHANGELOG.md DESTINATION ${KORVUN_DOC_DIR} COMPONENT korvun)
  install(DIRECTORY docs DESTINATION ${KORVUN_DOC_DIR} COMPONENT korvun
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  korvun_install_copyright(korvun)
  # The manual page, compressed as Debian keeps manual pages.
  if(EXISTS ${PROJECT_SOURCE_DIR}/doc/korvun.1)
    set(_korvun_man_page ${PROJECT_BINARY_DIR}/korvun.1.gz)
    add_custom_command(OUTPUT ${_korvun_man_page}
      COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/korvun.1 > ${_korvun_man_page}
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/korvun.1
      COMMENT "Compressing the manual page")
    add_custom_target(korvun_man_page ALL DEPENDS ${_korvun_man_page})
    install(FILES ${_korvun_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT korvun)
  endif()
endif()

if(KORVUN_BUILD_TESTBED)
  install(TARGETS korvun-testbed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT korvun-testbed)
  # The namespace runner the test bed asks to be run in, with the hosts file it maps
  # the service names through, in the layout it finds that file by
  # (share/korvun-testbed/scripts/netns-run.sh reads share/korvun-testbed/testing/hosts).
  set(_korvun_testbed_share ${CMAKE_INSTALL_DATAROOTDIR}/korvun-testbed)
  install(PROGRAMS scripts/netns-run.sh DESTINATION ${_korvun_testbed_share}/scripts
          COMPONENT korvun-testbed)
  install(FILES testing/hosts DESTINATION ${_korvun_testbed_share}/testing
          COMPONENT korvun-testbed)
  korvun_install_copyright(korvun-testbed)
endif()

# The library and its header file set (edge/korvun.h and edge/error.h), nothing from
# edge/internal/ and no generated code.
install(TARGETS edge EXPORT korvun-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT korvun-dev
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvun COMPONENT korvun-dev)
# A stripping install (`--strip`, the packages) drops the archive's debugging sections,
# as Debian does for static libraries.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND ${CMAKE_STRIP} --strip-debug
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:edge>\"
                  COMMAND_ERROR_IS_FATAL ANY)
              endif()"
        COMPONENT korvun-dev)
korvun_install_copyright(korvun-dev)
# The example program and the CMake project that builds it against the installed library.
install(FILES examples/print_credentials.cpp examples/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvun-dev/examples COMPONENT korvun-dev)
install(EXPORT korvun-targets NAMESPACE korvun:: FILE korvunTargets.cmake
        DESTINATION ${KORVUN_CMAKE_PACKAGE_DIR} COMPONENT korvun-dev)
configure_package_config_file(cmake/korvunConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvunConfig.cmake INSTALL_DESTINATION ${KORVUN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvunConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvunConfig.cmake
              ${PROJECT_BINARY_DIR}/korvunConfigVersion.cmake
        DESTINATION ${KORVUN_CMAKE_PACKAGE_DIR} COMPONENT korvun-dev)

# korvun.pc finds its prefix from where it lies, so that the installed tree can move.
file(RELATIVE_PATH KORVUN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KORVUN_PC_TO_PREFIX "${KORVUN_PC_TO_PREFIX}")
configure_file(cmake/korvun.pc.in ${PROJECT_BINARY_DIR}/korvun.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvun.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT korvun-dev)
