#pragma once

// TLS for every exchange of the library, HTTP/1.1 and gRPC alike: client contexts on the
// trust roots (trust_roots.h), the handshake with SNI, the check that the server's
// certificate names the host in its subjectAltName, and OpenSSL's errors in words.

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "edge/error.h"
#include "edge/internal/link.h"

namespace edge::internal::tls {

using Stream = boost::asio::ssl::stream<link::tcp::socket&>;

// What a client offers beyond TLS 1.2 to 1.3 and verification against the roots.
struct Offer {
  std::string_view alpn;     // in ALPN's wire form, e.g. "\x08http/1.1"
  const char* tls12Ciphers;  // OpenSSL's cipher list for TLS 1.2; nullptr: its default
};

// TLS 1.2 to 1.3, verifying the server against `roots` (never OpenSSL's defaults),
// renegotiation refused: no exchange sends a client certificate, so none needs it, and
// HTTP/2 forbids it. The context holds a reference to `roots`.
Result<SSL_CTX*> newContext(X509_STORE* roots);

// The context on the current trust roots (trust_roots::trustRoots()), made on first
// use and kept for the rest of the process while the roots stay the same, so that the
// exchanges of one run share it; any thread may ask.
Result<std::shared_ptr<SSL_CTX>> clientContext();

// A stream over `socket` on a connection of its own made from `context`, offering
// `offer`. Fails with `cannot set up TLS: <reason>` when OpenSSL cannot make one.
Result<std::unique_ptr<Stream>> newStream(link::tcp::socket& socket, SSL_CTX* context,
                                          const Offer& offer);

// Sets up `ssl` for a server `host` (a DNS name, or an IP address with or without
// brackets): SNI for a name, and a certificate accepted only when it names `host` in
// its subjectAltName (no partial wildcards); the subject's Common Name never counts.
// Fails with `cannot set up TLS for <host>: <reason>`.
MaybeError expectServer(SSL* ssl, const std::string& host);

// The TLS handshake as expectServer sets it up. Fails with `TLS handshake with <host>
// failed: <cause>`, the cause a verifyFailure or describe's, or the deadline's text.
MaybeError handshake(link::Link& link, Stream& stream, const std::string& host,
                     const link::Deadline& deadline);

// "certificate verify failed: <reason>" for an X509_V_ERR_* code.
std::string verifyFailure(long verifyResult);

// OpenSSL's reason for an error code ("sslv3 alert handshake failure"), "unknown
// error" for a code without one.
std::string errorText(unsigned long code);

// The errorText of the earliest error on the thread's OpenSSL error queue, which is
// emptied.
std::string takeError();

}  // namespace edge::internal::tls
