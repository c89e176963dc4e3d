/*
 * Parses fault specifications of the form SERVICE:COUNT:FAULT and hands them out, one per call, to
 * the test bed's services. `parseInjectedFault` turns text such as "controller:2:Unavailable" or
 * "idp:1:503" into an InjectedFault, or returns an error message. FaultPlan holds the parsed
 * faults under a mutex, and each `take` consumes one use of the first fault still pending for that
 * service.
 */
#include "testing/testbed_faults.h"

#include <charconv>
#include <utility>

#include "edge/internal/split.h"

namespace testsvc {
namespace {

struct ServiceName {
  const char* name;
  TestbedService service;
};
constexpr std::array<ServiceName, 4> kServiceNames{
    {{"idp", TestbedService::kIdentityProvider},
     {"controller", TestbedService::kEdgeController},
     {"token-service", TestbedService::kTokenService},
     {"metadata", TestbedService::kMetadata}}};

// gRPC's codes by the names korvun reports them with ("rpc error: code = <name>").
struct CodeName {
  const char* name;
  grpc::StatusCode code;
};
// "Canceled" is spelled as korvun reports it, and maps to CANCELLED.
constexpr std::array<CodeName, 16> kCodeNames{{
    {"Canceled", grpc::StatusCode::CANCELLED},
    {"Unknown", grpc::StatusCode::UNKNOWN},
    {"InvalidArgument", grpc::StatusCode::INVALID_ARGUMENT},
    {"DeadlineExceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NotFound", grpc::StatusCode::NOT_FOUND},
    {"AlreadyExists", grpc::StatusCode::ALREADY_EXISTS},
    {"PermissionDenied", grpc::StatusCode::PERMISSION_DENIED},
    {"ResourceExhausted", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FailedPrecondition", grpc::StatusCode::FAILED_PRECONDITION},
    {"Aborted", grpc::StatusCode::ABORTED},
    {"OutOfRange", grpc::StatusCode::OUT_OF_RANGE},
    {"Unimplemented", grpc::StatusCode::UNIMPLEMENTED},
    {"Internal", grpc::StatusCode::INTERNAL},
    {"Unavailable", grpc::StatusCode::UNAVAILABLE},
    {"DataLoss", grpc::StatusCode::DATA_LOSS},
    {"Unauthenticated", grpc::StatusCode::UNAUTHENTICATED},
}};

std::optional<int> positiveNumber(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` rejects a leading "+" or blank. The end check rejects trailing text such as "3x",
  // and overflow comes back as an error. Zero and negatives are refused.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::variant<InjectedFault, std::string> parseInjectedFault(const std::string& text) {
  const std::vector<std::string> fields = edge::internal::split(text, ':');
  if (fields.size() != 3) return "a fault is SERVICE:COUNT:FAULT, not \"" + text + "\"";
  InjectedFault fault;
  bool known = false;
  for (const ServiceName& entry : kServiceNames) {
    if (fields[0] == entry.name) fault.service = entry.service, known = true;
  }
  if (!known) {
    return "no service \"" + fields[0] + "\": one of idp, controller, token-service, metadata";
  }
  const std::optional<int> count = positiveNumber(fields[1]);
  if (!count) return "the count of a fault is a positive number, not \"" + fields[1] + "\"";
  fault.count = *count;
  // The controller's fault is a gRPC code name; the HTTP services' faults are status numbers.
  if (fault.service == TestbedService::kEdgeController) {
    for (const CodeName& entry : kCodeNames) {
      if (fields[2] == entry.name) fault.code = entry.code;
    }
    // The check relies on `fault.code` still being OK when no name matched. OK is not in
    // `kCodeNames`, so it can never be chosen.
    if (fault.code == grpc::StatusCode::OK) {
      return "the controller's fault is a gRPC code such as Unavailable, not \"" + fields[2] + "\"";
    }
    return fault;
  }
  const std::optional<int> status = positiveNumber(fields[2]);
  if (!status || *status < 400 || *status > 599) {
    return "an HTTP service's fault is a status from 400 to 599, not \"" + fields[2] + "\"";
  }
  fault.httpStatus = *status;
  return fault;
}

FaultPlan::FaultPlan(std::vector<InjectedFault> faults) : remaining_(std::move(faults)) {}

std::optional<InjectedFault> FaultPlan::take(TestbedService service) {
  const std::lock_guard lock(mutex_);
  for (InjectedFault& fault : remaining_) {
    // Faults for one service are used in list order. Example: [idp:2:503, idp:1:500] answers 503,
    // 503, 500, then nothing.
    if (fault.service != service || fault.count == 0) continue;
    --fault.count;
    // Returns a copy whose count is already decremented.
    return fault;
  }
  return std::nullopt;
}

}  // namespace testsvc
