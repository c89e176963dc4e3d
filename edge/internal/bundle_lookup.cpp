#include "edge/internal/bundle_lookup.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "edge/internal/openssl_ptr.h"
#include "edge/internal/pem.h"
#include "edge/internal/store_lookup.h"
#include "edge/internal/trust_file.h"

namespace edge::internal::bundle_lookup {
namespace {

using openssl::NamePtr;

struct Entry {
  NamePtr subject;
  std::string der;     // the whole certificate
  bool added = false;  // decoded and added to the store already
};

struct Index {
  std::mutex mutex;  // the roots serve every thread that calls the library
  std::vector<Entry> entries;
};

// Steps over the header of the DER element at `p`; `length` becomes the length of its
// contents. False when the header is malformed or runs past `end`.
bool readHeader(const unsigned char*& p, const unsigned char* end, long& length) {
  int tag = 0;
  int tagClass = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &tagClass, end - p);
  return (flags & 0x80) == 0 && length <= end - p;
}

bool skipElement(const unsigned char*& p, const unsigned char* end) {
  long length = 0;
  if (!readHeader(p, end, length)) return false;
  p += length;
  return true;
}

// The subject name of a DER certificate, decoded on its own: Certificate ::= SEQUENCE {
// tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, ... } ... }.
NamePtr subjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long length = 0;
  if (!readHeader(p, end, length) || !readHeader(p, end, length)) return nullptr;
  if (p < end && *p == 0xA0 && !skipElement(p, end)) return nullptr;  // version
  for (int field = 0; field < 4; ++field) {  // serialNumber, signature, issuer, validity
    if (!skipElement(p, end)) return nullptr;
  }
  const unsigned char* subject = p;
  if (!skipElement(p, end)) return nullptr;
  return NamePtr(d2i_X509_NAME(nullptr, &subject, p - subject));
}

// Decodes the entries named `name` that are not in the store yet and adds them.
void addMatching(Index& index, X509_STORE* store, const X509_NAME* name) {
  std::lock_guard lock(index.mutex);
  for (Entry& entry : index.entries) {
    if (entry.added || X509_NAME_cmp(entry.subject.get(), name) != 0) continue;
    entry.added = true;
    const auto* der = reinterpret_cast<const unsigned char*>(entry.der.data());
    const openssl::CertificatePtr certificate(
        d2i_X509(nullptr, &der, static_cast<long>(entry.der.size())));
    if (certificate) X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
}

// OpenSSL's get_by_subject: makes the certificates named `name` available in the store
// and hands back one of them the way OpenSSL's own lookups do.
int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* result) {
  if (type != X509_LU_X509) return 0;
  auto* index = static_cast<Index*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  addMatching(*index, store, name);
  return store_lookup::storedCertificate(store, name, result);
}

}  // namespace

Result<int> addToStore(X509_STORE* store, const std::string& path) {
  const Result<std::string> pem = trust_file::read(path, trust_file::Accepts::kRegularFileOrPipe);
  if (!pem.ok()) return pem.error();
  auto index = std::make_unique<Index>();
  // A scan of its own rather than OpenSSL's PEM reader, whose line-by-line reads through
  // a BIO took about half the time a bundle of some 150 roots adds to a run.
  for (std::string& der : pem::certificates(pem.value())) {
    if (NamePtr subject = subjectOf(der))
      index->entries.push_back({std::move(subject), std::move(der)});
  }
  const int count = static_cast<int>(index->entries.size());
  if (count == 0) return 0;
  X509_LOOKUP_METHOD* method =
      store_lookup::lookupMethod<Index>("certificate bundle by subject", getBySubject);
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  // X509_STORE_add_lookup hands back the store's lookup of this method if it has one.
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr ||
      X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    ERR_clear_error();
    return Error("cannot set up a certificate lookup");
  }
  index.release();  // the lookup owns it now
  return count;
}

}  // namespace edge::internal::bundle_lookup
