#include "edge/internal/trust_roots.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include "edge/internal/bundle_lookup.h"
#include "edge/internal/directory_lookup.h"
#include "edge/internal/env.h"
#include "edge/internal/split.h"
#include "edge/internal/tls.h"

namespace edge::internal::trust_roots {
namespace {

MaybeError addCertificateFile(X509_STORE* store, const std::string& path,
                              const std::string& source) {
  const Result<int> added = bundle_lookup::addToStore(store, path);
  if (!added.ok()) {
    return Error("cannot read trusted certificates from " + source + " \"" + path + "\"",
                 added.error());
  }
  if (added.value() == 0) return Error("no certificate in " + source + " \"" + path + "\"");
  return std::nullopt;
}

// OpenSSL looks certificates up in a directory by subject hash: "<8 hex digits>.<n>".
bool isHashedCertificateName(const std::string& name) {
  const auto dot = name.find('.');
  return dot == 8 && name.size() > 9 &&
         std::all_of(name.begin(), name.begin() + 8,
                     [](unsigned char c) { return std::isxdigit(c); }) &&
         std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether `path` names a readable directory with at least one hashed name in it; only
// the names are read, never the certificates.
Result<bool> hasHashedCertificateNames(const std::string& path) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error)) {
    if (isHashedCertificateName(entry->path().filename().string())) return true;
  }
  if (error) return Error(error.message());
  return false;
}

// Certificates in the directory are read when a verification asks for an issuer, by
// the library's own hashed-directory lookup.
MaybeError addDirectoryLookup(X509_STORE* store, const std::string& path) {
  if (MaybeError error = directory_lookup::addToStore(store, path)) {
    return Error("cannot look up trusted certificates in \"" + path + "\"", *error);
  }
  return std::nullopt;
}

// The path of the first file under a hashed name in the directory that is a FIFO, a
// socket or a device, which the lookup would never read; only the names and the types
// are read, never a file.
std::optional<std::string> specialHashedFile(const std::string& path) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!isHashedCertificateName(entry->path().filename().string())) continue;
    std::error_code statusError;  // a name whose type cannot be read is left to the lookup
    const std::filesystem::file_type type = entry->status(statusError).type();
    if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket ||
        type == std::filesystem::file_type::block ||
        type == std::filesystem::file_type::character) {
      return entry->path().string();
    }
  }
  return std::nullopt;
}

MaybeError addCertificateDirectory(X509_STORE* store, const std::string& path) {
  const std::string source = "SSL_CERT_DIR \"" + path + "\"";
  const Result<bool> hashed = hasHashedCertificateNames(path);
  if (!hashed.ok()) {
    return Error("cannot read trusted certificates from " + source, hashed.error());
  }
  if (!hashed.value()) return Error("no certificate in " + source);
  if (const std::optional<std::string> special = specialHashedFile(path)) {
    return Error("cannot read trusted certificates from " + source,
                 Error("\"" + *special + "\" is not a regular file"));
  }
  return addDirectoryLookup(store, path);
}

MaybeError addSystemRoots(X509_STORE* store) {
  const Result<SystemTrustSource> source = systemTrustSource("");
  if (!source.ok()) return source.error();
  if (source.value().hashedDirectory) return addDirectoryLookup(store, source.value().path);
  return addCertificateFile(store, source.value().path, "the system bundle");
}

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// Where distributions keep their trusted roots, in the order they are looked for: a
// bundle wherever one is present, the hashed directory only after every bundle.
struct SystemTrustLocation {
  const char* path;
  bool hashedDirectory;
};
constexpr std::array<SystemTrustLocation, 7> kSystemTrustLocations = {{
    {"/etc/ssl/certs/ca-certificates.crt", false},                 // Debian, Ubuntu, Alpine
    {"/etc/pki/tls/certs/ca-bundle.crt", false},                   // Fedora, RHEL
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},  // the RHEL family's own
    {"/etc/ssl/ca-bundle.pem", false},                             // openSUSE
    {"/etc/pki/tls/cacert.pem", false},                            // OpenELEC
    {"/etc/ssl/cert.pem", false},                                  // Alpine, LibreSSL systems
    {"/etc/ssl/certs", true},
}};

bool isPresent(const SystemTrustSource& location) {
  if (location.hashedDirectory) {
    const Result<bool> hashed = hasHashedCertificateNames(location.path);
    return hashed.ok() && hashed.value();
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(location.path, error);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

Result<TrustRoots> loadTrustRoots(const char* certFile, const char* certDir) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("cannot create a certificate store: " + tls::takeError());
  if (isSet(certFile)) {
    if (MaybeError error = addCertificateFile(store.get(), certFile, "SSL_CERT_FILE")) {
      return *error;
    }
  }
  if (isSet(certDir)) {
    for (const std::string& directory : split(certDir, ':')) {
      if (directory.empty()) continue;
      if (MaybeError error = addCertificateDirectory(store.get(), directory)) return *error;
    }
  }
  if (!isSet(certFile) && !isSet(certDir)) {
    if (MaybeError error = addSystemRoots(store.get())) return *error;
  }
  return TrustRoots{std::move(store)};
}

Result<SystemTrustSource> systemTrustSource(const std::string& root) {
  std::string bundles;
  std::string directory;
  for (const SystemTrustLocation& known : kSystemTrustLocations) {
    SystemTrustSource location{root + known.path, known.hashedDirectory};
    if (isPresent(location)) return location;
    if (location.hashedDirectory) {
      directory = location.path;
    } else {
      bundles += (bundles.empty() ? "" : ", ") + location.path;
    }
  }
  return Error("no trusted certificate authorities found: none of the bundles " + bundles +
               " exists and " + directory +
               " holds no hashed certificate names; set SSL_CERT_FILE to a PEM file of "
               "the authorities to trust");
}

Result<TrustRoots> trustRoots() {
  struct Loaded {
    std::string certFile;
    std::string certDir;
    TrustRoots roots;
  };
  static std::mutex mutex;
  static std::optional<Loaded> last;
  const std::string certFile = env::value("SSL_CERT_FILE");
  const std::string certDir = env::value("SSL_CERT_DIR");
  const std::lock_guard<std::mutex> lock(mutex);
  if (last && last->certFile == certFile && last->certDir == certDir) return last->roots;
  Result<TrustRoots> roots = loadTrustRoots(certFile.c_str(), certDir.c_str());
  if (roots.ok()) last = Loaded{certFile, certDir, roots.value()};
  return roots;
}

}  // namespace edge::internal::trust_roots
