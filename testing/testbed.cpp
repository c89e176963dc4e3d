/*
 * Runs the test bed's fake identity provider, GitHub-style token service, Google-style metadata
 * server and edge controller, and checks each request as the real services would. `start` builds a
 * Testbed, then starts each HTTP service and the controller with handlers that capture the Testbed
 * by reference. The token endpoint goes from `exchange` to `check`, which parses the form and
 * validates the client ID, attestation and identity token. A refusal is stored by identity token
 * in a bounded deque under a mutex, so a later controller call that arrives without an access
 * token can report why the exchange failed. Every handler first asks the shared FaultPlan whether
 * this call gets an injected fault.
 */
#include "testing/testbed.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "cli/shell_word.h"
#include "edge/internal/split.h"

namespace testsvc {
namespace {

using nlohmann::json;
using Form = std::map<std::string, std::string>;

// The bearer token the token service requires; `environment` exports it so clients can send it.
constexpr const char* kRequestToken = "testbed-request-token";
// The issuer of the access tokens `exchange` signs; `answer` accepts only access tokens from this
// issuer.
constexpr const char* kAccessTokenIssuer = "korvun-testbed";
constexpr std::chrono::hours kIssuedTokenLifetime{1};
// Upper bound on `refusals_`; `remember` drops the oldest entry once it holds this many.
constexpr std::size_t kRememberedRefusals = 64;
constexpr const char* kInjectedFault = "korvun-testbed: an injected fault (--fail)";

struct IdentityType {
  const char* name;
  const char* providerKey;
};
// Maps the identity-type field of a client ID to the provider key used in attestations and token
// issuers. `firstIdentityToken` tries the entries in this order.
constexpr std::array<IdentityType, 4> kIdentityTypes{{{"gcp_idtoken", "gcp"},
                                                      {"github_idtoken", "github"},
                                                      {"gitlab_idtoken", "gitlab"},
                                                      {"terraform_idtoken", "terraform"}}};

// Identity tokens for a provider are issued and verified under this issuer, so a token issued for
// one provider is refused for another.
std::string issuerFor(const std::string& providerKey) { return "korvun-testbed/" + providerKey; }

// A form or query component: "+" is a blank, "%" and two hex digits a byte.
std::optional<std::string> decodeComponent(const std::string& text) {
  // Example: "a%20b+c" decodes to "a b c"; "%2" and "%zz" return nothing.
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] != '%') {
      decoded += text[i];
    } else if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return decoded;
}

// application/x-www-form-urlencoded, as a query or a body; nothing when an escape is
// broken or a name comes twice (RFC 6749, section 3.2).
std::optional<Form> parseForm(const std::string& text) {
  Form form;
  // An empty body or query is an empty form, not an error.
  if (text.empty()) return form;
  for (const std::string& pair : edge::internal::split(text, '&')) {
    // A pair without "=" becomes a name with an empty value, e.g. "flag" gives {"flag", ""}.
    const auto equals = pair.find('=');
    const std::optional<std::string> name = decodeComponent(pair.substr(0, equals));
    const std::optional<std::string> value =
        decodeComponent(equals == std::string::npos ? "" : pair.substr(equals + 1));
    // A name given twice, as in "a=1&a=2", rejects the whole form.
    if (!name || !value || !form.emplace(*name, *value).second) return std::nullopt;
  }
  return form;
}

// Returns "" in four cases: the target has no query, the query is malformed, the name is missing,
// or its value is empty. Callers cannot tell these apart.
std::string queryParameter(const RecordedRequest& request, const std::string& name) {
  const auto question = request.target.find('?');
  if (question == std::string::npos) return "";
  const std::optional<Form> query = parseForm(request.target.substr(question + 1));
  if (!query) return "";
  const auto found = query->find(name);
  return found == query->end() ? "" : found->second;
}

// Every JSON reply is marked no-store, as token endpoint replies must be.
Reply jsonReply(int status, const json& body) {
  return {status,
          body.dump(),
          {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}};
}

// A refusal of the token endpoint (RFC 6749, section 5.2).
struct OAuthError {
  int status;
  std::string error;
  std::string description;
};

// The identity token inside an attestation of the form
// {"<provider key>":{"identityToken":"…"},"version":"1.0.0"}, nothing when it has
// another form.
std::optional<std::string> attestedToken(const std::string& attestation,
                                         const std::string& providerKey) {
  // Parses without exceptions; malformed JSON becomes a discarded value, which fails the object
  // check below.
  const json document = json::parse(attestation, nullptr, false);
  // Exactly two members are allowed: the provider key and "version". Any extra member rejects the
  // attestation.
  if (!document.is_object() || document.size() != 2 ||
      document.value("version", json()) != "1.0.0") {
    return std::nullopt;
  }
  const auto member = document.find(providerKey);
  // The provider's object must hold only "identityToken".
  if (member == document.end() || !member->is_object() || member->size() != 1) return std::nullopt;
  const auto token = member->find("identityToken");
  if (token == member->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// The first identity token an attestation or a workload assessment carries, "" when
// it carries none: both hold {"identityToken":…} under provider keys.
std::string firstIdentityToken(const std::string& text) {
  // Unlike `attestedToken`, this accepts any shape. It only recovers a token to use as a key for
  // remembering or finding a refusal.
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return "";
  for (const IdentityType& type : kIdentityTypes) {
    const auto member = document.find(type.providerKey);
    if (member == document.end() || !member->is_object()) continue;
    const auto token = member->find("identityToken");
    if (token != member->end() && token->is_string() && !token->get<std::string>().empty()) {
      return token->get<std::string>();
    }
  }
  return "";
}

// Any key other than "gitlab" gives the Terraform name. `tokenAdvice` calls this only for the two
// keys it checks for.
std::string printedTokenVariable(const std::string& providerKey) {
  return providerKey == "gitlab" ? "KORVUN_TESTBED_GITLAB_ID_TOKEN"
                                 : "KORVUN_TESTBED_TERRAFORM_ID_TOKEN";
}

// What to do about a refused identity token: the GitLab and Terraform ones come from
// the user, who can take the one the test bed prints.
std::string tokenAdvice(const std::string& providerKey) {
  if (providerKey != "gitlab" && providerKey != "terraform") return "";
  return "; pass -id_token with the token korvun-testbed prints as " +
         printedTokenVariable(providerKey);
}

}  // namespace

// The result of `check`: either a refusal, or the accepted client ID with no refusal.
struct Testbed::Checked {
  std::optional<OAuthError> refusal;
  std::string clientId;
};

// Members are initialized in their declaration order. `settings_` must come before `faults_` and
// `audience()`, and `signer_` before the two printed tokens, which it signs when the Testbed is
// built.
Testbed::Testbed(TestbedSettings settings)
    : settings_(std::move(settings)),
      ca_(TestCa::create("korvun-testbed CA")),
      state_("korvun-testbed"),
      caFile_(state_.write("ca.pem", ca_.certificatePem()).string()),
      gitLabToken_(issueIdToken("gitlab", audience(), kPrintedTokenLifetime)),
      terraformToken_(issueIdToken("terraform", audience(), kPrintedTokenLifetime)),
      faults_(std::make_unique<FaultPlan>(settings_.faults)) {}

Testbed::~Testbed() = default;

std::unique_ptr<Testbed> Testbed::start(TestbedSettings settings) {
  // The constructor is private, so `std::make_unique` cannot call it.
  std::unique_ptr<Testbed> bed(new Testbed(std::move(settings)));
  Testbed& self = *bed;

  // Each TLS service gets a fresh server certificate from the Testbed's own CA, for its host name.
  self.idp_ = HttpService::start({self.idpHost(), 443, self.ca_.issue({self.idpHost()})});
  // The handlers capture `self` by reference. The service members are declared last, so they are
  // destroyed before the state their handlers read.
  self.idp_->route("/connect/token", [&self](const RecordedRequest& request) {
    if (auto fault = self.faultReply(TestbedService::kIdentityProvider)) return *fault;
    return self.exchange(request);
  });

  self.tokenService_ =
      HttpService::start({kTokenServiceHost, 443, self.ca_.issue({kTokenServiceHost})});
  self.tokenService_->route("/token", [&self](const RecordedRequest& request) {
    if (auto fault = self.faultReply(TestbedService::kTokenService)) return *fault;
    if (request.header("Authorization") != std::string("Bearer ") + kRequestToken) {
      return jsonReply(401, {{"message", "Bad credentials"}});
    }
    // A missing audience is not refused here, unlike on the metadata server; the token is issued
    // with an empty audience.
    const std::string audience = queryParameter(request, "audience");
    return jsonReply(200, {{"count", 1},
                           {"value", self.issueIdToken("github", audience, kIssuedTokenLifetime)}});
  });

  // Plain HTTP on port 80, with no certificate.
  self.metadata_ = HttpService::start({kMetadataHost, 80, std::nullopt});
  self.metadata_
      ->route("/computeMetadata/v1/instance/service-accounts/default/identity",
              [&self](const RecordedRequest& request) {
                if (auto fault = self.faultReply(TestbedService::kMetadata)) return *fault;
                if (request.header("Metadata-Flavor") != "Google") {
                  return Reply{403, "Missing Metadata-Flavor:Google header.\n"};
                }
                const std::string audience = queryParameter(request, "audience");
                if (audience.empty()) return Reply{400, "non-empty audience parameter required\n"};
                return Reply{200, self.issueIdToken("gcp", audience, kIssuedTokenLifetime)};
              });

  self.controller_ =
      EdgeController::start({self.controllerHost(), 443, self.ca_.issue({self.controllerHost()})});
  self.controller_->reply([&self](const ControllerCall& call) { return self.answer(call); });
  return bed;
}

std::string Testbed::idpHost() const { return settings_.tenant + ".id." + settings_.stackDomain; }

std::string Testbed::controllerHost() const {
  return settings_.tenant + ".ec." + settings_.stackDomain;
}

std::string Testbed::audience() const { return "https://" + idpHost(); }

std::string Testbed::issueIdToken(const std::string& providerKey, const std::string& audience,
                                  std::chrono::seconds lifetime) const {
  return signer_.issue(issuerFor(providerKey), providerKey + "-workload", audience, lifetime);
}

std::string Testbed::environment() const {
  const std::string tokenUrl =
      std::string("https://") + kTokenServiceHost + "/token?api-version=2.0";
  return cli::exportLine("SSL_CERT_FILE", caFile_) +
         cli::exportLine("KORVUN_STACK_DOMAIN", settings_.stackDomain) +
         cli::exportLine("ACTIONS_ID_TOKEN_REQUEST_URL", tokenUrl) +
         cli::exportLine("ACTIONS_ID_TOKEN_REQUEST_TOKEN", kRequestToken) +
         cli::exportLine(printedTokenVariable("gitlab"), gitLabToken_) +
         cli::exportLine(printedTokenVariable("terraform"), terraformToken_);
}

// The client-credentials request, checked the way the real token endpoint checks it.
Testbed::Checked Testbed::check(const RecordedRequest& request, std::string& identityToken) const {
  // Every refusal carries an empty client ID.
  const auto refuse = [](int status, std::string error, std::string description) {
    return Checked{OAuthError{status, std::move(error), std::move(description)}, ""};
  };
  // Refusals up to the form parse leave `identityToken` empty, so `exchange` remembers them under
  // "".
  if (request.method != "POST") {
    return refuse(400, "invalid_request", "the token endpoint takes POST, not " + request.method);
  }
  if (!request.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return refuse(400, "invalid_request", "the body must be application/x-www-form-urlencoded");
  }
  const std::optional<Form> form = parseForm(request.body);
  if (!form) {
    return refuse(400, "invalid_request",
                  "the body is not a form (a broken escape or a "
                  "parameter given twice)");
  }
  const auto parameter = [&form](const char* name) {
    const auto found = form->find(name);
    return found == form->end() ? std::string() : found->second;
  };
  // Set before the grant and client checks, so later refusals are remembered under the attested
  // token even if the attestation is malformed for the client's type.
  identityToken = firstIdentityToken(parameter("attestation"));
  const std::string grantType = parameter("grant_type");
  if (grantType.empty()) return refuse(400, "invalid_request", "no grant_type");
  if (grantType != "client_credentials") {
    return refuse(400, "unsupported_grant_type",
                  "grant_type is \"" + grantType + "\", not \"client_credentials\"");
  }
  const std::string clientId = parameter("client_id");
  if (clientId.empty()) return refuse(401, "invalid_client", "no client_id");
  // Example: "urn:korvun:t1:build:gitlab_idtoken" splits into five fields. Field 2 is the tenant
  // and field 4 the identity type. Fields 0, 1 and 3 are not checked, and extra fields are
  // accepted.
  const std::vector<std::string> fields = edge::internal::split(clientId, ':');
  if (fields.size() < 5) {
    return refuse(401, "invalid_client",
                  "client_id \"" + clientId + "\" is not a client ID " +
                      "(urn:korvun:<tenant>:<name>:<identity type>)");
  }
  if (fields[2] != settings_.tenant) {
    return refuse(401, "invalid_client",
                  "client_id \"" + clientId + "\" names the tenant \"" + fields[2] +
                      "\"; this identity provider serves \"" + settings_.tenant + "\"");
  }
  const IdentityType* type = nullptr;
  // The names are distinct, so at most one entry matches.
  for (const IdentityType& candidate : kIdentityTypes) {
    if (fields[4] == candidate.name) type = &candidate;
  }
  if (type == nullptr) {
    return refuse(401, "invalid_client",
                  "client_id \"" + clientId + "\" has the identity type \"" + fields[4] +
                      "\", none of gcp_idtoken, github_idtoken, gitlab_idtoken, terraform_idtoken");
  }
  const std::string providerKey = type->providerKey;
  // A missing attestation is invalid_client (401), while a malformed one is invalid_request (400).
  if (form->find("attestation") == form->end()) {
    return refuse(401, "invalid_client", "no attestation");
  }
  const std::optional<std::string> token = attestedToken(parameter("attestation"), providerKey);
  if (!token) {
    return refuse(400, "invalid_request",
                  "the attestation is not {\"" + providerKey +
                      "\":{\"identityToken\":\"…\"},\"version\":\"1.0.0\"}");
  }
  // An empty string from `refusal` means the token is accepted. It must come from this provider's
  // issuer and name the identity provider's audience.
  const std::string refusal = signer_.refusal(*token, issuerFor(providerKey), audience());
  if (!refusal.empty()) {
    return refuse(400, "invalid_grant",
                  "the " + providerKey + " identity token " + refusal + tokenAdvice(providerKey));
  }
  return Checked{std::nullopt, clientId};
}

Reply Testbed::exchange(const RecordedRequest& request) {
  std::string identityToken;
  const Checked checked = check(request, identityToken);
  if (checked.refusal) {
    // The refusal is remembered before replying, so a controller call made right after can already
    // find it.
    remember(identityToken, checked.refusal->error + ": " + checked.refusal->description);
    return jsonReply(checked.refusal->status,
                     {{"error", checked.refusal->error},
                      {"error_description", checked.refusal->description}});
  }
  // The access token's subject is the client ID and its audience is the controller host, which
  // `answer` checks. expires_in is 3600 for the one-hour lifetime.
  return jsonReply(200, {{"access_token", signer_.issue(kAccessTokenIssuer, checked.clientId,
                                                        controllerHost(), kIssuedTokenLifetime)},
                         {"token_type", "Bearer"},
                         {"expires_in", std::chrono::seconds(kIssuedTokenLifetime).count()}});
}

// The credentials asked for, or NOT_FOUND naming the first one the test bed lacks;
// UNAUTHENTICATED, with the reason, for a call without an access token it issued.
ControllerReply Testbed::answer(const ControllerCall& call) const {
  // `faults_` is a pointer, so this const method can still consume a fault. The reply carries the
  // injected gRPC code rather than an HTTP status.
  if (const auto fault = faults_->take(TestbedService::kEdgeController)) {
    return {"", fault->code, kInjectedFault};
  }
  const auto authorization = call.metadata.find("authorization");
  if (authorization == call.metadata.end() || !authorization->second.starts_with("Bearer ")) {
    return {"", grpc::StatusCode::UNAUTHENTICATED, "no bearer access token"};
  }
  // "Bearer " is 7 characters. A header of exactly "Bearer " gives an empty token, which is
  // treated as a client that sent no access token.
  const std::string accessToken = authorization->second.substr(std::string("Bearer ").size());
  if (accessToken.empty()) {
    // Looks up the refusal under the token in the workload assessment, so the reason given is the
    // token exchange's refusal of that same identity token.
    const std::string refusal = refusalFor(firstIdentityToken(call.workloadAssessment));
    return {"", grpc::StatusCode::UNAUTHENTICATED,
            refusal.empty() ? "no access token"
                            : "no access token; the identity provider refused the token "
                              "exchange: " +
                                  refusal};
  }
  if (const std::string refusal =
          signer_.refusal(accessToken, kAccessTokenIssuer, controllerHost());
      !refusal.empty()) {
    return {"", grpc::StatusCode::UNAUTHENTICATED, "the access token " + refusal};
  }
  const json request = json::parse(call.credentialsRequest, nullptr, false);
  // An object without "credentials" yields an empty list and a reply with no credentials. A
  // non-object yields null, which is refused below.
  const json names = request.is_object() ? request.value("credentials", json::array()) : json();
  if (!names.is_array()) {
    return {"", grpc::StatusCode::INVALID_ARGUMENT, "credentials_request holds no list of names"};
  }
  std::vector<std::pair<std::string, std::string>> credentials;
  // The first unknown name stops the call. `dump()` quotes it, e.g. no credential named "db".
  // Non-string names are also NOT_FOUND.
  for (const json& name : names) {
    const auto found = name.is_string() ? settings_.credentials.find(name.get<std::string>())
                                        : settings_.credentials.end();
    if (found == settings_.credentials.end()) {
      return {"", grpc::StatusCode::NOT_FOUND, "no credential named " + name.dump()};
    }
    credentials.emplace_back(*found);
  }
  return {credentialsDocument(credentials)};
}

std::optional<Reply> Testbed::faultReply(TestbedService service) {
  const std::optional<InjectedFault> fault = faults_->take(service);
  if (!fault) return std::nullopt;
  return jsonReply(fault->httpStatus, {{"message", kInjectedFault}});
}

void Testbed::remember(const std::string& identityToken, const std::string& refusal) {
  const std::lock_guard lock(mutex_);
  // Keeps at most 64 refusals, dropping the oldest.
  if (refusals_.size() == kRememberedRefusals) refusals_.pop_front();
  refusals_.emplace_back(identityToken, refusal);
}

std::string Testbed::refusalFor(const std::string& identityToken) const {
  const std::lock_guard lock(mutex_);
  // Searches newest first, so when a token was refused more than once its latest reason is
  // returned.
  for (auto entry = refusals_.rbegin(); entry != refusals_.rend(); ++entry) {
    if (entry->first == identityToken) return entry->second;
  }
  return "";
}

}  // namespace testsvc
