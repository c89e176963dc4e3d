// korvun-testbed: everything a korvun run talks to, served on this machine, so that the
// tool (and a pipeline that uses it) can be tried without any cloud account.
//
// It serves, on the addresses their real host names resolve to (run it where those
// names point at loopback, e.g. inside scripts/netns-run.sh):
//   - the identity provider   https://<tenant>.id.<stack domain>/connect/token
//   - the edge controller     <tenant>.ec.<stack domain>:443 (gRPC over TLS)
//   - a GitHub Actions-style identity token service
//   - a Google Cloud-style metadata server (plain HTTP)
// with a certificate authority made at start. It prints, and with --env-file writes,
// the environment that points korvun at it, and runs until SIGINT or SIGTERM.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/shell_word.h"
#include "edge/internal/base64url.h"
#include "testing/edge_controller.h"
#include "testing/http_service.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

constexpr const char* kUsage =
    "usage: korvun-testbed [--credential NAME=VALUE]... [--credentials-file FILE]\n"
    "                      [--tenant NAME] [--stack-domain DOMAIN] [--env-file FILE]\n"
    "\n"
    "Serves an identity provider, an edge controller, a GitHub Actions-style token\n"
    "service and a metadata server for korvun to use, until interrupted. Credentials\n"
    "come from --credential (repeatable) and from FILE, one NAME=VALUE a line.\n";

constexpr const char* kTokenServiceHost = "pipelines.actions.githubusercontent.com";
constexpr const char* kMetadataHost = "metadata.google.internal";
constexpr const char* kRequestToken = "testbed-request-token";

struct Settings {
  std::map<std::string, std::string> credentials;
  std::string tenant = "t1";
  std::string stackDomain = "us.korvun.cloud";
  std::string envFile;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "korvun-testbed: " << message << "\n\n" << kUsage;
  std::exit(2);
}

void addCredential(Settings& settings, const std::string& assignment) {
  const auto equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) {
    usageError("a credential is NAME=VALUE, not \"" + assignment + "\"");
  }
  settings.credentials[assignment.substr(0, equals)] = assignment.substr(equals + 1);
}

Settings parseSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) usageError("unknown option or missing value: " + option);
    const std::string value = argv[++i];
    if (option == "--credential") {
      addCredential(settings, value);
    } else if (option == "--credentials-file") {
      std::ifstream file(value);
      if (!file) usageError("cannot read " + value);
      for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') addCredential(settings, line);
      }
    } else if (option == "--tenant") {
      settings.tenant = value;
    } else if (option == "--stack-domain") {
      settings.stackDomain = value;
    } else if (option == "--env-file") {
      settings.envFile = value;
    } else {
      usageError("unknown option: " + option);
    }
  }
  if (settings.credentials.empty()) settings.credentials["TOKEN"] = "testbed-secret-token";
  return settings;
}

// An unsigned JSON Web Token that expires in an hour: enough for korvun, which only
// reads the expiry.
std::string unsignedToken(const std::string& subject) {
  using edge::encodeBase64Url;
  const nlohmann::json claims = {{"sub", subject},
                                 {"iss", "korvun-testbed"},
                                 {"exp", std::time(nullptr) + 3600}};
  return encodeBase64Url(R"({"alg":"none","typ":"JWT"})") + "." +
         encodeBase64Url(claims.dump()) + ".";
}

testsvc::Reply jsonReply(int status, const nlohmann::json& body) {
  return {status, body.dump(), {{"Content-Type", "application/json"}}};
}

// The credentials asked for, or NOT_FOUND naming the first one the test bed lacks.
testsvc::ControllerReply answerCall(const Settings& settings, const std::string& accessToken,
                                    const testsvc::ControllerCall& call) {
  const auto authorization = call.metadata.find("authorization");
  if (authorization == call.metadata.end() || authorization->second != "Bearer " + accessToken) {
    return {"", grpc::StatusCode::UNAUTHENTICATED, "invalid access token"};
  }
  const nlohmann::json request = nlohmann::json::parse(call.credentialsRequest, nullptr, false);
  std::vector<std::pair<std::string, std::string>> credentials;
  for (const auto& name : request.value("credentials", nlohmann::json::array())) {
    const auto found = settings.credentials.find(name.get<std::string>());
    if (found == settings.credentials.end()) {
      return {"", grpc::StatusCode::NOT_FOUND, "no credential named " + name.dump()};
    }
    credentials.emplace_back(*found);
  }
  return {testsvc::credentialsDocument(credentials)};
}

std::string environment(const Settings& settings, const std::string& caFile) {
  const std::string tokenUrl = std::string("https://") + kTokenServiceHost + "/token?api-version=2.0";
  return cli::exportLine("SSL_CERT_FILE", caFile) +
         cli::exportLine("KORVUN_STACK_DOMAIN", settings.stackDomain) +
         cli::exportLine("ACTIONS_ID_TOKEN_REQUEST_URL", tokenUrl) +
         cli::exportLine("ACTIONS_ID_TOKEN_REQUEST_TOKEN", kRequestToken);
}

}  // namespace

int main(int argc, char** argv) try {
  const Settings settings = parseSettings(argc, argv);
  // Blocked before any service thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string idpHost = settings.tenant + ".id." + settings.stackDomain;
  const std::string controllerHost = settings.tenant + ".ec." + settings.stackDomain;
  const testsvc::TestCa ca = testsvc::TestCa::create("korvun-testbed CA");
  const testsvc::TempDir state("korvun-testbed");
  const std::string caFile = state.write("ca.pem", ca.certificatePem()).string();
  const std::string accessToken = unsignedToken("access");

  const auto idp = testsvc::HttpService::start({idpHost, 443, ca.issue({idpHost})});
  idp->route("/connect/token", [&](const testsvc::RecordedRequest& request) {
    if (request.method != "POST" || request.body.find("attestation=") != 0) {
      return jsonReply(400, {{"error", "invalid_request"}});
    }
    return jsonReply(200, {{"access_token", accessToken}, {"token_type", "Bearer"},
                           {"expires_in", 3600}});
  });
  const auto tokenService =
      testsvc::HttpService::start({kTokenServiceHost, 443, ca.issue({kTokenServiceHost})});
  tokenService->route("/token", [](const testsvc::RecordedRequest& request) {
    if (request.header("Authorization") != std::string("Bearer ") + kRequestToken) {
      return jsonReply(401, {{"message", "Bad credentials"}});
    }
    return jsonReply(200, {{"count", 1}, {"value", unsignedToken("github-workload")}});
  });
  const auto metadata = testsvc::HttpService::start({kMetadataHost, 80, std::nullopt});
  metadata->route("/computeMetadata/v1/instance/service-accounts/default/identity",
                  [](const testsvc::RecordedRequest& request) {
                    if (request.header("Metadata-Flavor") != "Google") {
                      return testsvc::Reply{403, "Missing Metadata-Flavor:Google header.\n"};
                    }
                    return testsvc::Reply{200, unsignedToken("gcp-workload")};
                  });
  const auto controller =
      testsvc::EdgeController::start({controllerHost, 443, ca.issue({controllerHost})});
  controller->reply([&](const testsvc::ControllerCall& call) {
    return answerCall(settings, accessToken, call);
  });

  const std::string env = environment(settings, caFile);
  if (!settings.envFile.empty()) {
    const std::string partial = settings.envFile + ".partial";
    std::ofstream(partial) << env;
    std::rename(partial.c_str(), settings.envFile.c_str());
  }
  std::cout << "korvun-testbed is serving:\n"
            << "  identity provider     https://" << idpHost << "/connect/token\n"
            << "  edge controller       " << controllerHost << ":443\n"
            << "  GitHub token service  https://" << kTokenServiceHost << "/token\n"
            << "  metadata server       http://" << kMetadataHost << "\n"
            << "  credentials           " << settings.credentials.size() << "\n"
            << "Point korvun at it with:\n"
            << env << "and a client ID such as urn:korvun:" << settings.tenant
            << ":workload:github_idtoken\n"
            << std::flush;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "korvun-testbed: " << e.what() << "\n";
  return 1;
}
