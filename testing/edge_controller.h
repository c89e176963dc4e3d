#pragma once

// A test edge controller: the generated EdgeCommander service over gRPC with TLS. It
// answers GetCredentials as the test configures and records what each call brought;
// every other method answers UNIMPLEMENTED.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_ca.h"

namespace testsvc {

struct ControllerCall {
  std::multimap<std::string, std::string> metadata{};  // as received, e.g. "authorization"
  std::string clientRequest;
  std::string agentAssessment;
  std::string workloadAssessment;
  std::string credentialsRequest;
};

// {"version":"1.0.0","credentials":[{"name":…,"value":…},…]}, entries in order.
std::string credentialsDocument(const std::vector<std::pair<std::string, std::string>>& entries);

struct ControllerReply {
  std::string credentials = R"({"version":"1.0.0","credentials":[]})";
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};               // the status message when code is not OK
  std::chrono::milliseconds delay{0};  // wait before answering (cut short at shutdown)
  // Sends the reply gzip-compressed (grpc-encoding: gzip) whatever encodings the client
  // accepts: gRPC's server does not check them.
  bool gzip = false;
};

class EdgeController {
 public:
  struct Options {
    std::string host = "t1.ec.us.korvun.cloud";
    int port = 443;
    TestCa::Issued tls;  // the server's certificate and key
  };

  // Serves on the address `host` resolves to; returns once it accepts calls. Throws
  // std::runtime_error when it cannot listen.
  static std::unique_ptr<EdgeController> start(Options options);
  ~EdgeController();

  void reply(ControllerReply reply);
  // Answers each call with what `answer` makes of it.
  void reply(std::function<ControllerReply(const ControllerCall&)> answer);
  std::vector<ControllerCall> calls() const;

  class Service;

 private:
  EdgeController() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace testsvc
