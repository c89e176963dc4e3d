/*
 * Works out the network setting of an outgoing connection: which proxy a URL goes through, from
 * the proxy environment variables and NO_PROXY, and which certificate authorities a TLS server is
 * verified against. Trust roots come from SSL_CERT_FILE and from each directory in SSL_CERT_DIR,
 * or, when neither is set, from the first system location present. trustRoots caches the last
 * store under a mutex and loads again only when either variable's value changes. verifyServerChain
 * checks a PEM chain against such a store for a host name or IP address, at the security level of
 * the system's OpenSSL configuration. A directory source is checked for hashed names and special
 * files when loaded, but its certificates are read only when a verification looks up an issuer.
 */
#include "edge/internal/netenv.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "edge/internal/ascii.h"
#include "edge/internal/bundle_lookup.h"
#include "edge/internal/directory_lookup.h"
#include "edge/internal/env.h"
#include "edge/internal/split.h"

namespace edge::internal::netenv {
namespace {

// --- proxy ---------------------------------------------------------------------

std::string trim(std::string_view text) {
  // Only spaces and tabs count as blanks.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// An IPv4 or IPv6 address in network order (IPv4 as 4 bytes).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string host(text);
  // Strips brackets so "[::1]" parses as IPv6; the size check keeps "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  IpAddress address;
  // IPv4 is tried first; inet_pton gives 1 only on success.
  if (inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
  } else {
    return std::nullopt;
  }
  return address;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.size == 4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kIpv6Loopback;
}

bool inNetwork(const IpAddress& ip, const IpAddress& network, int prefixBits) {
  // The families must match: an IPv4 host never falls in an IPv6 network.
  if (ip.size != network.size) return false;
  // Whole bytes are compared while the prefix lasts, and the last partial byte through a mask: for
  // /20, bytes 0 and 1 fully and byte 2 under 0xFF << 4, cut to 0xF0. A /0 prefix runs no step and
  // matches every address of the family.
  for (std::size_t i = 0; i < ip.size && prefixBits > 0; ++i, prefixBits -= 8) {
    const int bits = std::min(prefixBits, 8);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((ip.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

struct IpNetwork {
  IpAddress address;
  int prefixBits = 0;
};

// "<address>/<decimal digits>" with a prefix length that fits the address; anything
// else ("10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/-0") is no network at all, so that a
// typing error never widens an entry.
std::optional<IpNetwork> parseCidr(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<IpAddress> address = parseIp(entry.substr(0, slash));
  const std::string_view digits = entry.substr(slash + 1);
  // At most three digits, so stoi cannot overflow.
  if (!address || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(digits));
  // At most 32 bits for IPv4 and 128 for IPv6; "/0" is accepted.
  if (bits > static_cast<int>(address->size * 8)) return std::nullopt;
  return IpNetwork{*address, bits};
}

// One NO_PROXY entry: "*", an IP address, a CIDR network, or a domain with an
// optional port ("example.com" matches the host and its subdomains, ".example.com"
// and "*.example.com" only the subdomains).
bool entryExcludes(const std::string& entry, const std::string& host, int port) {
  if (entry == "*") return true;
  const std::optional<IpAddress> hostIp = parseIp(host);
  // A network entry matches only a host that is itself an IP address, never a name.
  if (const std::optional<IpNetwork> network = parseCidr(entry)) {
    return hostIp && inNetwork(*hostIp, network->address, network->prefixBits);
  }
  if (const std::optional<IpAddress> ip = parseIp(entry)) {
    // An address entry matches only the same address, byte for byte.
    return hostIp && hostIp->size == ip->size && hostIp->bytes == ip->bytes;
  }
  std::string domain = entry;
  std::string entryPort;
  // The text after the last colon is a port: "example.com:8443" excludes that host only on port
  // 8443. Entries that parse as IP addresses were handled above, so IPv6 colons do not reach here.
  if (const auto colon = domain.rfind(':'); colon != std::string::npos) {
    entryPort = domain.substr(colon + 1);
    domain.resize(colon);
  }
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  // "*.example.com" becomes ".example.com".
  if (domain.starts_with("*.")) domain.erase(0, 1);
  // With a leading dot only subdomains match: "a.example.com" does, "example.com" does not.
  if (domain.starts_with(".")) return host.ends_with(domain);
  // The added dot keeps "badexample.com" from matching "example.com".
  return host == domain || host.ends_with("." + domain);
}

bool excludedByNoProxy(const std::string& host, int port) {
  // localhost and loopback addresses are never proxied, whatever NO_PROXY says; proxyFor has
  // already lowered the host.
  if (host == "localhost") return true;
  if (const std::optional<IpAddress> ip = parseIp(host); ip && isLoopback(*ip)) return true;
  for (const std::string& item : split(env::firstNonEmpty({"NO_PROXY", "no_proxy"}), ',')) {
    // Entries are trimmed and lowered, and empty ones (from ",," or a trailing comma) are skipped.
    const std::string entry = toLowerAscii(trim(item));
    if (!entry.empty() && entryExcludes(entry, host, port)) return true;
  }
  return false;
}

// A proxy setting without a scheme means an http proxy.
std::string proxyUrl(const std::string& setting) {
  return setting.find("://") == std::string::npos ? "http://" + setting : setting;
}

// --- trust roots -----------------------------------------------------------------

std::string openSslError() {
  // Takes the earliest queued error and clears the rest, so a later message does not report a
  // stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

MaybeError addCertificateFile(X509_STORE* store, const std::string& path,
                              const std::string& source) {
  const Result<int> added = bundle_lookup::addToStore(store, path);
  if (!added.ok()) {
    return Error("cannot read trusted certificates from " + source + " \"" + path + "\"",
                 added.error());
  }
  // A file that reads but yields no certificate is also an error.
  if (added.value() == 0) return Error("no certificate in " + source + " \"" + path + "\"");
  return std::nullopt;
}

// OpenSSL looks certificates up in a directory by subject hash: "<8 hex digits>.<n>".
bool isHashedCertificateName(const std::string& name) {
  // E.g. "0a1b2c3d.0": the first dot at index 8, eight hex digits before it and at least one
  // decimal digit after.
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
  // Stops at the first hashed name; a missing or unreadable path ends the loop with its error,
  // reported below.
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
    // status() follows symbolic links, so a link to a FIFO counts as a FIFO.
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
  // Hashed names first, then special files, and only after both checks is the lookup installed.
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
  // An empty root, so the real system paths are searched.
  const Result<SystemTrustSource> source = systemTrustSource("");
  if (!source.ok()) return source.error();
  if (source.value().hashedDirectory) return addDirectoryLookup(store, source.value().path);
  return addCertificateFile(store, source.value().path, "the system bundle");
}

struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct CertificateStackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The security level of the system's TLS configuration (openssl.cnf): in a handshake
// OpenSSL holds every certificate of the chain to it (key sizes, signature strength).
Result<int> systemSecurityLevel() {
  // A fresh context picks up the system configuration on each call; it is freed at once, with only
  // its level kept.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return Error(openSslError());
  const int level = SSL_CTX_get_security_level(context);
  SSL_CTX_free(context);
  return level;
}

// The certificates of a PEM chain in order; empty when there is none.
std::unique_ptr<STACK_OF(X509), CertificateStackDeleter> readChain(std::string_view pem) {
  std::unique_ptr<STACK_OF(X509), CertificateStackDeleter> chain(sk_X509_new_null());
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // On a failed allocation the chain, possibly null, is returned as it is; verifyServerChain
  // treats null and empty alike.
  if (!chain || !bio) return chain;
  // Reads PEM blocks until one fails to parse, which includes running out of data; non-certificate
  // text ends the chain.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // When a push fails the unowned certificate is freed, and the certificates read so far are
    // kept.
    if (sk_X509_push(chain.get(), certificate) <= 0) {
      X509_free(certificate);
      break;
    }
  }
  // Reading past the last block leaves an error queued; clearing it keeps openSslError from
  // reporting it later.
  ERR_clear_error();
  return chain;
}

// A null pointer and an empty string both mean unset.
bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// Where distributions keep their trusted roots, in the order they are looked for: a
// bundle wherever one is present, the hashed directory only after every bundle.
struct SystemTrustLocation {
  const char* path;
  bool hashedDirectory;
};
// A bundle wins over the hashed directory wherever both are present.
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
    // A directory counts only with at least one hashed name in it.
    return hashed.ok() && hashed.value();
  }
  std::error_code error;
  // A failed status reads as not found, so the location is skipped; a bundle is never opened here.
  const std::filesystem::file_status status = std::filesystem::status(location.path, error);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port) {
  // Host names are compared in lower case; an empty result means no proxy.
  const std::string lowerHost = toLowerAscii(host);
  if (excludedByNoProxy(lowerHost, port)) return std::string();
  if (scheme == "https") {
    // The upper-case name is listed first.
    const std::string setting = env::firstNonEmpty({"HTTPS_PROXY", "https_proxy"});
    return setting.empty() ? std::string() : proxyUrl(setting);
  }
  if (scheme == "http") {
    const std::string setting = env::firstNonEmpty({"HTTP_PROXY", "http_proxy"});
    if (setting.empty()) return std::string();
    // REQUEST_METHOD marks a CGI program, where a request's Proxy header reaches the environment
    // as HTTP_PROXY; the http setting is refused there, while https is unaffected.
    if (!env::value("REQUEST_METHOD").empty()) {
      return Error("refusing to use HTTP_PROXY value in CGI environment");
    }
    return proxyUrl(setting);
  }
  // Any other scheme never goes through a proxy.
  return std::string();
}

Result<TrustRoots> loadTrustRoots(const char* certFile, const char* certDir) {
  // Every source adds to this one store, and any failing source fails the whole load, so no partly
  // filled store is returned.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("cannot create a certificate store: " + openSslError());
  if (isSet(certFile)) {
    if (MaybeError error = addCertificateFile(store.get(), certFile, "SSL_CERT_FILE")) {
      return *error;
    }
  }
  if (isSet(certDir)) {
    // A colon-separated list; empty entries, as in "a::b", are skipped.
    for (const std::string& directory : split(certDir, ':')) {
      if (directory.empty()) continue;
      if (MaybeError error = addCertificateDirectory(store.get(), directory)) return *error;
    }
  }
  // System roots are used only when neither variable is set.
  if (!isSet(certFile) && !isSet(certDir)) {
    if (MaybeError error = addSystemRoots(store.get())) return *error;
  }
  return TrustRoots{std::move(store)};
}

Result<SystemTrustSource> systemTrustSource(const std::string& root) {
  std::string bundles;
  std::string directory;
  for (const SystemTrustLocation& known : kSystemTrustLocations) {
    // root is prefixed to every known path; the first location present wins.
    SystemTrustSource location{root + known.path, known.hashedDirectory};
    if (isPresent(location)) return location;
    if (location.hashedDirectory) {
      directory = location.path;
    } else {
      bundles += (bundles.empty() ? "" : ", ") + location.path;
    }
  }
  // The error names every bundle path searched and the directory.
  return Error("no trusted certificate authorities found: none of the bundles " + bundles +
               " exists and " + directory +
               " holds no hashed certificate names; set SSL_CERT_FILE to a PEM file of "
               "the authorities to trust");
}

MaybeError verifyServerChain(X509_STORE* roots, std::string_view pemChain,
                             const std::string& host) {
  const auto chain = readChain(pemChain);
  if (!chain || sk_X509_num(chain.get()) == 0) return Error("the server sent no certificate");
  // The first certificate is the leaf; the whole chain is handed in as untrusted intermediates,
  // and only the store's roots are trusted.
  X509* leaf = sk_X509_value(chain.get(), 0);
  std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), roots, leaf, chain.get()) != 1 ||
      X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1) {
    return Error("cannot verify the server certificate: " + openSslError());
  }
  const Result<int> securityLevel = systemSecurityLevel();
  if (!securityLevel.ok()) {
    return Error("cannot verify the server certificate", securityLevel.error());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // Rejects chains whose keys or signatures fall below the system's security level.
  X509_VERIFY_PARAM_set_auth_level(param, securityLevel.value());
  // Only subjectAltName names the server: a certificate without one matches no host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An IP address is matched against IP address names, anything else against DNS names; a length
  // of 0 makes OpenSSL take the string's own length.
  const int nameSet = parseIp(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (nameSet != 1) return Error("cannot verify the server certificate for \"" + host + "\"");
  if (X509_verify_cert(context.get()) != 1) {
    // The reason comes from the context's error code, so the queue is cleared rather than read.
    ERR_clear_error();
    return Error("certificate verify failed: " + std::string(X509_verify_cert_error_string(
                                                     X509_STORE_CTX_get_error(context.get()))));
  }
  return std::nullopt;
}

Result<TrustRoots> trustRoots() {
  struct Loaded {
    std::string certFile;
    std::string certDir;
    TrustRoots roots;
  };
  static std::mutex mutex;
  static std::optional<Loaded> last;
  // Read before locking; the pair of values is the cache key.
  const std::string certFile = env::value("SSL_CERT_FILE");
  const std::string certDir = env::value("SSL_CERT_DIR");
  const std::lock_guard<std::mutex> lock(mutex);
  // With unchanged variables the cached roots are returned without touching the filesystem, even
  // if the files have changed since.
  if (last && last->certFile == certFile && last->certDir == certDir) return last->roots;
  Result<TrustRoots> roots = loadTrustRoots(certFile.c_str(), certDir.c_str());
  // A failed load is not cached, so the next call tries again.
  if (roots.ok()) last = Loaded{certFile, certDir, roots.value()};
  return roots;
}

}  // namespace edge::internal::netenv
