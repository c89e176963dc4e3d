#pragma once

// Faults korvun-testbed answers the first calls of a service with, so that a client's
// handling of a failing service (retrying, giving up) can be tried against the real
// services: "--fail controller:1:Unavailable" answers the first call of the edge
// controller with gRPC's UNAVAILABLE, then serves as usual.

#include <grpcpp/grpcpp.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace testsvc {

enum class TestbedService { kIdentityProvider, kEdgeController, kTokenService, kMetadata };

struct InjectedFault {
  TestbedService service = TestbedService::kEdgeController;
  int count = 0;  // how many of the service's first calls fail
  // The reply: an HTTP status for the HTTP services, a gRPC status for the controller.
  int httpStatus = 0;
  grpc::StatusCode code = grpc::StatusCode::OK;
};

// Reads "SERVICE:COUNT:FAULT": SERVICE one of idp, controller, token-service,
// metadata; COUNT a positive number; FAULT an HTTP status 400-599 for the HTTP
// services and a gRPC code as korvun reports it (Unavailable, DeadlineExceeded,
// PermissionDenied, …) for the controller. Returns why not, when it cannot.
std::variant<InjectedFault, std::string> parseInjectedFault(const std::string& text);

// The faults still to come, by service; safe to use from the services' threads.
class FaultPlan {
 public:
  explicit FaultPlan(std::vector<InjectedFault> faults = {});
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // The fault this call of `service` gets, counting it; nothing once its faults are spent.
  std::optional<InjectedFault> take(TestbedService service);

 private:
  std::mutex mutex_;
  std::vector<InjectedFault> remaining_;
};

}  // namespace testsvc
