#include "edge/internal/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <optional>

#include "edge/internal/ip_literal.h"
#include "edge/internal/openssl_ptr.h"
#include "edge/internal/texts.h"
#include "edge/internal/trust_roots.h"
#include "edge/internal/url.h"

namespace edge::internal::tls {

namespace {

// OpenSSL's default groups with P-256 first. A ClientHello carries a key share for the
// first group alone; P-256 is the one every TLS 1.3 server must take, and some take no
// other (gRPC's C++ server among them), which with X25519 first costs every handshake
// with them a HelloRetryRequest and a round trip. A server that prefers X25519 still
// takes the P-256 share without one.
constexpr char kGroups[] =
    "P-256:X25519:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

}  // namespace

Result<SSL_CTX*> newContext(X509_STORE* roots) {
  openssl::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return Error("cannot set up TLS: " + takeError());
  const bool ready = SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) == 1 &&
                     SSL_CTX_set1_groups_list(context.get(), kGroups) == 1 &&
                     X509_STORE_up_ref(roots) == 1;
  if (!ready) return Error("cannot set up TLS: " + takeError());
  SSL_CTX_set_cert_store(context.get(), roots);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  return context.release();
}

Result<std::shared_ptr<SSL_CTX>> clientContext() {
  struct Made {
    std::shared_ptr<X509_STORE> roots;
    std::shared_ptr<SSL_CTX> context;
  };
  static std::mutex mutex;
  static std::optional<Made> made;
  const Result<trust_roots::TrustRoots> roots = trust_roots::trustRoots();
  if (!roots.ok()) return roots.error();
  const std::lock_guard<std::mutex> lock(mutex);
  if (made && made->roots == roots.value().store) return made->context;
  Result<SSL_CTX*> context = newContext(roots.value().store.get());
  if (!context.ok()) return context.error();
  made = Made{roots.value().store, std::shared_ptr<SSL_CTX>(context.value(), SSL_CTX_free)};
  return made->context;
}

Result<std::unique_ptr<Stream>> newStream(link::tcp::socket& socket, SSL_CTX* context,
                                          const Offer& offer) {
  openssl::SslPtr ssl(SSL_new(context));
  const bool ready =
      ssl &&
      (offer.tls12Ciphers == nullptr || SSL_set_cipher_list(ssl.get(), offer.tls12Ciphers) == 1) &&
      SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                          static_cast<unsigned>(offer.alpn.size())) == 0;
  if (!ready) return Error("cannot set up TLS: " + takeError());
  return std::make_unique<Stream>(socket, ssl.release());
}

MaybeError expectServer(SSL* ssl, const std::string& host) {
  const std::string name = bareHost(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The name is given to OpenSSL as a name or as address bytes, never as text for it to
  // read: SSL_set1_host would take the name "0192.0.2.7" for the address 192.0.2.7.
  const std::optional<ip_literal::Address> address = ip_literal::parse(name);
  const bool set =
      address ? X509_VERIFY_PARAM_set1_ip(param, address->bytes.data(), address->size()) == 1
              : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  if (!set) return Error("cannot set up TLS for " + host + ": " + takeError());
  return std::nullopt;
}

MaybeError handshake(link::Link& link, Stream& stream, const std::string& host,
                     const link::Deadline& deadline) {
  if (MaybeError error = expectServer(stream.native_handle(), host)) return error;
  const link::Outcome outcome = link.await(deadline, [&](auto done) {
    stream.async_handshake(boost::asio::ssl::stream_base::client, done);
  });
  if (outcome.timedOut) return Error(deadline.timeoutText);
  if (!outcome.error) return std::nullopt;
  const long verification = SSL_get_verify_result(stream.native_handle());
  const std::string cause =
      verification != X509_V_OK ? verifyFailure(verification) : texts::describe(outcome.error);
  ERR_clear_error();
  return Error("TLS handshake with " + host + " failed: " + cause);
}

std::string verifyFailure(long verifyResult) {
  return "certificate verify failed: " + std::string(X509_verify_cert_error_string(verifyResult));
}

std::string errorText(unsigned long code) {
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

std::string takeError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return errorText(code);
}

}  // namespace edge::internal::tls
