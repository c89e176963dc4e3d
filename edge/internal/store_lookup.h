#pragma once

// What the certificate lookups of this library (bundle_lookup, directory_lookup) share.

#include <openssl/x509_vfy.h>

namespace edge::internal::store_lookup {

// OpenSSL's get_by_subject answer once a lookup has added what it has for `name` to
// `store`: 1 with one of the store's certificates of that subject in `result`, the way
// OpenSSL's own lookups hand it back, or 0 when the store has none.
inline int storedCertificate(X509_STORE* store, const X509_NAME* name, X509_OBJECT* result) {
  X509_STORE_lock(store);
  X509_OBJECT* cached =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* certificate = cached != nullptr ? X509_OBJECT_get0_X509(cached) : nullptr;
  X509_STORE_unlock(store);
  if (certificate == nullptr || X509_OBJECT_set1_X509(result, certificate) != 1) return 0;
  // The caller takes its own reference to what `result` holds; the store keeps the
  // certificate alive, so the reference set1 took goes back.
  X509_free(certificate);
  return 1;
}

using GetBySubject = int (*)(X509_LOOKUP*, X509_LOOKUP_TYPE, const X509_NAME*, X509_OBJECT*);

// The lookup method named `name` that answers get_by_subject with `getBySubject` and
// whose method data, a `Data`, each lookup owns; made on first use (one per `Data`),
// null when OpenSSL cannot make it.
template <typename Data>
X509_LOOKUP_METHOD* lookupMethod(const char* name, GetBySubject getBySubject) {
  static X509_LOOKUP_METHOD* const method = [&] {
    X509_LOOKUP_METHOD* created = X509_LOOKUP_meth_new(name);
    if (created != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(created, getBySubject);
      X509_LOOKUP_meth_set_free(created, [](X509_LOOKUP* lookup) {
        delete static_cast<Data*>(X509_LOOKUP_get_method_data(lookup));
      });
    }
    return created;
  }();
  return method;
}

}  // namespace edge::internal::store_lookup
