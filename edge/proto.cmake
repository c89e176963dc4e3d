# The EdgeCommander schema (edge/korvun.proto) and the library generated from it.
#
# korvun_proto: the objects of the protoc (messages) and grpc_cpp_plugin (service)
# output, generated at build time; nothing generated is committed. They go into the
# library's archive (edge/CMakeLists.txt); code that links korvun::edge includes
# "edge/korvun.pb.h" and "edge/korvun.grpc.pb.h" in the build tree.
#
# Found through Debian's gRPC CMake package (gRPCConfig.cmake), which also brings
# protobuf in through CMake's FindProtobuf, and the imported targets
# protobuf::protoc and gRPC::grpc_cpp_plugin for the two code generators.
#
# The generator runs protoc directly rather than through protobuf_generate: called
# from this directory, protobuf_generate always puts edge/ first on the import path,
# so protoc would name the schema "korvun.proto" and write korvun.pb.h instead of
# edge/korvun.pb.h. Here the project root is the only import path: the schema is
# "edge/korvun.proto" in its descriptor and its output lands in <out>/edge/.

find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)

set(KORVUN_PROTO_OUT_DIR "${PROJECT_BINARY_DIR}/generated")
set(_korvun_proto_schema "${PROJECT_SOURCE_DIR}/edge/korvun.proto")
set(_korvun_proto_sources
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.cc"
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.cc")
set(_korvun_proto_headers
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.pb.h"
  "${KORVUN_PROTO_OUT_DIR}/edge/korvun.grpc.pb.h")
file(MAKE_DIRECTORY "${KORVUN_PROTO_OUT_DIR}/edge")

add_custom_command(
  OUTPUT ${_korvun_proto_sources} ${_korvun_proto_headers}
  COMMAND protobuf::protoc
    "--proto_path=${PROJECT_SOURCE_DIR}"
    "--cpp_out=${KORVUN_PROTO_OUT_DIR}"
    "--grpc_out=${KORVUN_PROTO_OUT_DIR}"
    "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
    "${_korvun_proto_schema}"
  DEPENDS "${_korvun_proto_schema}" protobuf::protoc gRPC::grpc_cpp_plugin
  COMMENT "Generating C++ messages and gRPC service from edge/korvun.proto"
  VERBATIM)

add_library(korvun_proto OBJECT ${_korvun_proto_sources} ${_korvun_proto_headers})
# The generated code compiles without warnings under -Wall -Wextra with protobuf 3.21
# and gRPC 1.51, so its sources need no flags of their own. SYSTEM: the generated
# headers are not ours to fix, so whatever other generator versions put in them is
# not reported in the code that includes them; our own code keeps every warning.
target_include_directories(korvun_proto SYSTEM PUBLIC "${KORVUN_PROTO_OUT_DIR}")
# korvun_grpc (cmake/PortableLink.cmake): the static archives for the portable binary,
# the shared libraries for everything else.
target_link_libraries(korvun_proto PUBLIC korvun_grpc)
