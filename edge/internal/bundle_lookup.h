#pragma once

// A certificate bundle (a PEM file of trusted certificates) as an OpenSSL lookup: the
// file is read once and indexed by subject name, and a certificate is decoded only when
// a verification asks for an issuer of that name. A bundle of a hundred-odd roots costs
// a fraction of a millisecond instead of decoding every root's public key up front.

#include <openssl/x509_vfy.h>

#include <string>

#include "edge/error.h"

namespace edge::internal::bundle_lookup {

// Indexes the certificates of the PEM file at `path` (read by trust_file::read, so a
// pipe too, within its time limit) and adds a lookup serving them to `store` (one
// bundle per store); the number of certificates indexed, or why the file cannot be
// read. Blocks
// other than "CERTIFICATE" and "X509 CERTIFICATE" are skipped; reading stops at the
// first block that is not well-formed PEM.
Result<int> addToStore(X509_STORE* store, const std::string& path);

}  // namespace edge::internal::bundle_lookup
