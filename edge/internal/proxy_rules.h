#pragma once

// Which proxy a request goes through, as the environment says: HTTPS_PROXY, HTTP_PROXY
// and NO_PROXY. Every exchange of the library, HTTP/1.1 and the gRPC call alike, takes
// its proxy from here, so they always agree.

#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::internal::proxy_rules {

// The proxy for a request to scheme://host:port under HTTPS_PROXY/https_proxy (https),
// HTTP_PROXY/http_proxy (http) and NO_PROXY/no_proxy (the upper-case name wins unless
// empty), as a URL with a scheme ("" for a direct connection). localhost and loopback
// addresses never use a proxy. With REQUEST_METHOD set (a CGI program) an http proxy is
// refused, since the variable HTTP_PROXY may come from a request header.
Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port);

}  // namespace edge::internal::proxy_rules
