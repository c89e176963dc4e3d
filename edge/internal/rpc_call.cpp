/*
 * Runs one unary gRPC call over an HTTP/2 connection whose bytes the caller carries: nghttp2 works
 * on memory buffers here, so UnaryCall opens no socket. start() checks the request's header
 * fields, frames the message and queues SETTINGS and the request; output() then drains what
 * nghttp2 has to send, and input() feeds received bytes, during which nghttp2's callbacks pass
 * headers, data and stream events to the Session. Every way the call can end goes through
 * Session::finish(), which keeps only the first status, so the caller loops output(), input() and
 * connectionEnded() until finished() is true and only then reads outcome().
 */
#include "edge/internal/rpc_call.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "edge/internal/ascii.h"
#include "edge/internal/limits.h"
#include "edge/internal/texts.h"
#include "edge/internal/url.h"

namespace edge::internal::rpc_call {
namespace {

// Five bytes: byte 0 the flag, bytes 1 to 4 the message length, most significant first.
constexpr std::size_t kPrefixBytes = 5;  // the compressed flag and the length
constexpr std::uint8_t kCompressedFlag = 0x01;

// What gRPC makes of an HTTP status when the reply carries no grpc-status.
Code codeForHttpStatus(int status) {
  // Any status not listed, among them the 0 onHead passes for an unparsable :status, gives
  // Unknown.
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// What gRPC makes of a stream reset by the server, by its HTTP/2 error code.
Code codeForReset(std::uint32_t errorCode) {
  // Any other code gives Internal; onStreamClose gets here with NO_ERROR only when no final head
  // came.
  switch (errorCode) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;
    case NGHTTP2_CANCEL:
      return Code::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

// "application/grpc", alone or with a "+format" or parameters.
bool isRpcContentType(std::string_view value) {
  constexpr std::string_view kRpcContentType = "application/grpc";
  // Compared without regard to case: "Application/GRPC+proto" and "application/grpc;x=1" pass,
  // "application/grpcx" and "application/gr" do not.
  if (value.size() < kRpcContentType.size() ||
      !equalsIgnoringCase(value.substr(0, kRpcContentType.size()), kRpcContentType)) {
    return false;
  }
  return value.size() == kRpcContentType.size() || value[kRpcContentType.size()] == '+' ||
         value[kRpcContentType.size()] == ';';
}

// A decimal number that fits an int; nothing for any other text.
std::optional<int> parseNumber(std::string_view text) {
  int number = 0;
  // std::from_chars takes a leading minus but no plus and no blanks, so "-3" gives -3 while "+3",
  // " 3", "12a" and "" give nothing; a value past an int's range fails with an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  // The pair points into `name` and `value`, so both strings must stay in place and unchanged
  // until nghttp2 has taken the request.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The request message with its prefix: uncompressed, the length in network order.
std::string framed(const std::string& message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  // A 300-byte message gets the prefix 00 00 00 01 2C: flag 0, then 300 as four bytes.
  std::string framed{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
  return framed + message;
}

}  // namespace

Status status(Code code, std::string message) {
  return Status{static_cast<int>(code), std::move(message)};
}

std::string rpcErrorText(const Status& status) {
  // Indexed by the status code's number, the names as they stand.
  static constexpr std::array<const char*, 17> kCodeNames{
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Code 14 gives "rpc error: code = Unavailable desc = <message>"; a code of 20 or below 0 gives
  // "Code(20)" or the like.
  const std::string name =
      status.code >= 0 && static_cast<std::size_t>(status.code) < kCodeNames.size()
          ? kCodeNames[static_cast<std::size_t>(status.code)]
          : "Code(" + std::to_string(status.code) + ")";
  return "rpc error: code = " + name + " desc = " + status.message;
}

// The session and everything its callbacks learn about the one stream.
struct UnaryCall::Session {
  nghttp2_session* http2 = nullptr;
  std::int32_t streamId = -1;
  std::string requestBody;  // the framed request message
  std::size_t requestSent = 0;

  // One value per name: a later field of the same name replaces an earlier one.
  std::map<std::string, std::string> block;  // the header block being received
  std::size_t blockBytes = 0;
  bool headReceived = false;  // a final (non-1xx) response head

  std::string encoding;  // the head's grpc-encoding: how the reply's messages are compressed
  std::string message;   // the reply message as far as it arrived
  std::string prefix;    // its prefix while incomplete
  std::optional<std::size_t> messageLength;
  int messages = 0;

  // Counted over frames of every stream and never reset, so the limit holds for the whole call.
  int emptyFrames = 0;  // frames that carried nothing toward the reply

  std::optional<Status> outcome;
  // Added to the message when output() finds the connection over.
  std::string connectionError;  // nghttp2's words for the last connection error

  ~Session() { nghttp2_session_del(http2); }

  void finish(Status status) {
    // Only the first status counts, so later and weaker verdicts (a stream closing after trailers
    // already decided) change nothing.
    if (!outcome) outcome = std::move(status);
  }

  // The status the trailers (or a trailers-only head) give.
  void finishWithStatusField(const std::string& code, const std::string& message) {
    // A non-zero number, negative ones too, becomes the code as it is; "abc" gives Unknown.
    const std::optional<int> number = parseNumber(code);
    if (!number) {
      finish(status(Code::kUnknown,
                    "grpc-status \"" + texts::reasonPhrase(code) + "\" is not a number"));
    } else if (*number == 0) {
      finishOk();
    } else {
      finish(Status{*number, percentDecoded(message)});
    }
  }

  // OK from the server: the call succeeded when exactly one whole message came.
  void finishOk() {
    // No message, not even a started prefix, is Unimplemented; a prefix or body still incomplete
    // is Internal; one whole message is OK.
    if (messages == 0 && prefix.empty() && !messageLength) {
      finish(status(Code::kUnimplemented, "No message returned for unary request"));
    } else if (messageLength || !prefix.empty()) {
      finish(status(Code::kInternal, "the reply message ended early"));
    } else {
      finish(status(Code::kOk, ""));
    }
  }

  void onHeader(std::string_view name, std::string_view value) {
    // A field "grpc-status: 0" counts 11 + 1 + 32 = 44 bytes toward the limit.
    blockBytes += name.size() + value.size() + 32;  // as HTTP/2 counts a header list
    if (blockBytes > limits::kMaxHeaderBlock) {
      finish(status(Code::kResourceExhausted, "the reply's header block is larger than " +
                                                  limits::kibText(limits::kMaxHeaderBlock)));
      return;
    }
    // Past the limit the field is not stored, so the held block never exceeds the limit.
    block[std::string(name)] = std::string(value);
  }

  void onHeaderBlock(bool endStream) {
    std::map<std::string, std::string> fields = std::move(block);
    // A moved-from map has no guaranteed contents; clearing it leaves the next block starting
    // empty.
    block.clear();
    blockBytes = 0;
    const auto statusField = fields.find(":status");
    if (statusField != fields.end()) {
      const std::optional<int> httpStatus = parseNumber(statusField->second);
      // A 1xx head returns before the END_STREAM check below, and the next head is awaited.
      if (httpStatus && *httpStatus >= 100 && *httpStatus < 200) return;  // informational
      headReceived = true;
      // An unparsable :status goes on as 0, which the checks in onHead turn into an error.
      onHead(fields, httpStatus.value_or(0));
    } else if (fields.count("grpc-status") != 0) {
      finishWithStatusField(fields["grpc-status"], fields["grpc-message"]);
    } else {
      finish(status(Code::kUnknown, "the reply's trailers carry no grpc-status"));
    }
    // A head or trailers that decided nothing and ends the stream: when the block above already
    // finished the call, this status is dropped.
    if (endStream) finish(status(Code::kUnknown, "the reply ended without grpc-status"));
  }

  // A grpc-status in the head is a trailers-only reply and wins over everything else;
  // without it a head that is not HTTP 200 with a gRPC content-type ends the call.
  void onHead(std::map<std::string, std::string>& fields, int httpStatus) {
    // operator[] puts an empty value for an absent field into the local copy, so a missing
    // content-type reads as "" and fails the check below.
    encoding = fields["grpc-encoding"];
    if (fields.count("grpc-status") != 0) {
      finishWithStatusField(fields["grpc-status"], fields["grpc-message"]);
    } else if (httpStatus != 200) {
      finish(status(codeForHttpStatus(httpStatus),
                    "unexpected HTTP status code received from server: " +
                        std::to_string(httpStatus)));
    } else if (!isRpcContentType(fields["content-type"])) {
      finish(status(Code::kUnknown, "unexpected content-type \"" +
                                        texts::reasonPhrase(fields["content-type"]) +
                                        "\" received from server"));
    }
  }

  void onData(std::string_view data) {
    // Chunks may split anywhere: 3 bytes then 10 give a 3-byte prefix, then 2 more to complete it,
    // then 8 bytes of message; once an outcome is set, the rest is dropped.
    while (!data.empty() && !outcome) {
      if (!messageLength) {
        const std::size_t take = std::min(kPrefixBytes - prefix.size(), data.size());
        prefix.append(data.substr(0, take));
        data.remove_prefix(take);
        if (prefix.size() == kPrefixBytes) startMessage();
        continue;
      }
      const std::size_t take = std::min(*messageLength - message.size(), data.size());
      message.append(data.substr(0, take));
      data.remove_prefix(take);
      if (message.size() == *messageLength) endMessage();
    }
  }

  // The prefix is complete: refuse a compressed or oversized message before any of it
  // is held, and a second message of a unary call.
  void startMessage() {
    // Big-endian: bytes 00 00 01 00 in places 1 to 4 give a length of 256.
    const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(prefix[i]); };
    const std::uint32_t length = (std::uint32_t{byte(1)} << 24) | (std::uint32_t{byte(2)} << 16) |
                                 (std::uint32_t{byte(3)} << 8) | std::uint32_t{byte(4)};
    if (messages > 0) {
      finish(status(Code::kInternal, "more than one reply message for a unary call"));
    } else if ((byte(0) & kCompressedFlag) != 0) {
      finish(compressedMessageStatus());
    } else if (length > limits::kMaxReplyMessage) {
      finish(status(Code::kResourceExhausted, "Received message larger than max (" +
                                                  std::to_string(length) + " vs. " +
                                                  std::to_string(limits::kMaxReplyMessage) + ")"));
    } else {
      messageLength = length;
      // Reserved only after the limit check, so a stated length never takes more than the limit's
      // memory.
      message.reserve(length);
      // A zero-length message has no bytes to wait for, so it ends here; onData would otherwise
      // not end it when the chunk ends with the prefix.
      if (length == 0) endMessage();
    }
  }

  // As gRPC answers a compressed message: an encoding the call never offered is
  // unimplemented here; the flag without an encoding breaks the protocol.
  Status compressedMessageStatus() const {
    if (encoding.empty() || encoding == "identity") {
      return status(Code::kInternal, "the reply message is marked compressed without an encoding");
    }
    return status(Code::kUnimplemented, "the reply message is compressed with \"" +
                                            texts::reasonPhrase(encoding) +
                                            "\", and the call offers no compression");
  }

  void endMessage() {
    // `message` stays as the reply, while the length and prefix are cleared so that finishOk sees
    // a whole message and the next prefix is counted as a second message.
    ++messages;
    messageLength.reset();
    prefix.clear();
  }

  // A PING, or DATA without data that does not end the stream.
  void onFrame(const nghttp2_frame_hd& header) {
    // Frames of every stream count, and a DATA frame that ends the stream does not.
    const bool empty =
        header.type == NGHTTP2_PING || (header.type == NGHTTP2_DATA && header.length == 0 &&
                                        (header.flags & NGHTTP2_FLAG_END_STREAM) == 0);
    if (empty && ++emptyFrames > limits::kMaxEmptyFrames) {
      finish(status(Code::kResourceExhausted, "the server sent more than " +
                                                  std::to_string(limits::kMaxEmptyFrames) +
                                                  " frames that carry nothing toward the reply"));
    }
  }

  void onGoaway(const nghttp2_goaway& goaway) {
    // The server may still process the stream, so the call waits for its reply.
    if (goaway.last_stream_id >= streamId) return;  // the call was taken and goes on
    finish(status(Code::kUnavailable, std::string("the server sent GOAWAY (") +
                                          nghttp2_http2_strerror(goaway.error_code) +
                                          ") before it took the call"));
  }

  void onStreamClose(std::uint32_t errorCode) {
    // A clean close after a head means the trailers never came; had they come, finish() has
    // already kept their status.
    if (errorCode == NGHTTP2_NO_ERROR && headReceived) {
      finish(status(Code::kUnknown, "the reply ended without grpc-status"));
      return;
    }
    finish(status(codeForReset(errorCode),
                  std::string("stream terminated by RST_STREAM with error code: ") +
                      nghttp2_http2_strerror(errorCode)));
  }
};

namespace {

using Session = UnaryCall::Session;

Session& sessionOf(void* userData) { return *static_cast<Session*>(userData); }

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
             std::uint8_t, void* userData) {
  Session& session = sessionOf(userData);
  // Headers of any other stream are ignored.
  if (frame->hd.stream_id != session.streamId) return 0;
  // Any outcome already set, not only the size limit, makes the return below reset the stream.
  session.onHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                   std::string_view(reinterpret_cast<const char*>(value), valueLength));
  // Past the limit the stream is reset rather than the block held.
  return session.outcome ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
}

int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Session& session = sessionOf(userData);
  // Every frame of every stream goes to the empty-frame count first.
  session.onFrame(frame->hd);
  if (frame->hd.type == NGHTTP2_GOAWAY) session.onGoaway(frame->goaway);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == session.streamId) {
    // END_STREAM on the block tells onHeaderBlock whether more can follow.
    session.onHeaderBlock((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
  }
  return 0;
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t length, void* userData) {
  Session& session = sessionOf(userData);
  if (streamId == session.streamId) {
    session.onData(std::string_view(reinterpret_cast<const char*>(data), length));
  }
  return 0;
}

int onError(nghttp2_session*, int, const char* message, std::size_t length, void* userData) {
  // Only the last message is kept; output() adds it when the connection is over.
  sessionOf(userData).connectionError.assign(message, length);
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                  void* userData) {
  Session& session = sessionOf(userData);
  if (streamId == session.streamId) session.onStreamClose(errorCode);
  return 0;
}

ssize_t readRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source*, void* userData) {
  Session& session = sessionOf(userData);
  // A request of 20 000 bytes read in 16 384-byte pieces goes as 16 384 and 3 616 bytes.
  const std::size_t take = std::min(length, session.requestBody.size() - session.requestSent);
  std::memcpy(buffer, session.requestBody.data() + session.requestSent, take);
  session.requestSent += take;
  // The EOF flag comes with the last piece; the framed body is never empty, as it holds at least
  // the prefix.
  if (session.requestSent == session.requestBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

}  // namespace

UnaryCall::UnaryCall() : session_(std::make_unique<Session>()) {}
UnaryCall::~UnaryCall() = default;

namespace {

// The request's header fields; fails when a value holds a character no HTTP/2 field may
// carry. The vector holds the texts the name-value pairs point into.
Result<std::vector<nghttp2_nv>> headerFields(
    const Request& request, std::vector<std::pair<std::string, std::string>>& fields) {
  // Pseudo-header fields first, as HTTP/2 requires, then the fixed fields.
  fields = {
      {":method", "POST"},
      {":scheme", "https"},
      {":path", request.path},
      {":authority", request.authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"user-agent", request.userAgent},
  };
  // The caller's metadata follows in its given order; only values are checked below, not names.
  fields.insert(fields.end(), request.metadata.begin(), request.metadata.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    if (nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()),
                                   value.size()) == 0) {
      return Error(rpcErrorText(status(Code::kUnavailable, "Illegal metadata")));
    }
    // `fields` is complete before the first pair is made and is not changed after, so the pointers
    // stay in place.
    nva.push_back(field(name, value));
  }
  return nva;
}

// A client session whose callbacks report to `session`.
MaybeError newSession(Session& session) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, onError);
  const int created = nghttp2_session_client_new(&session.http2, callbacks, &session);
  // Freed whether or not the session was created.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return Error(std::string("cannot start HTTP/2: ") + nghttp2_strerror(created));
  return std::nullopt;
}

// Queues SETTINGS (no server push; a header list of at most the header limit) and the
// request, its body the session's requestBody.
MaybeError submit(Session& session, const std::vector<nghttp2_nv>& nva) {
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits::kMaxHeaderBlock},
  }};
  nghttp2_data_provider body{};
  body.read_callback = readRequestBody;
  // If SETTINGS cannot be queued, the request is not submitted; a negative stream id from
  // nghttp2_submit_request is its error.
  if (nghttp2_submit_settings(session.http2, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
          0 ||
      (session.streamId = nghttp2_submit_request(session.http2, nullptr, nva.data(), nva.size(),
                                                 &body, nullptr)) < 0) {
    return Error("cannot start HTTP/2: out of memory");
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<UnaryCall>> UnaryCall::start(const Request& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Fields are checked before any session exists, so illegal metadata fails with nothing to tear
  // down; `fields` lives until submit() has passed the pairs to nghttp2.
  const Result<std::vector<nghttp2_nv>> nva = headerFields(request, fields);
  if (!nva.ok()) return nva.error();
  std::unique_ptr<UnaryCall> call(new UnaryCall());
  Session& session = *call->session_;
  session.requestBody = framed(request.message);
  if (MaybeError error = newSession(session)) return *error;
  if (MaybeError error = submit(session, nva.value())) return *error;
  // Nothing is sent yet: the queued frames leave through output().
  return call;
}

std::string UnaryCall::output() {
  std::string bytes;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Drains until nghttp2 has nothing more; frames that input() caused nghttp2 to queue, such as
    // acknowledgements, also go out only here.
    const auto length = nghttp2_session_mem_send(session_->http2, &data);
    if (length < 0) {
      session_->finish(status(Code::kInternal, std::string("HTTP/2 failed: ") +
                                                   nghttp2_strerror(static_cast<int>(length))));
    }
    if (length <= 0) break;
    bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  // A session that wants neither to read nor to write is over; if the call was decided already,
  // finish() keeps that status.
  if (!nghttp2_session_want_read(session_->http2) && !nghttp2_session_want_write(session_->http2)) {
    const std::string& cause = session_->connectionError;
    session_->finish(status(Code::kUnavailable, "the HTTP/2 connection ended before the call did" +
                                                    (cause.empty() ? "" : ": " + cause)));
  }
  return bytes;
}

void UnaryCall::input(std::string_view bytes) {
  // nghttp2's callbacks run inside this call, so the Session may hold an outcome when it returns.
  const auto used =
      nghttp2_session_mem_recv(session_->http2, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size());
  if (used < 0) {
    session_->finish(status(Code::kInternal, std::string("HTTP/2 protocol error: ") +
                                                 nghttp2_strerror(static_cast<int>(used))));
  }
}

void UnaryCall::connectionEnded(const std::string& cause) {
  // Ignored when the call already has its outcome.
  session_->finish(status(Code::kUnavailable, cause));
}

bool UnaryCall::finished() const { return session_->outcome.has_value(); }

Result<std::string> UnaryCall::outcome() const {
  // Requires finished(): with no outcome set, dereferencing the optional is undefined.
  const Status& status = *session_->outcome;
  if (status.code != static_cast<int>(Code::kOk)) return Error(rpcErrorText(status));
  // Returns the one whole reply message, still as framed by gRPC minus its prefix.
  return session_->message;
}

}  // namespace edge::internal::rpc_call
