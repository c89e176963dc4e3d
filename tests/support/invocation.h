#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The words of a whole run after the program's name: "credentials SUBCOMMAND" for the
// client ID and the workload db.internal:5432, then `extra`.
inline std::vector<std::string> invocation(const std::string& clientId,
                                           const std::vector<std::string>& extra = {},
                                           const std::string& subCommand = "get") {
  std::vector<std::string> args{"credentials",
                                subCommand,
                                "-client_id",
                                clientId,
                                "-server_workload_host",
                                "db.internal",
                                "-server_workload_port",
                                "5432"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace testsupport
