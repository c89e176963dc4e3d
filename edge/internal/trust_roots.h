#pragma once

// Which certificate authorities are trusted: SSL_CERT_FILE and SSL_CERT_DIR, otherwise
// the system's. Every exchange of the library, HTTP/1.1 and the gRPC call alike,
// verifies servers against the same roots.

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "edge/error.h"

namespace edge::internal::trust_roots {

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
  std::shared_ptr<X509_STORE> store;  // what every connection verifies its server against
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

}  // namespace edge::internal::trust_roots
