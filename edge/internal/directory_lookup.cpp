#include "edge/internal/directory_lookup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "edge/internal/openssl_ptr.h"
#include "edge/internal/store_lookup.h"
#include "edge/internal/trust_file.h"

namespace edge::internal::directory_lookup {
namespace {

struct Directories {
  std::mutex mutex;  // the roots serve every thread that calls the library
  std::vector<std::string> paths;
  std::set<unsigned long> loadedHashes;  // their files are in the store already
};

// Adds the certificates of a PEM text ("CERTIFICATE" and "TRUSTED CERTIFICATE"
// blocks, as OpenSSL's lookup reads them) to the store.
void addCertificates(X509_STORE* store, const std::string& pem) {
  const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  while (const openssl::CertificatePtr certificate{
      PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
    X509_STORE_add_cert(store, certificate.get());
  }
}

std::string hashedName(unsigned long hash, int suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d", hash, suffix);
  return name;
}

void loadHash(const std::vector<std::string>& paths, X509_STORE* store, unsigned long hash) {
  for (const std::string& path : paths) {
    for (int suffix = 0;; ++suffix) {
      const Result<std::string> pem = trust_file::read(path + "/" + hashedName(hash, suffix),
                                                       trust_file::Accepts::kRegularFile);
      if (!pem.ok()) break;
      addCertificates(store, pem.value());
    }
  }
  ERR_clear_error();  // the read that ends each file's loop leaves an error behind
}

// OpenSSL's get_by_subject: reads the files of the name's hash on first demand.
int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* result) {
  if (type != X509_LU_X509) return 0;
  auto* directories = static_cast<Directories*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed != 1) return 0;
  {
    std::lock_guard lock(directories->mutex);
    if (directories->loadedHashes.insert(hash).second) {
      loadHash(directories->paths, store, hash);
    }
  }
  return store_lookup::storedCertificate(store, name, result);
}

// The store's directory lookup's list, set up on first use.
Directories* directoriesOf(X509_STORE* store) {
  X509_LOOKUP_METHOD* method =
      store_lookup::lookupMethod<Directories>("hashed certificate directory", getBySubject);
  // X509_STORE_add_lookup hands back the store's lookup of this method if it has one.
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr) return nullptr;
  if (auto* existing = static_cast<Directories*>(X509_LOOKUP_get_method_data(lookup))) {
    return existing;
  }
  auto created = std::make_unique<Directories>();
  if (X509_LOOKUP_set_method_data(lookup, created.get()) != 1) return nullptr;
  return created.release();  // the lookup owns it now
}

}  // namespace

MaybeError addToStore(X509_STORE* store, const std::string& path) {
  Directories* directories = directoriesOf(store);
  if (directories == nullptr) {
    ERR_clear_error();
    return Error("cannot set up a certificate lookup");
  }
  std::lock_guard lock(directories->mutex);
  directories->paths.push_back(path);
  return std::nullopt;
}

}  // namespace edge::internal::directory_lookup
