# The EdgeCommander schema (edge/korvun.proto) and the code generated from it.
#
# korvun_proto: the objects of protoc's output, the messages only, generated at build
# time; nothing generated is committed. They go into the library's archive
# (edge/CMakeLists.txt), which makes its one call on its own HTTP/2 client; code that
# links korvun::edge includes "edge/korvun.pb.h" in the build tree.
#
# korvun_grpc_service: gRPC's service code (grpc_cpp_plugin), for the test edge
# controller and the tests only: it is generated when they are built, and it is never
# part of the library or the tool.
#
# The generator runs protoc directly rather than through protobuf_generate: called
# from this directory, protobuf_generate always puts edge/ first on the import path,
# so protoc would name the schema "korvun.proto" and write korvun.pb.h instead of
# edge/korvun.pb.h. Here the project root is the only import path: the schema is
# "edge/korvun.proto" in its descriptor and its output lands in <out>/edge/.

find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)

set(KORVUN_PROTO_OUT_DIR "${PROJECT_BINARY_DIR}/generated")
set(_korvun_proto_schema "${PROJECT_SOURCE_DIR}/edge/korvun.proto")
file(MAKE_DIRECTORY "${KORVUN_PROTO_OUT_DIR}/edge")

add_custom_command(
  OUTPUT "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.cc" "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.h"
  COMMAND protobuf::protoc
    "--proto_path=${PROJECT_SOURCE_DIR}"
    "--cpp_out=${KORVUN_PROTO_OUT_DIR}"
    "${_korvun_proto_schema}"
  DEPENDS "${_korvun_proto_schema}" protobuf::protoc
  COMMENT "Generating C++ messages from edge/korvun.proto"
  VERBATIM)

add_library(korvun_proto OBJECT
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.cc" "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.h")
# The generated code compiles without warnings under -Wall -Wextra with protobuf 3.21,
# so its sources need no flags of their own. SYSTEM: the generated headers are not ours
# to fix, so whatever other generator versions put in them is not reported in the code
# that includes them; our own code keeps every warning.
target_include_directories(korvun_proto SYSTEM PUBLIC "${KORVUN_PROTO_OUT_DIR}")
# korvun_protobuf (cmake/PortableLink.cmake): the static archive for the portable
# binary, the shared library for everything else.
target_link_libraries(korvun_proto PUBLIC korvun_protobuf)

if(NOT KORVUN_BUILD_TESTBED)
  return()
endif()

find_package(gRPC 1.51 CONFIG REQUIRED)
add_custom_command(
  OUTPUT "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.cc"
         "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.h"
  COMMAND protobuf::protoc
    "--proto_path=${PROJECT_SOURCE_DIR}"
    "--grpc_out=${KORVUN_PROTO_OUT_DIR}"
    "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
    "${_korvun_proto_schema}"
  DEPENDS "${_korvun_proto_schema}" protobuf::protoc gRPC::grpc_cpp_plugin
  COMMENT "Generating the gRPC service code from edge/korvun.proto"
  VERBATIM)
# Its messages come from the library (korvun::edge).
add_library(korvun_grpc_service STATIC
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.cc"
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.h"
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.h")
target_include_directories(korvun_grpc_service SYSTEM PUBLIC "${KORVUN_PROTO_OUT_DIR}")
target_link_libraries(korvun_grpc_service PUBLIC edge gRPC::grpc++ protobuf::libprotobuf
  Threads::Threads)
