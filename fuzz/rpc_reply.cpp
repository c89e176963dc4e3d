// The reply side of one unary call: the bytes a server sends, fed to the call's HTTP/2
// session in pieces of varying size as a connection might deliver them.

#include "edge/internal/limits.h"
#include "edge/internal/rpc_call.h"
#include "fuzz/check.h"

namespace {

// The first byte of the input chooses how many bytes each piece carries (1 to 256), so
// that frames split at every place are fuzzed.
std::size_t pieceSize(std::string_view& input) {
  if (input.empty()) return 1;
  const std::size_t size = static_cast<unsigned char>(input.front()) + 1u;
  input.remove_prefix(1);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  const std::size_t piece = pieceSize(input);
  namespace rpc = edge::internal::rpc_call;
  edge::Result<std::unique_ptr<rpc::UnaryCall>> started = rpc::UnaryCall::start(
      {"t1.ec.example.test:443", "/korvun.EdgeCommander/GetCredentials", "fuzz", {}, "request"});
  fuzz::check(started.ok(), "the call starts");
  rpc::UnaryCall& call = *started.value();
  call.output();
  while (!input.empty() && !call.finished()) {
    const std::string_view bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    call.input(bytes);
    call.output();
  }
  if (!call.finished()) call.connectionEnded("the connection was closed");
  fuzz::check(call.finished(), "an ended connection ends the call");
  const edge::Result<std::string> outcome = call.outcome();
  if (!outcome.ok()) {
    fuzz::check(outcome.error().text().starts_with("rpc error: code = "), "status text",
                outcome.error().text());
  } else {
    fuzz::check(outcome.value().size() <= edge::internal::limits::kMaxReplyMessage,
                "message within the limit");
  }
  return 0;
}
