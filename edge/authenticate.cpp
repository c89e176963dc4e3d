#include "edge/authenticate.h"

#include <array>

#include "edge/korvun.h"
#include "edge/split.h"

namespace edge {
namespace {

constexpr std::array<IdentityType, 4> kIdentityTypes{{
    {"gcp_idtoken", "gcp", IdentityTokenSource::kMetadataServer},
    {"github_idtoken", "github", IdentityTokenSource::kTokenService},
    {"gitlab_idtoken", "gitlab", IdentityTokenSource::kConfiguration},
    {"terraform_idtoken", "terraform", IdentityTokenSource::kConfiguration},
}};

}  // namespace

const IdentityType* findIdentityType(std::string_view name) {
  for (const IdentityType& type : kIdentityTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

Result<std::string> EdgeSdkClient::getIdentityType() const {
  std::vector<std::string> fields = split(config->ClientID(), ':');
  if (fields.size() < 5) return Error("invalid Korvun ClientID URN");
  return std::move(fields[4]);
}

Result<std::string> EdgeSdkClient::getIdentityTypeName() const {
  Result<std::string> identityType = getIdentityType();
  if (!identityType.ok()) return identityType.error();
  const IdentityType* type = findIdentityType(identityType.value());
  if (type == nullptr) return Error("invalid Korvun Client Id");
  return std::string(type->providerKey);
}

}  // namespace edge
