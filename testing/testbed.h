#pragma once

// korvun-testbed's services, as a library so that tests can run korvun against the
// very services users try it with. They check what the real ones check:
//   - the identity provider (https://<tenant>.id.<stack domain>/connect/token) takes a
//     client-credentials request for a client ID of its tenant whose attestation
//     carries an identity token this test bed issued for it, unexpired; otherwise it
//     answers as an OAuth 2.0 token endpoint does, with 400 or 401 and a JSON body
//     {"error":…,"error_description":…};
//   - the edge controller (<tenant>.ec.<stack domain>:443) serves only calls that
//     carry an access token the identity provider issued, and refuses names it does
//     not hold with NOT_FOUND;
//   - a GitHub Actions-style token service and a Google Cloud-style metadata server
//     issue identity tokens for the audience they are asked for.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/edge_controller.h"
#include "testing/http_service.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/testbed_faults.h"
#include "testing/testbed_tokens.h"

namespace testsvc {

struct TestbedSettings {
  std::map<std::string, std::string> credentials{};
  std::string tenant = "t1";
  std::string stackDomain = "us.korvun.cloud";
  // Faults the first calls of a service are answered with, before it serves as usual.
  std::vector<InjectedFault> faults{};
};

class Testbed {
 public:
  static constexpr const char* kTokenServiceHost = "pipelines.actions.githubusercontent.com";
  static constexpr const char* kMetadataHost = "metadata.google.internal";
  // How long the identity tokens printed for GitLab- and Terraform-style use stay valid.
  static constexpr std::chrono::hours kPrintedTokenLifetime{24};

  // Starts every service on the address its host name resolves to, with a CA of its
  // own. Throws std::runtime_error when one cannot listen.
  static std::unique_ptr<Testbed> start(TestbedSettings settings);

  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;
  ~Testbed();

  std::string idpHost() const;
  std::string controllerHost() const;
  // "https://<identity provider host>": the audience its identity tokens must name.
  std::string audience() const;
  const std::string& caFile() const { return caFile_; }

  // An identity token as this test bed issues it for the provider key ("gcp",
  // "github", "gitlab" or "terraform"), for `audience`.
  std::string issueIdToken(const std::string& providerKey, const std::string& audience,
                           std::chrono::seconds lifetime) const;

  // The export lines that point korvun at the test bed: SSL_CERT_FILE,
  // KORVUN_STACK_DOMAIN, the GitHub token service variables, and identity tokens for
  // gitlab_idtoken and terraform_idtoken client IDs (KORVUN_TESTBED_GITLAB_ID_TOKEN,
  // KORVUN_TESTBED_TERRAFORM_ID_TOKEN), valid for kPrintedTokenLifetime from start.
  std::string environment() const;

 private:
  struct Checked;

  explicit Testbed(TestbedSettings settings);
  // Sets `identityToken` to the token the request's attestation carries, if any.
  Checked check(const RecordedRequest& request, std::string& identityToken) const;
  Reply exchange(const RecordedRequest& request);
  ControllerReply answer(const ControllerCall& call) const;
  void remember(const std::string& identityToken, const std::string& refusal);
  std::string refusalFor(const std::string& identityToken) const;
  // The injected fault's reply for this call of an HTTP service, if it gets one.
  std::optional<Reply> faultReply(TestbedService service);

  TestbedSettings settings_;
  TestCa ca_;
  TempDir state_;
  std::string caFile_;
  TokenSigner signer_;
  std::string gitLabToken_;
  std::string terraformToken_;
  std::unique_ptr<FaultPlan> faults_;

  // The latest refusals of the token exchange by identity token, so that the edge
  // controller can say why a call comes without an access token.
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> refusals_;

  std::unique_ptr<HttpService> idp_;
  std::unique_ptr<HttpService> tokenService_;
  std::unique_ptr<HttpService> metadata_;
  std::unique_ptr<EdgeController> controller_;
};

}  // namespace testsvc
