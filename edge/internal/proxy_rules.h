#pragma once

// Which proxy a request goes through, as the environment says: HTTPS_PROXY, HTTP_PROXY
// and NO_PROXY. Every exchange of the library, HTTP/1.1 and the gRPC call alike, takes
// its proxy from here, so they always agree.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::internal::proxy_rules {

// The environment the rules read: a variable's value, or nothing when it is unset. The
// library hands in the process's (env::lookup).
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a request to scheme://host:port under HTTPS_PROXY/https_proxy (https),
// HTTP_PROXY/http_proxy (http) and NO_PROXY/no_proxy (the upper-case name wins unless
// empty), as a URL with a scheme ("" for a direct connection). localhost and loopback
// addresses never use a proxy. With REQUEST_METHOD set (a CGI program) an http proxy is
// refused, since the variable HTTP_PROXY may come from a request header. A proxy chosen
// while the lower-case no_proxy, overruled by NO_PROXY, has an entry that would send
// the request direct is refused too, rather than one of the two followed without notice:
// `proxy "<proxy>" chosen for <host> would be bypassed because of the no_proxy entry
// <entry>; make NO_PROXY and no_proxy agree` (the proxy without its password).
Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port,
                             const Environment& environment);

}  // namespace edge::internal::proxy_rules
