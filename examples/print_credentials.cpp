// Fetches a server workload's credentials with the korvun client library and prints
// each as NAME=VALUE, one a line.
//   usage: print_credentials CLIENT_ID HOST PORT [ID_TOKEN]
// The identity token is needed for the identity types that do not fetch their own
// (GitLab, Terraform); KORVUN_STACK_DOMAIN and the proxy and trust-root variables
// apply as for the korvun tool.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "edge/korvun.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: print_credentials CLIENT_ID HOST PORT [ID_TOKEN]\n", stderr);
    return 2;
  }
  const auto config = edge::NewClientConfig(argv[1], argc == 5 ? argv[4] : "", "example/1.0");
  if (!config.ok()) {
    std::fprintf(stderr, "configuration: %s\n", config.error().text().c_str());
    return 1;
  }
  const auto client = config.value().Authenticate();
  if (!client.ok()) {
    std::fprintf(stderr, "authentication: %s\n", client.error().text().c_str());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
  const auto credentials = client.value().Credentials(argv[2], port, "TOKEN");
  if (!credentials.ok()) {
    std::fprintf(stderr, "credentials: %s\n", credentials.error().text().c_str());
    return 1;
  }
  for (const auto& [name, value] : credentials.value()) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  return 0;
}
