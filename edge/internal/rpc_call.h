#pragma once

// One unary gRPC call as HTTP/2 frames, on an nghttp2 client session that does no I/O
// of its own: the caller writes to the server what output() hands out and passes in
// what the server sends, on any connection it likes. The outcome follows gRPC's rules:
// grpc-status and the percent-decoded grpc-message from the trailers or a
// trailers-only reply; otherwise the HTTP status mapped as gRPC maps it, a content-type
// that is not gRPC, a compressed message, a reset stream or a GOAWAY each give the code
// gRPC gives.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge/error.h"

namespace edge::internal::rpc_call {

// gRPC's status codes, numbered as on the wire.
enum class Code {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  int code;  // a Code, or whatever number a server sent
  std::string message;
};

Status status(Code code, std::string message);

// "rpc error: code = <Name> desc = <message>", the name as gRPC spells it ("Code(<n>)"
// for a number without a name).
std::string rpcErrorText(const Status& status);

struct Request {
  std::string authority;  // "host:port"
  std::string path;       // "/package.Service/Method"
  std::string userAgent;
  std::vector<std::pair<std::string, std::string>> metadata;  // lower-case names
  std::string message;                                        // the serialized request
};

class UnaryCall {
 public:
  // Queues the connection preface, SETTINGS and the request. Fails (Unavailable
  // "Illegal metadata", as gRPC says) when a metadata value holds a character no HTTP/2
  // field may carry.
  static Result<std::unique_ptr<UnaryCall>> start(const Request& request);
  ~UnaryCall();
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // The bytes to write to the server now; "" when there are none. May finish the call
  // (a session that fails, or has nothing more to read or write): check finished()
  // after it.
  std::string output();

  // Takes bytes the server sent. May finish the call, with its outcome or a protocol
  // error: check finished() after it.
  void input(std::string_view bytes);

  // The connection ended, or failed with `cause`, before the call did.
  void connectionEnded(const std::string& cause);

  // Whether the outcome is known.
  bool finished() const;

  // The reply message when the call ended with OK, otherwise its status as an
  // rpcErrorText. Only once finished().
  Result<std::string> outcome() const;

  struct Session;

 private:
  UnaryCall();
  std::unique_ptr<Session> session_;
};

}  // namespace edge::internal::rpc_call
