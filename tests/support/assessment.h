#pragma once

#include <string>

namespace testsupport {

// The workload assessment document the library writes, version 1.0.0: `token` under
// the provider key `member`, empty identity tokens under the other provider keys,
// and `environment` as the OS environment object.
inline std::string assessmentDocument(const std::string& member, const std::string& token,
                                      const std::string& environment = "{}") {
  std::string document = R"({"version":"1.0.0")";
  for (const std::string name : {"gcp", "github", "gitlab", "terraform"}) {
    document += ",\"" + name + R"(":{"identityToken":")" + (name == member ? token : "") + "\"}";
  }
  return document + R"(,"os":{"environment":)" + environment + "}}";
}

}  // namespace testsupport
