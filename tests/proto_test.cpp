// What peers of the edge controller see of the code generated from edge/korvun.proto:
// the method paths and streaming, and every message's exact bytes on the wire and in
// JSON.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "edge/korvun.grpc.pb.h"
#include "edge/korvun.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Each value becomes one char, zero bytes included, which a C string literal would cut short.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

// ---------------------------------------------------------------------------------
// The service.

// One line per method, as a peer calls it: the path, then request and reply types.
std::string signature(const MethodDescriptor& method) {
  // The "stream " prefix is added to each side on its own, so GetCommands, streaming only its
  // replies, gives "/korvun.EdgeCommander/GetCommands(korvun.CommandRequest) returns (stream
  // korvun.CommandResponse)".
  return "/" + method.service()->full_name() + "/" + method.name() + "(" +
         (method.client_streaming() ? "stream " : "") + method.input_type()->full_name() +
         ") returns (" + (method.server_streaming() ? "stream " : "") +
         method.output_type()->full_name() + ")";
}

TEST(ProtoServiceTest, MethodPathsTypesAndStreaming) {
  // Any message generated from the same .proto leads to its file descriptor, and the service is
  // looked up there by its short name.
  const ServiceDescriptor* service =
      korvun::CredentialsRequest::descriptor()->file()->FindServiceByName("EdgeCommander");
  // ASSERT ends the test here, so a missing service is never dereferenced below.
  ASSERT_NE(service, nullptr);
  std::vector<std::string> methods;
  // Methods come back in declaration order, so the vector comparison below also checks their
  // order, not just their presence.
  for (int i = 0; i < service->method_count(); ++i) {
    methods.push_back(signature(*service->method(i)));
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{
                "/korvun.EdgeCommander/GetCommands(korvun.CommandRequest) returns "
                "(stream korvun.CommandResponse)",
                "/korvun.EdgeCommander/GetConfiguration(korvun.ConfigurationRequest) returns "
                "(korvun.ConfigurationResponse)",
                "/korvun.EdgeCommander/GetPolicy(korvun.PolicyRequest) returns "
                "(korvun.PolicyResponse)",
                "/korvun.EdgeCommander/GetCredential(korvun.CredentialRequest) returns "
                "(korvun.CredentialResponse)",
                "/korvun.EdgeCommander/GetCredentials(korvun.CredentialsRequest) returns "
                "(korvun.CredentialsResponse)",
                "/korvun.EdgeCommander/GetCertificate(korvun.CertificateRequest) returns "
                "(korvun.CertificateResponse)",
                "/korvun.EdgeCommander/ReportEvent(korvun.EventRequest) returns "
                "(korvun.EventResponse)",
                "/korvun.EdgeCommander/ReportEvents(korvun.EventRequests) returns "
                "(korvun.EventResponse)",
                "/korvun.EdgeCommander/RegisterAgentController("
                "korvun.AgentControllerRegistrationRequest) returns "
                "(korvun.AgentControllerRegistrationResponse)",
            }));
}

// ---------------------------------------------------------------------------------
// Every message with every field set: text fields 1, 2, ... hold "a", "b", ..., the
// enum holds 1. A changed field number, type, JSON name or an added field
// changes the bytes.

struct GoldenCase {
  // Points at a generated default_instance, which is not owned here; the test only calls New() on
  // it.
  const Message* prototype;
  std::string wire;
  // Compact JSON as MessageToJsonString writes it with default options: lowerCamelCase names and
  // no whitespace.
  std::string json;
};

// gtest prints a parameter with this in failure output, so a failing case shows the message name
// instead of raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) {
  *out << c.prototype->GetDescriptor()->name();
}

std::unique_ptr<Message> withEveryFieldSet(const Message& prototype) {
  std::unique_ptr<Message> message(prototype.New());
  const auto* reflection = message->GetReflection();
  // Fields are visited in descriptor order, and every field is given a non-default value, so each
  // one appears on the wire and in JSON.
  for (int i = 0; i < message->GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* field = message->GetDescriptor()->field(i);
    if (field->type() == FieldDescriptor::TYPE_ENUM) {
      // Enum fields get value number 1, which JSON writes by its name, e.g. GET_CONFIGURATION for
      // CommandResponse.
      reflection->SetEnumValue(message.get(), field, 1);
    } else {
      // Every non-enum field is written as one character taken from its field number, not its
      // index: field 3 gets 'a' + 3 - 1 = 'c'. A renumbered field thus changes both its letter and
      // its tag byte.
      reflection->SetString(message.get(), field,
                            std::string(1, static_cast<char>('a' + field->number() - 1)));
    }
  }
  return message;
}

class ProtoGoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(ProtoGoldenTest, WireAndJsonBytes) {
  const std::unique_ptr<Message> message = withEveryFieldSet(*GetParam().prototype);
  // Serialization writes fields in field-number order, which is the order the kA... constants are
  // concatenated in.
  EXPECT_EQ(message->SerializeAsString(), GetParam().wire);
  std::string json;
  // ASSERT stops a failed conversion from comparing an empty string.
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*message, &json).ok());
  EXPECT_EQ(json, GetParam().json);
}

// Field 1, 2, 3, 4 as length-delimited text: tags 0x0a, 0x12, 0x1a, 0x22.
const std::string kA = bytes({0x0a, 1, 'a'});
// A tag is (number << 3) | 2 for length-delimited fields, e.g. field 3 gives 0x1a, followed by
// length 1 and the character.
const std::string kAB = kA + bytes({0x12, 1, 'b'});
const std::string kABC = kAB + bytes({0x1a, 1, 'c'});
const std::string kABCD = kABC + bytes({0x22, 1, 'd'});
// The brace is left open so each request can append its fourth field or just close with "}".
const std::string kAssessments =
    R"({"clientRequest":"a","agentAssessment":"b","workloadAssessment":"c")";

// CommandResponse's enum field is a varint: tag 0x08 = (1 << 3) | 0, then value 1. EventResponse
// has no fields, so it serializes to nothing and to "{}".
INSTANTIATE_TEST_SUITE_P(
    Messages, ProtoGoldenTest,
    testing::Values(
        GoldenCase{&korvun::CommandRequest::default_instance(), kA, R"({"agentAssessment":"a"})"},
        GoldenCase{&korvun::CommandResponse::default_instance(), bytes({0x08, 0x01}),
                   R"({"command":"GET_CONFIGURATION"})"},
        GoldenCase{&korvun::ConfigurationRequest::default_instance(), kA,
                   R"({"agentAssessment":"a"})"},
        GoldenCase{&korvun::ConfigurationResponse::default_instance(), kA,
                   R"({"configuration":"a"})"},
        GoldenCase{&korvun::PolicyRequest::default_instance(), kABC, kAssessments + "}"},
        GoldenCase{&korvun::PolicyResponse::default_instance(), kA, R"({"policy":"a"})"},
        GoldenCase{&korvun::CredentialRequest::default_instance(), kABCD,
                   kAssessments + R"(,"credentialName":"d"})"},
        GoldenCase{&korvun::CredentialResponse::default_instance(), kA, R"({"credential":"a"})"},
        GoldenCase{&korvun::CredentialsRequest::default_instance(), kABCD,
                   kAssessments + R"(,"credentialsRequest":"d"})"},
        GoldenCase{&korvun::CredentialsResponse::default_instance(), kA, R"({"credentials":"a"})"},
        GoldenCase{&korvun::CertificateRequest::default_instance(), kABCD,
                   kAssessments + R"(,"certificateSigningRequest":"d"})"},
        GoldenCase{&korvun::CertificateResponse::default_instance(), kA,
                   R"({"certificateChain":"a"})"},
        GoldenCase{&korvun::EventRequest::default_instance(), kA, R"({"event":"a"})"},
        GoldenCase{&korvun::EventRequests::default_instance(), kA, R"({"events":"a"})"},
        GoldenCase{&korvun::EventResponse::default_instance(), "", "{}"},
        GoldenCase{&korvun::AgentControllerRegistrationRequest::default_instance(), kA,
                   R"({"assessment":"a"})"},
        GoldenCase{&korvun::AgentControllerRegistrationResponse::default_instance(), kA,
                   R"({"externalId":"a"})"}),
    [](const testing::TestParamInfo<GoldenCase>& info) {
      // Test names are the message names, and each message appears once, so the names are unique.
      return info.param.prototype->GetDescriptor()->name();
    });

}  // namespace
