#pragma once

// What the environment says about the network: which proxy a request goes through,
// and which certificate authorities are trusted. The HTTP client and the gRPC
// channel both take their decisions from here, so the two always agree.

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::netenv {

// The proxy for a request to scheme://host:port under HTTPS_PROXY/https_proxy (https),
// HTTP_PROXY/http_proxy (http) and NO_PROXY/no_proxy (the upper-case name wins unless
// empty), as a URL with a scheme ("" for a direct connection). localhost and loopback
// addresses never use a proxy. With REQUEST_METHOD set (a CGI program) an http proxy is
// refused, since the variable HTTP_PROXY may come from a request header.
Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port);

// The certificate authorities to verify servers against, loaded once per process the
// way OpenSSL finds them: SSL_CERT_FILE and SSL_CERT_DIR (":"-separated) when set,
// otherwise the system bundle. A named file or directory that cannot be read or holds
// no certificate is an error, reported on every use.
struct TrustRoots {
  std::string pem;                       // the certificates, PEM-encoded
  std::shared_ptr<X509_STORE> store;     // the same certificates, ready for OpenSSL
};
const Result<TrustRoots>& trustRoots();

// What trustRoots loads for the given settings (nullptr or "" for unset).
Result<TrustRoots> loadTrustRoots(const char* certFile, const char* certDir);

}  // namespace edge::netenv
