#pragma once

// Name resolution for every connection the HTTP client opens, target or proxy.

#include <chrono>
#include <string>
#include <vector>

#include "edge/error.h"

namespace edge::resolve {

// The addresses of `host` (a name, or an IPv4/IPv6 literal returned as it is), IPv4 first,
// as numeric texts. Fails with `could not resolve host "<host>": <reason>` or on timeout.
Result<std::vector<std::string>> addresses(const std::string& host,
                                           std::chrono::milliseconds timeout);

}  // namespace edge::resolve
