/*
 * A test gRPC server for the EdgeCommander service over TLS. start binds the address and registers
 * a Service, whose GetCredentials records each call's metadata and request fields, asks the
 * current answer function for a reply, waits out the reply's delay and returns either the
 * credentials or the configured error status. The answer function, the recorded calls and the stop
 * flag share one mutex, so the test thread can call reply() and calls() while calls arrive. The
 * destructor stops the service before shutting the gRPC server down, so that a delayed call wakes
 * at once instead of holding up the shutdown.
 */
#include "testing/edge_controller.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "edge/korvun.grpc.pb.h"
#include "testing/net.h"

namespace testsvc {

std::string credentialsDocument(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::json credentials = nlohmann::json::array();
  for (const auto& [name, value] : entries) {
    // A braced list of two pairs is taken by nlohmann as an object, so each entry becomes one
    // {"name":…,"value":…} object, its strings JSON-escaped; an empty list gives an empty
    // "credentials" array.
    credentials.push_back({{"name", name}, {"value", value}});
  }
  return nlohmann::json{{"version", "1.0.0"}, {"credentials", credentials}}.dump();
}

class EdgeController::Service final : public korvun::EdgeCommander::Service {
 public:
  grpc::Status GetCredentials(grpc::ServerContext* context,
                              const korvun::CredentialsRequest* request,
                              korvun::CredentialsResponse* response) override {
    ControllerCall call;
    // gRPC hands metadata as string_refs that are not null-terminated, so each is copied by data
    // and size; the multimap keeps a key that arrives more than once.
    for (const auto& [key, value] : context->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    call.clientRequest = request->client_request();
    call.agentAssessment = request->agent_assessment();
    call.workloadAssessment = request->workload_assessment();
    call.credentialsRequest = request->credentials_request();

    // The lock is held while answer_ runs, so an answer function must not call back into setAnswer
    // or calls() (the mutex is not recursive). wait_for releases the lock while it waits, so the
    // delays of concurrent calls overlap.
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    const ControllerReply reply = answer_(call);
    // The predicate is checked first, so once stop() has run, a call does not wait at all;
    // otherwise it waits for `delay` (zero means no wait) or until stop() wakes it.
    stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    // On an error status the credentials and the gzip choice are not used.
    if (reply.code != grpc::StatusCode::OK) return grpc::Status(reply.code, reply.message);
    if (reply.gzip) context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    response->set_credentials(reply.credentials);
    return grpc::Status::OK;
  }

  void setAnswer(std::function<ControllerReply(const ControllerCall&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::vector<ControllerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // stopped_ is never cleared again, so every later call skips its delay as well.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopping_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  // The default reply is ControllerReply's defaults: status OK with an empty credentials list.
  std::function<ControllerReply(const ControllerCall&)> answer_ = [](const ControllerCall&) {
    return ControllerReply{};
  };
  std::vector<ControllerCall> calls_;
};

std::unique_ptr<EdgeController> EdgeController::start(Options options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<EdgeController> controller(new EdgeController);
  controller->service_ = std::make_unique<Service>();

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({options.tls.privateKeyPem, options.tls.certificatePem});
  const std::string address = resolveAddress(options.host) + ":" + std::to_string(options.port);
  int boundPort = 0;
  grpc::ServerBuilder builder;
  // BuildAndStart fills boundPort; it stays 0 when the address could not be bound, which the check
  // below relies on.
  builder.AddListeningPort(address, grpc::SslServerCredentials(tls), &boundPort);
  builder.RegisterService(controller->service_.get());
  controller->server_ = builder.BuildAndStart();
  if (!controller->server_ || boundPort == 0) {
    throw std::runtime_error("edge controller cannot listen on " + address);
  }
  return controller;
}

EdgeController::~EdgeController() {
  // Stopping first releases calls still in their delay; otherwise Shutdown would have to wait for
  // them until its one-second deadline.
  service_->stop();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void EdgeController::reply(ControllerReply reply) {
  // The reply is captured once and copied out on every call.
  service_->setAnswer([reply = std::move(reply)](const ControllerCall&) { return reply; });
}

void EdgeController::reply(std::function<ControllerReply(const ControllerCall&)> answer) {
  service_->setAnswer(std::move(answer));
}

std::vector<ControllerCall> EdgeController::calls() const { return service_->calls(); }

}  // namespace testsvc
