#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace testsvc {

// Debian's tinyproxy (/usr/bin/tinyproxy), run in the foreground as a child process
// with a generated configuration: it listens on the address its host name resolves
// to, serves clients from 127.0.0.0/8, tunnels CONNECT to port 443 only and forwards
// plain HTTP requests. It keeps the user it was started as (root in the test
// namespace), so it also runs where only the namespace's root is mapped.
class Tinyproxy {
 public:
  struct Options {
    std::string host = "proxy.example.test";
    int port = 3128;
    // User name and password the proxy demands (407 without them). Tinyproxy accepts
    // only letters, digits, '-', '.' and '_' in them.
    std::optional<std::pair<std::string, std::string>> basicAuth{};
  };

  // Returns once the proxy accepts connections. Throws std::invalid_argument for
  // credentials tinyproxy cannot take and std::runtime_error, with tinyproxy's
  // output, when it does not start.
  static std::unique_ptr<Tinyproxy> start(Options options);

  // Stops the proxy: SIGTERM, then SIGKILL if it has not exited shortly after.
  ~Tinyproxy();

  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // "http://proxy.example.test:3128", with "user:pass@" before the host when the
  // proxy demands credentials.
  std::string url() const;

  // The request lines the proxy has received so far, in order, e.g.
  // "CONNECT t1.ec.us.korvun.cloud:443 HTTP/1.1".
  std::vector<std::string> requestLines() const;

 private:
  Tinyproxy(Options options, std::unique_ptr<TempDir> directory);
  void spawn();
  bool reapIfExited();
  void terminate();
  std::string diagnostics() const;

  Options options_;
  std::unique_ptr<TempDir> directory_;  // configuration, log and output
  pid_t pid_ = -1;                      // -1 once reaped
};

}  // namespace testsvc
