#pragma once

// What the environment says about the network: which proxy a request goes through,
// and which certificate authorities are trusted. The HTTP client and the gRPC
// channel both take their decisions from here, so the two always agree.

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::internal::netenv {

// The proxy for a request to scheme://host:port under HTTPS_PROXY/https_proxy (https),
// HTTP_PROXY/http_proxy (http) and NO_PROXY/no_proxy (the upper-case name wins unless
// empty), as a URL with a scheme ("" for a direct connection). localhost and loopback
// addresses never use a proxy. With REQUEST_METHOD set (a CGI program) an http proxy is
// refused, since the variable HTTP_PROXY may come from a request header.
Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port);

// The certificate authorities to verify servers against: SSL_CERT_FILE and
// SSL_CERT_DIR (":"-separated) when set, otherwise the system's (systemTrustSource),
// as the two variables read at the call. The roots last set up are kept for as long
// as both variables keep their values (whichever thread asks), so one run reads its
// bundle once; a change of either sets up new ones, and a failure is not kept. Nothing is decoded
// up front: a bundle is indexed by subject and a directory is searched by subject hash when a
// verification asks for an issuer. A named file or directory that cannot be read or holds no
// certificate is an error, reported on every use. No file is ever waited on unbounded: a bundle may
// be a pipe (read within trust_file::kPipeWait; a FIFO without a writer fails at once), and a
// hashed name in a directory that is a FIFO, socket or device is an error.
struct TrustRoots {
  std::shared_ptr<X509_STORE> store;  // shared by the HTTP client and the gRPC channel
};
Result<TrustRoots> trustRoots();

// What trustRoots loads for the given settings (nullptr or "" for unset).
Result<TrustRoots> loadTrustRoots(const char* certFile, const char* certDir);

// Where the system keeps its trusted roots, for when neither SSL_CERT_FILE nor
// SSL_CERT_DIR is set: the first bundle present of those the distributions keep
// (/etc/ssl/certs/ca-certificates.crt first), otherwise /etc/ssl/certs when it holds
// hashed names. Never the directory compiled into OpenSSL, which names the layout of
// the machine it was built on. Each location is looked for under `root` ("" for the
// machine's own root). Fails naming every location looked for.
struct SystemTrustSource {
  std::string path;
  bool hashedDirectory = false;  // otherwise a bundle
};
Result<SystemTrustSource> systemTrustSource(const std::string& root);

// Verifies a TLS server's certificate chain (PEM, the server's own certificate first,
// then the intermediates it sent) against `roots` as OpenSSL does in a handshake: a
// path to a trusted root, every validity period, the TLS server purpose, and `host` (a
// DNS name or an IP address) among the certificate's subjectAltName entries (never its
// Common Name). The error says why not.
MaybeError verifyServerChain(X509_STORE* roots, std::string_view pemChain, const std::string& host);

}  // namespace edge::internal::netenv
