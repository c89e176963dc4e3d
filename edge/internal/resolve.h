#pragma once

// Host names to addresses with c-ares instead of the C library's getaddrinfo: glibc
// hands a name to the NSS modules /etc/nsswitch.conf names (resolve, sss, mdns, …),
// which means loading that machine's shared libraries, and a static program can do
// neither. c-ares reads /etc/hosts and /etc/resolv.conf itself and honours
// LOCALDOMAIN and RES_OPTIONS as it does for every program built on it.

#include <string>
#include <vector>

#include "edge/error.h"
#include "edge/internal/link.h"

namespace edge::internal::resolve {

// The addresses of `host` (a name, or an IPv4/IPv6 literal returned as it is), IPv4
// first, as numeric texts. Fails with `could not resolve host "<host>": <reason>`, the
// reason being c-ares's, or the deadline's text once it has passed.
// Waits on the resolver's own sockets in the calling thread and starts none; nothing
// is left open when it returns. The first call initialises c-ares for the process
// (ares_library_init, once under std::call_once) and it is never cleaned up, since
// other code of the host program (gRPC, for one) may rely on it too; no other
// process-wide state changes.
Result<std::vector<std::string>> addresses(const std::string& host, const link::Deadline& deadline);

}  // namespace edge::internal::resolve
