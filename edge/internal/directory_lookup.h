#pragma once

// Hashed certificate directories ("<8 hex digits of the subject hash>.<n>", as c_rehash
// and update-ca-certificates lay them out) as an OpenSSL lookup, in place of OpenSSL's
// X509_LOOKUP_hash_dir, which opens its files blocking and so waits forever on a FIFO
// that no one writes. Here a file is opened non-blocking and read only when it is a
// regular file (trust_file::read), when a verification first asks for an issuer of its
// hash.

#include <openssl/x509_vfy.h>

#include <string>

#include "edge/error.h"

namespace edge::internal::directory_lookup {

// Adds the directory at `path` to the store's directory lookup, which it creates on
// first use; directories are searched in the order they were added. As with OpenSSL's
// own lookup, a directory's search for a hash ends at the first "<hash>.<n>" that is
// missing or cannot be read.
MaybeError addToStore(X509_STORE* store, const std::string& path);

}  // namespace edge::internal::directory_lookup
