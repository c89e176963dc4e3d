#include "edge/internal/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace edge::resolve {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string numericText(const addrinfo& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      entry.ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr);
  return inet_ntop(entry.ai_family, address, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

// getaddrinfo offers no time limit: the system resolver's own (resolv.conf) applies.
Result<std::vector<std::string>> addresses(const std::string& host, std::chrono::milliseconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0) {
    return Error("could not resolve host \"" + host + "\": " + gai_strerror(code));
  }
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    std::vector<std::string>& family = entry->ai_family == AF_INET ? ipv4 : ipv6;
    const std::string text = numericText(*entry);
    if (!text.empty() && std::find(family.begin(), family.end(), text) == family.end()) {
      family.push_back(text);
    }
  }
  ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
  if (ipv4.empty()) return Error("could not resolve host \"" + host + "\": no address");
  return ipv4;
}

}  // namespace edge::resolve
