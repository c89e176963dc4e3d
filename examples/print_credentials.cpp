// Prints the credentials of a server workload, one NAME=VALUE a line, through the
// korvun client library.
//   usage: print_credentials CLIENT_ID HOST PORT [NAMES]

#include <cstdio>
#include <cstdlib>

#include "edge/korvun.h"

static int fail(const edge::Error& error) {
  std::fprintf(stderr, "print_credentials: %s\n", error.text().c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CLIENT_ID HOST PORT [NAMES]\n", argv[0]);
    return 2;
  }
  auto config = edge::NewClientConfig(argv[1], "", "print_credentials/1.0");
  if (!config.ok()) return fail(config.error());
  auto client = config.value().Authenticate();
  if (!client.ok()) return fail(client.error());
  auto credentials = client.value().Credentials(
      argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argc > 4 ? argv[4] : "TOKEN");
  if (!credentials.ok()) return fail(credentials.error());
  for (const auto& [name, value] : credentials.value()) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  return 0;
}
