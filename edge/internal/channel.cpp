#include "edge/internal/channel.h"

#include <google/protobuf/unknown_field_set.h>
#include <nghttp2/nghttp2ver.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/write.hpp>
#include <optional>

#include "common/utf8.h"
#include "edge/internal/env.h"
#include "edge/internal/rpc_call.h"
#include "edge/internal/texts.h"
#include "edge/internal/transport.h"
#include "edge/internal/url.h"
#include "edge/korvun.pb.h"

namespace edge::internal::channel {
namespace {

namespace asio = boost::asio;
using link::Clock;
using link::Deadline;
using rpc_call::Code;

// HTTP/2 only, offered by ALPN; for TLS 1.2 the AEAD suites with forward secrecy,
// ECDSA and RSA: 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA9, 0xCCA8. TLS 1.3 keeps
// OpenSSL's suites.
constexpr tls::Offer kTlsOffer{"\x02h2",
                               "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"};

constexpr const char* kGetCredentialsPath = "/korvun.EdgeCommander/GetCredentials";

// The HTTP/2 layer's product token, after the caller's user agent.
constexpr const char* kTransportProduct = "nghttp2/" NGHTTP2_VERSION;

Error rpcError(Code code, std::string message) {
  return Error(rpc_call::rpcErrorText(rpc_call::status(code, std::move(message))));
}

// What a call that ran out of its budget ends with.
constexpr const char* kDeadlineExceeded = "Deadline Exceeded";
Error deadlineExceeded() { return rpcError(Code::kDeadlineExceeded, kDeadlineExceeded); }

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded decoded = utf8::decode(text, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

// A CredentialsResponse as gRPC decodes it, its text field holding UTF-8 only. The
// field is checked before the message decodes it, since a failed check there would
// be reported on protobuf's log.
Result<std::string> credentialsFrom(const std::string& message) {
  const Error undecodable = rpcError(Code::kUnimplemented, "No message returned for unary request");
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(message)) return undecodable;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (field.number() == korvun::CredentialsResponse::kCredentialsFieldNumber &&
        field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED &&
        !isValidUtf8(field.length_delimited())) {
      return undecodable;
    }
  }
  korvun::CredentialsResponse response;
  if (!response.ParseFromString(message)) return undecodable;
  return std::move(*response.mutable_credentials());
}

// The connection to the peer, "h2" selected; each failure in words.
Result<std::unique_ptr<transport::Connection>> connect(const transport::Peer& peer,
                                                       const limits::Budgets& budgets,
                                                       const Deadline& callEnd) {
  Result<std::unique_ptr<transport::Connection>> connection =
      transport::open(peer, {budgets.callConnect, std::nullopt}, callEnd);
  if (!connection.ok()) return connection;
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(connection.value()->tls()->native_handle(), &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") {
    return Error("TLS handshake with " + peer.url.host +
                 " failed: the server selected no application protocol, h2 offered");
  }
  return connection;
}

// Runs `call` on the connection until it has its outcome or the deadline passes.
MaybeError exchange(link::Link& link, tls::Stream& stream, rpc_call::UnaryCall& call,
                    const Deadline& callEnd) {
  std::array<char, 16384> buffer;
  while (!call.finished()) {
    const std::string output = call.output();
    link::Outcome outcome;
    if (!output.empty()) {
      outcome = link.await(callEnd, [&](auto done) {
        asio::async_write(stream, asio::buffer(output), done);
      });
    }
    if (call.finished()) break;
    std::size_t received = 0;
    if (!outcome.timedOut && !outcome.error) {
      outcome = link.await(callEnd, [&](auto done) {
        stream.async_read_some(asio::buffer(buffer),
                               [&received, done](boost::system::error_code error,
                                                 std::size_t bytes) mutable {
                                 received = bytes;
                                 done(error);
                               });
      });
    }
    if (outcome.timedOut) return deadlineExceeded();
    call.input(std::string_view(buffer.data(), received));
    if (outcome.error) call.connectionEnded(texts::describe(outcome.error));
  }
  return std::nullopt;
}

// The call's metadata as the credentials give it, on a connection with transport
// security (`secure`) or to credentials that do not require it; none otherwise.
std::vector<std::pair<std::string, std::string>> metadataOf(const PerCallCredentials& credentials,
                                                            bool secure) {
  std::vector<std::pair<std::string, std::string>> metadata;
  if (credentials.RequireTransportSecurity() && !secure) return metadata;
  for (auto& [name, value] : credentials.GetRequestMetadata()) metadata.emplace_back(name, value);
  return metadata;
}

// The serialized request on the HTTP/2 stream of a connection of its own.
Result<std::string> call(const UrlParts& target, const std::string& authority, const Caller& caller,
                         const std::string& message, const limits::Budgets& budgets) {
  // The roots are read before any connection, so that a failure to read them is no
  // failed connection attempt; the connection then takes the same context.
  if (Result<std::shared_ptr<SSL_CTX>> context = tls::clientContext(); !context.ok()) {
    return context.error();
  }
  Result<std::optional<transport::Proxy>> proxy =
      transport::proxyFor(target, env::lookup,
                          "only http:// proxies can carry the edge controller connection");
  if (!proxy.ok()) return proxy.error();
  const transport::Peer peer{target, proxy.value() ? &*proxy.value() : nullptr, caller.userAgent,
                             kTlsOffer};
  Result<std::unique_ptr<rpc_call::UnaryCall>> call = rpc_call::UnaryCall::start(
      {authority, kGetCredentialsPath, caller.userAgent + " " + kTransportProduct,
       metadataOf(caller.credentials, peer.offer.has_value()), message});
  if (!call.ok()) return call.error();

  const Deadline callEnd{Clock::now() + budgets.call, kDeadlineExceeded};
  Result<std::unique_ptr<transport::Connection>> connection = connect(peer, budgets, callEnd);
  if (!connection.ok()) {
    if (Clock::now() >= callEnd.at) return deadlineExceeded();
    return rpcError(Code::kUnavailable, connection.error().text());
  }
  if (MaybeError error = exchange(connection.value()->link(), *connection.value()->tls(),
                                  *call.value(), callEnd)) {
    return *error;
  }
  return call.value()->outcome();
}

}  // namespace

Result<std::string> getCredentials(const std::string& target, const Caller& caller,
                                   const CredentialsRequestTexts& texts,
                                   const limits::Budgets& budgets) {
  Result<UrlParts> url = parseUrl("https://" + target);
  if (!url.ok()) return Error("invalid edge controller address \"" + target + "\"", url.error());
  korvun::CredentialsRequest request;
  request.set_client_request(texts.clientRequest);
  request.set_agent_assessment(texts.workloadAssessment);
  request.set_workload_assessment(texts.workloadAssessment);
  request.set_credentials_request(texts.credentialsRequest);
  Result<std::string> reply =
      call(url.value(), target, caller, request.SerializeAsString(), budgets);
  if (!reply.ok()) return reply.error();
  return credentialsFrom(reply.value());
}

}  // namespace edge::internal::channel
