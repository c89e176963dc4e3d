#pragma once

// The certificates of a PEM text, such as a bundle of trust roots.

#include <string>
#include <string_view>
#include <vector>

namespace edge::internal::pem {

// The DER bytes of each "CERTIFICATE" (or "X509 CERTIFICATE") block of `text`, in
// order. A block runs from its "-----BEGIN <label>-----" line to the next line that
// starts "-----END <label>-----"; its lines between are base64 ("=" padding at the end
// only), with spaces, tabs and carriage returns ignored. Text outside blocks, blocks of
// other labels, and blocks that are not such base64 or never end are passed over.
std::vector<std::string> certificates(std::string_view text);

}  // namespace edge::internal::pem
