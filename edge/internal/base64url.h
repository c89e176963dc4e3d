#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace edge::internal {

// Decodes unpadded URL-safe base64 (RFC 4648, section 5). Nothing else is accepted:
// no "=" padding, no characters outside the alphabet (line breaks included), no
// length that leaves a remainder of 1 when divided by 4.
std::optional<std::string> decodeBase64Url(std::string_view text);

// Encodes as unpadded URL-safe base64.
std::string encodeBase64Url(std::string_view bytes);

// Encodes as padded standard base64 (RFC 4648, section 4), as Basic credentials use it.
std::string encodeBase64(std::string_view bytes);

}  // namespace edge::internal
