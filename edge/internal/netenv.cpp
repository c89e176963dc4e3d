#include "edge/internal/netenv.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "edge/internal/ascii.h"
#include "edge/internal/split.h"

namespace edge::netenv {
namespace {

// --- proxy ---------------------------------------------------------------------

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string trim(std::string_view text) {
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
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  IpAddress address;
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
  if (ip.size != network.size) return false;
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
  if (!address || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(digits));
  if (bits > static_cast<int>(address->size * 8)) return std::nullopt;
  return IpNetwork{*address, bits};
}

// One NO_PROXY entry: "*", an IP address, a CIDR network, or a domain with an
// optional port ("example.com" matches the host and its subdomains, ".example.com"
// and "*.example.com" only the subdomains).
bool entryExcludes(const std::string& entry, const std::string& host, int port) {
  if (entry == "*") return true;
  const std::optional<IpAddress> hostIp = parseIp(host);
  if (const std::optional<IpNetwork> network = parseCidr(entry)) {
    return hostIp && inNetwork(*hostIp, network->address, network->prefixBits);
  }
  if (const std::optional<IpAddress> ip = parseIp(entry)) {
    return hostIp && hostIp->size == ip->size && hostIp->bytes == ip->bytes;
  }
  std::string domain = entry;
  std::string entryPort;
  if (const auto colon = domain.rfind(':'); colon != std::string::npos) {
    entryPort = domain.substr(colon + 1);
    domain.resize(colon);
  }
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  if (domain.starts_with("*.")) domain.erase(0, 1);
  if (domain.starts_with(".")) return host.ends_with(domain);
  return host == domain || host.ends_with("." + domain);
}

bool excludedByNoProxy(const std::string& host, int port) {
  if (host == "localhost") return true;
  if (const std::optional<IpAddress> ip = parseIp(host); ip && isLoopback(*ip)) return true;
  for (const std::string& item : split(envAny("NO_PROXY", "no_proxy"), ',')) {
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
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Adds every PEM certificate in `path` to `store`; the number added, or why the file
// cannot be opened.
Result<int> addCertificatesFromFile(X509_STORE* store, const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    const int openError = errno;
    ERR_clear_error();
    return Error(std::strerror(openError));
  }
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  ERR_clear_error();  // the read that ends the loop always leaves an error behind
  return added;
}

MaybeError addCertificateFile(X509_STORE* store, const std::string& path,
                              const std::string& source) {
  const Result<int> added = addCertificatesFromFile(store, path);
  if (!added.ok()) {
    return Error("cannot read trusted certificates from " + source + " \"" + path + "\"",
                 added.error());
  }
  if (added.value() == 0) return Error("no certificate in " + source + " \"" + path + "\"");
  return std::nullopt;
}

// OpenSSL looks certificates up in a directory by subject hash: "<8 hex digits>.<n>".
// Other files (the named copies the hashes link to, CRLs) are not read.
bool isHashedCertificateName(const std::string& name) {
  const auto dot = name.find('.');
  return dot == 8 && name.size() > 9 &&
         std::all_of(name.begin(), name.begin() + 8,
                     [](unsigned char c) { return std::isxdigit(c); }) &&
         std::all_of(name.begin() + 9, name.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

MaybeError addCertificateDirectory(X509_STORE* store, const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator entries(path, error);
  if (error) {
    return Error("cannot read trusted certificates from SSL_CERT_DIR \"" + path +
                 "\": " + error.message());
  }
  int added = 0;
  for (const auto& entry : entries) {
    if (isHashedCertificateName(entry.path().filename().string()) &&
        entry.is_regular_file(error)) {
      const Result<int> fromFile = addCertificatesFromFile(store, entry.path().string());
      if (fromFile.ok()) added += fromFile.value();
    }
  }
  if (added == 0) return Error("no certificate in SSL_CERT_DIR \"" + path + "\"");
  return std::nullopt;
}

Result<std::string> storeToPem(X509_STORE* store) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Error("cannot encode trusted certificates: " + openSslError());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr && PEM_write_bio_X509(bio.get(), certificate) != 1) {
      return Error("cannot encode trusted certificates: " + openSslError());
    }
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port) {
  const std::string lowerHost = toLowerAscii(host);
  if (excludedByNoProxy(lowerHost, port)) return std::string();
  if (scheme == "https") {
    const std::string setting = envAny("HTTPS_PROXY", "https_proxy");
    return setting.empty() ? std::string() : proxyUrl(setting);
  }
  if (scheme == "http") {
    const std::string setting = envAny("HTTP_PROXY", "http_proxy");
    if (setting.empty()) return std::string();
    if (isSet(std::getenv("REQUEST_METHOD"))) {
      return Error("refusing to use HTTP_PROXY value in CGI environment");
    }
    return proxyUrl(setting);
  }
  return std::string();
}

Result<TrustRoots> loadTrustRoots(const char* certFile, const char* certDir) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("cannot create a certificate store: " + openSslError());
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
    if (MaybeError error =
            addCertificateFile(store.get(), X509_get_default_cert_file(), "the system bundle")) {
      return *error;
    }
  }
  Result<std::string> pem = storeToPem(store.get());
  if (!pem.ok()) return pem.error();
  return TrustRoots{std::move(pem.value()), std::move(store)};
}

const Result<TrustRoots>& trustRoots() {
  static const Result<TrustRoots> roots =
      loadTrustRoots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
  return roots;
}

}  // namespace edge::netenv
