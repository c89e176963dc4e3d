/*
 * Registers the command's six options on a FlagSet. The port is the only int option, and its
 * default of 0 leaves listing without a default for it.
 */
#include "cli/command_options.h"

namespace cli {

void defineCommandOptions(FlagSet& flags) {
  flags.defineString("client_id", "", "Korvun Edge SDK Client ID URN (required)");
  flags.defineString("id_token", "", "OIDC Identity Token");
  flags.defineString("server_workload_host", "", "Server Workload Host (required)");
  flags.defineInt("server_workload_port", 0, "Server Workload Port (required)");
  flags.defineString("o", "env", "Output Format (env)");
  flags.defineString("credential_names", "TOKEN", "Credential Names to retrieve (comma separated)");
}

}  // namespace cli
