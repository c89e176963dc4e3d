// korvun-testbed: everything a korvun run talks to, served on this machine, so that the
// tool (and a pipeline that uses it) can be tried without any cloud account.
//
// It serves testsvc::Testbed (testing/testbed.h) on the addresses the real host names
// resolve to: run it where those names point at loopback, e.g. inside
// scripts/netns-run.sh. It writes to standard error, and with --env-file to a file,
// the environment that points korvun at it, and runs until SIGINT or SIGTERM.

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "testing/net.h"
#include "testing/testbed.h"

namespace {

constexpr const char* kUsage =
    "usage: korvun-testbed [--credential NAME=VALUE]... [--credentials-file FILE]\n"
    "                      [--tenant NAME] [--stack-domain DOMAIN] [--env-file FILE]\n"
    "                      [--fail SERVICE:COUNT:FAULT]...\n"
    "\n"
    "Serves an identity provider, an edge controller, a GitHub Actions-style token\n"
    "service and a metadata server for korvun to use, until interrupted; run it inside\n"
    "scripts/netns-run.sh (the korvun-testbed package installs it as\n"
    "/usr/share/korvun-testbed/scripts/netns-run.sh). Credentials come from\n"
    "--credential (repeatable) and from FILE, one NAME=VALUE a line; with neither it\n"
    "holds one, TOKEN=testbed-secret-token. It writes to standard error, and to the\n"
    "--env-file, the export lines that point korvun at it, with identity tokens for\n"
    "-id_token (KORVUN_TESTBED_GITLAB_ID_TOKEN, KORVUN_TESTBED_TERRAFORM_ID_TOKEN).\n"
    "--fail answers the first COUNT calls of SERVICE (idp, controller, token-service,\n"
    "metadata) with FAULT, then serves them as usual: an HTTP status (e.g. 503) for\n"
    "the HTTP services, a gRPC code as korvun reports it (e.g. Unavailable) for the\n"
    "controller.\n";

constexpr const char* kDefaultTenant = "t1";
// The stack domain korvun uses when KORVUN_STACK_DOMAIN is not set (set by the build).
constexpr const char* kDefaultStackDomain = KORVUN_DEFAULT_STACK_DOMAIN;

struct Settings {
  testsvc::TestbedSettings bed{{}, kDefaultTenant, kDefaultStackDomain};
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
  settings.bed.credentials[assignment.substr(0, equals)] = assignment.substr(equals + 1);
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
      if (!file) {
        usageError("cannot read the credentials file \"" + value +
                   "\": " + std::generic_category().message(errno));
      }
      for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') addCredential(settings, line);
      }
    } else if (option == "--tenant") {
      settings.bed.tenant = value;
    } else if (option == "--stack-domain") {
      settings.bed.stackDomain = value;
    } else if (option == "--fail") {
      auto fault = testsvc::parseInjectedFault(value);
      if (const auto* why = std::get_if<std::string>(&fault)) usageError(*why);
      settings.bed.faults.push_back(std::get<testsvc::InjectedFault>(fault));
    } else if (option == "--env-file") {
      settings.envFile = value;
    } else {
      usageError("unknown option: " + option);
    }
  }
  if (settings.bed.credentials.empty()) settings.bed.credentials["TOKEN"] = "testbed-secret-token";
  return settings;
}

// Why a service cannot listen on host:port, with what to do about it; "" when it can.
std::string listenProblem(const std::string& host, int port,
                          const testsvc::TestbedSettings& settings) {
  const std::string runner = "run it inside scripts/netns-run.sh";
  try {
    testsvc::listenTcp(host, port);
    return "";
  } catch (const std::system_error& e) {
    const std::string failure = std::string(e.what()) + "; ";
    switch (e.code().value()) {
      case EADDRINUSE:
        return failure + "another korvun-testbed (or another server) listens there already: " +
               "stop it, or " + runner + " to get a private network of its own";
      case EACCES:
        return failure + "ports below 1024 need root: " + runner +
               ", where it is root of a private network";
      case EADDRNOTAVAIL:
        return failure + host + " resolves to an address that is not on this machine: " + runner +
               ", whose hosts file maps it to loopback";
      default:
        return failure + runner;
    }
  } catch (const std::runtime_error& e) {
    std::string advice = std::string(e.what()) + "; " + runner +
                         ", whose hosts file maps the service names to loopback addresses";
    if (settings.tenant != kDefaultTenant || settings.stackDomain != kDefaultStackDomain) {
      advice += ", and name this tenant's hosts to it: scripts/netns-run.sh --host " +
                settings.tenant + ".id." + settings.stackDomain + " --host " + settings.tenant +
                ".ec." + settings.stackDomain + " …";
    }
    return advice;
  }
}

void writeEnvFile(const std::string& path, const std::string& env) {
  const std::string partial = path + ".partial";
  std::ofstream(partial) << env;
  std::rename(partial.c_str(), path.c_str());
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

  const std::string idpHost = settings.bed.tenant + ".id." + settings.bed.stackDomain;
  const std::string controllerHost = settings.bed.tenant + ".ec." + settings.bed.stackDomain;
  const std::vector<std::pair<std::string, int>> addresses = {{idpHost, 443},
                                                              {controllerHost, 443},
                                                              {testsvc::Testbed::kTokenServiceHost,
                                                               443},
                                                              {testsvc::Testbed::kMetadataHost,
                                                               80}};
  for (const auto& [host, port] : addresses) {
    if (const std::string problem = listenProblem(host, port, settings.bed); !problem.empty()) {
      std::cerr << "korvun-testbed: " << problem << "\n";
      return 1;
    }
  }
  const std::unique_ptr<testsvc::Testbed> bed = testsvc::Testbed::start(settings.bed);

  const std::string env = bed->environment();
  if (!settings.envFile.empty()) writeEnvFile(settings.envFile, env);
  std::cerr << "korvun-testbed is serving:\n"
            << "  identity provider     https://" << idpHost << "/connect/token\n"
            << "  edge controller       " << controllerHost << ":443\n"
            << "  GitHub token service  https://" << testsvc::Testbed::kTokenServiceHost
            << "/token\n"
            << "  metadata server       http://" << testsvc::Testbed::kMetadataHost << "\n"
            << "  credentials           " << settings.bed.credentials.size() << "\n"
            << "Point korvun at it with:\n"
            << env << "and a client ID such as urn:korvun:" << settings.bed.tenant
            << ":workload:github_idtoken; for gitlab_idtoken and terraform_idtoken client IDs\n"
            << "pass -id_token \"$KORVUN_TESTBED_GITLAB_ID_TOKEN\" or -id_token "
            << "\"$KORVUN_TESTBED_TERRAFORM_ID_TOKEN\"\n(valid for "
            << testsvc::Testbed::kPrintedTokenLifetime.count() << " hours).\n"
            << std::flush;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "korvun-testbed: " << e.what() << "\n";
  return 1;
}
