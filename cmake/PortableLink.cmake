# The portable korvun binary. Users copy it onto CI runners that have none of Debian's
# protobuf, nghttp2 or c-ares builds, and perhaps another C library, so it is one static
# executable: protobuf, nghttp2, c-ares, OpenSSL, zlib, the C++ runtime and glibc all
# linked in from their static archives (Debian's -dev packages ship them). It has no dynamic section: nothing is loaded from the machine it
# runs on, which needs only a kernel, trust roots and the name resolution files.
#
# korvun_protobuf: what code built on protobuf links; korvun_tls: what code built on
# OpenSSL and zlib links; korvun_cares: c-ares, which the library resolves host names
# with; korvun_nghttp2: nghttp2, the library's HTTP/2. A target whose property KORVUN_PORTABLE is ON gets the static archives; any
# other (the tests, the test bed) gets the shared libraries, which link faster. The
# archives are looked for only when the tool is built (KORVUN_BUILD_TOOL).
# korvun_make_portable(<target>): sets that property and links <target> the portable way,
# writing the link map <target file>.map.

find_package(Protobuf 3.21 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
# c-ares and nghttp2 ship no CMake package; their pkg-config files name them, here and
# in korvunConfig.cmake alike.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KORVUN_CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(KORVUN_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

add_library(korvun_protobuf INTERFACE)
add_library(korvun_tls INTERFACE)
add_library(korvun_cares INTERFACE)
add_library(korvun_nghttp2 INTERFACE)
if(NOT KORVUN_BUILD_TOOL)
  target_link_libraries(korvun_protobuf INTERFACE protobuf::libprotobuf Threads::Threads)
  target_link_libraries(korvun_tls INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  target_link_libraries(korvun_cares INTERFACE PkgConfig::KORVUN_CARES)
  target_link_libraries(korvun_nghttp2 INTERFACE PkgConfig::KORVUN_NGHTTP2)
  return()
endif()

# The archives in the order `pkg-config --static` lists them (OpenSSL and zlib among
# them); of a name listed more than once the last place counts, which keeps every
# archive after its users. What glibc provides comes from its own static archives.
pkg_check_modules(KORVUN_STATIC_PC REQUIRED protobuf libnghttp2 libcares openssl zlib)
set(_korvun_from_glibc m dl rt pthread)
set(_korvun_link_order ${KORVUN_STATIC_PC_STATIC_LIBRARIES})
list(REVERSE _korvun_link_order)
list(REMOVE_DUPLICATES _korvun_link_order)
list(REVERSE _korvun_link_order)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libatomic.a
                OUTPUT_VARIABLE _korvun_libatomic OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_korvun_compiler_lib_dir "${_korvun_libatomic}" DIRECTORY)
set(_korvun_archives)
foreach(_korvun_name IN LISTS _korvun_link_order)
  if(_korvun_name IN_LIST _korvun_from_glibc)
    continue()
  endif()
  find_library(KORVUN_STATIC_${_korvun_name} NAMES lib${_korvun_name}.a
               HINTS ${KORVUN_STATIC_PC_STATIC_LIBRARY_DIRS} ${_korvun_compiler_lib_dir})
  if(NOT KORVUN_STATIC_${_korvun_name})
    message(FATAL_ERROR "lib${_korvun_name}.a not found: the portable korvun links it statically")
  endif()
  list(APPEND _korvun_archives "${KORVUN_STATIC_${_korvun_name}}")
endforeach()

add_library(korvun_static_archives INTERFACE)
target_compile_definitions(korvun_static_archives INTERFACE ${KORVUN_STATIC_PC_CFLAGS_OTHER})
target_link_libraries(korvun_static_archives INTERFACE
  -Wl,--start-group ${_korvun_archives} -Wl,--end-group Threads::Threads)

set(_korvun_portable "$<BOOL:$<TARGET_PROPERTY:KORVUN_PORTABLE>>")
target_link_libraries(korvun_protobuf INTERFACE
  "$<${_korvun_portable}:korvun_static_archives>"
  "$<$<NOT:${_korvun_portable}>:protobuf::libprotobuf>"
  Threads::Threads)
target_link_libraries(korvun_tls INTERFACE
  "$<${_korvun_portable}:korvun_static_archives>"
  "$<$<NOT:${_korvun_portable}>:OpenSSL::SSL>"
  "$<$<NOT:${_korvun_portable}>:OpenSSL::Crypto>"
  "$<$<NOT:${_korvun_portable}>:ZLIB::ZLIB>")
target_link_libraries(korvun_cares INTERFACE
  "$<${_korvun_portable}:korvun_static_archives>"
  "$<$<NOT:${_korvun_portable}>:PkgConfig::KORVUN_CARES>")
target_link_libraries(korvun_nghttp2 INTERFACE
  "$<${_korvun_portable}:korvun_static_archives>"
  "$<$<NOT:${_korvun_portable}>:PkgConfig::KORVUN_NGHTTP2>")

function(korvun_make_portable target)
  # A sanitized build (scripts/test.sh --sanitizers) cannot link statically: there the
  # target links the shared libraries, as the tests do.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    return()
  endif()
  set_target_properties(${target} PROPERTIES KORVUN_PORTABLE ON)
  # --gc-sections: no code that nothing reaches. The link map (<target>.map beside the
  # binary) names every archive member the link took: scripts/sbom.py lists the
  # libraries inside the binary from it.
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections
                      "-Wl,-Map=$<TARGET_FILE:${target}>.map")
endfunction()
