#pragma once

#include <string>

namespace testsupport {

// The name under which OpenSSL's hashed-directory lookup finds the PEM certificate
// `pem`: its subject hash in 8 hexadecimal digits and ".0".
std::string hashedCertificateName(const std::string& pem);

}  // namespace testsupport
