// Message-level tests of the code generated from edge/korvun.proto.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "edge/korvun.grpc.pb.h"
#include "edge/korvun.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Test cases print as their label (gtest would otherwise dump their bytes).
template <typename Case>
  requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.label;
}

const FileDescriptor* schema() { return korvun::CredentialsRequest::descriptor()->file(); }

// ---------------------------------------------------------------------------------
// The schema as a whole.

TEST(ProtoSchemaTest, FileNamePackageAndOptions) {
  EXPECT_EQ(schema()->name(), "edge/korvun.proto");
  EXPECT_EQ(schema()->package(), "korvun");
  EXPECT_EQ(schema()->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_FALSE(schema()->options().go_package().empty());
  EXPECT_FALSE(schema()->options().csharp_namespace().empty());
  EXPECT_EQ(korvun::EdgeCommander::service_full_name(), std::string("korvun.EdgeCommander"));
}

TEST(ProtoSchemaTest, MessagesInSchemaOrder) {
  const std::vector<std::string> expected = {
      "CommandRequest",        "CommandResponse",
      "ConfigurationRequest",  "ConfigurationResponse",
      "PolicyRequest",         "PolicyResponse",
      "CredentialRequest",     "CredentialResponse",
      "CredentialsRequest",    "CredentialsResponse",
      "CertificateRequest",    "CertificateResponse",
      "EventRequest",          "EventRequests",
      "EventResponse",         "AgentControllerRegistrationRequest",
      "AgentControllerRegistrationResponse"};
  std::vector<std::string> actual;
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    actual.push_back(schema()->message_type(i)->full_name());
  }
  std::vector<std::string> qualified;
  for (const std::string& name : expected) qualified.push_back("korvun." + name);
  EXPECT_EQ(actual, qualified);
}

// ---------------------------------------------------------------------------------
// Fields: numbers, types and json names, through the descriptor.

struct FieldCase {
  const Descriptor* message;
  std::string name;
  int number;
  std::string jsonName;
};

class ProtoFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(ProtoFieldTest, NumberTypeAndJsonName) {
  const FieldCase& c = GetParam();
  const FieldDescriptor* field = c.message->FindFieldByName(c.name);
  ASSERT_NE(field, nullptr) << c.message->full_name() << "." << c.name;
  EXPECT_EQ(field->number(), c.number);
  EXPECT_EQ(field->index(), c.number - 1);  // declared in number order
  EXPECT_FALSE(field->is_repeated());
  EXPECT_EQ(field->type(), c.message == korvun::CommandResponse::descriptor()
                               ? FieldDescriptor::TYPE_ENUM
                               : FieldDescriptor::TYPE_STRING);
  EXPECT_TRUE(field->has_json_name());
  EXPECT_EQ(field->json_name(), c.jsonName);
}

const std::vector<FieldCase>& fieldCases() {
  static const std::vector<FieldCase> cases = {
      {korvun::CommandRequest::descriptor(), "agent_assessment", 1, "agentAssessment"},
      {korvun::CommandResponse::descriptor(), "command", 1, "command"},
      {korvun::ConfigurationRequest::descriptor(), "agent_assessment", 1, "agentAssessment"},
      {korvun::ConfigurationResponse::descriptor(), "configuration", 1, "configuration"},
      {korvun::PolicyRequest::descriptor(), "client_request", 1, "clientRequest"},
      {korvun::PolicyRequest::descriptor(), "agent_assessment", 2, "agentAssessment"},
      {korvun::PolicyRequest::descriptor(), "workload_assessment", 3, "workloadAssessment"},
      {korvun::PolicyResponse::descriptor(), "policy", 1, "policy"},
      {korvun::CredentialRequest::descriptor(), "client_request", 1, "clientRequest"},
      {korvun::CredentialRequest::descriptor(), "agent_assessment", 2, "agentAssessment"},
      {korvun::CredentialRequest::descriptor(), "workload_assessment", 3, "workloadAssessment"},
      {korvun::CredentialRequest::descriptor(), "credential_name", 4, "credentialName"},
      {korvun::CredentialResponse::descriptor(), "credential", 1, "credential"},
      {korvun::CredentialsRequest::descriptor(), "client_request", 1, "clientRequest"},
      {korvun::CredentialsRequest::descriptor(), "agent_assessment", 2, "agentAssessment"},
      {korvun::CredentialsRequest::descriptor(), "workload_assessment", 3, "workloadAssessment"},
      {korvun::CredentialsRequest::descriptor(), "credentials_request", 4, "credentialsRequest"},
      {korvun::CredentialsResponse::descriptor(), "credentials", 1, "credentials"},
      {korvun::CertificateRequest::descriptor(), "client_request", 1, "clientRequest"},
      {korvun::CertificateRequest::descriptor(), "agent_assessment", 2, "agentAssessment"},
      {korvun::CertificateRequest::descriptor(), "workload_assessment", 3, "workloadAssessment"},
      {korvun::CertificateRequest::descriptor(), "certificate_signing_request", 4,
       "certificateSigningRequest"},
      {korvun::CertificateResponse::descriptor(), "certificate_chain", 1, "certificateChain"},
      {korvun::EventRequest::descriptor(), "event", 1, "event"},
      {korvun::EventRequests::descriptor(), "events", 1, "events"},
      {korvun::AgentControllerRegistrationRequest::descriptor(), "assessment", 1, "assessment"},
      {korvun::AgentControllerRegistrationResponse::descriptor(), "external_id", 1,
       "externalId"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtoFieldTest, testing::ValuesIn(fieldCases()),
    [](const testing::TestParamInfo<FieldCase>& info) {
      return info.param.message->name() + "_" + info.param.name;
    });

TEST(ProtoFieldTest, EveryFieldIsListed) {
  int listed = 0;
  for (int i = 0; i < schema()->message_type_count(); ++i) {
    listed += schema()->message_type(i)->field_count();
  }
  EXPECT_EQ(listed, static_cast<int>(fieldCases().size()));
  EXPECT_EQ(korvun::EventResponse::descriptor()->field_count(), 0);
}

TEST(ProtoFieldTest, CommandTypeValues) {
  const auto* type = korvun::CommandResponse::CommandType_descriptor();
  EXPECT_EQ(type->full_name(), "korvun.CommandResponse.CommandType");
  ASSERT_EQ(type->value_count(), 2);
  EXPECT_EQ(type->value(0)->name(), "UNKNOWN");
  EXPECT_EQ(type->value(0)->number(), 0);
  EXPECT_EQ(type->value(1)->name(), "GET_CONFIGURATION");
  EXPECT_EQ(type->value(1)->number(), 1);
  EXPECT_EQ(korvun::CommandResponse::GET_CONFIGURATION, 1);
}

TEST(ProtoFieldTest, JsonMappingUsesJsonNames) {
  korvun::CertificateRequest request;
  request.set_client_request("c");
  request.set_certificate_signing_request("csr");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  EXPECT_EQ(json, R"({"clientRequest":"c","certificateSigningRequest":"csr"})");
}

// ---------------------------------------------------------------------------------
// The service.

TEST(ProtoServiceTest, FullMethodNamesInSchemaOrder) {
  const ServiceDescriptor* service = schema()->FindServiceByName("EdgeCommander");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(schema()->service_count(), 1);
  std::vector<std::string> names;
  for (int i = 0; i < service->method_count(); ++i) {
    names.push_back("/" + service->full_name() + "/" + service->method(i)->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "/korvun.EdgeCommander/GetCommands",
                       "/korvun.EdgeCommander/GetConfiguration",
                       "/korvun.EdgeCommander/GetPolicy",
                       "/korvun.EdgeCommander/GetCredential",
                       "/korvun.EdgeCommander/GetCredentials",
                       "/korvun.EdgeCommander/GetCertificate",
                       "/korvun.EdgeCommander/ReportEvent",
                       "/korvun.EdgeCommander/ReportEvents",
                       "/korvun.EdgeCommander/RegisterAgentController",
                   }));
}

struct MethodCase {
  std::string name;
  const Descriptor* input;
  const Descriptor* output;
  bool serverStreaming;
};

class ProtoMethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(ProtoMethodTest, TypesAndStreaming) {
  const MethodCase& c = GetParam();
  const MethodDescriptor* method =
      schema()->FindServiceByName("EdgeCommander")->FindMethodByName(c.name);
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->input_type(), c.input);
  EXPECT_EQ(method->output_type(), c.output);
  EXPECT_FALSE(method->client_streaming());
  EXPECT_EQ(method->server_streaming(), c.serverStreaming);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtoMethodTest,
    testing::Values(
        MethodCase{"GetCommands", korvun::CommandRequest::descriptor(),
                   korvun::CommandResponse::descriptor(), true},
        MethodCase{"GetConfiguration", korvun::ConfigurationRequest::descriptor(),
                   korvun::ConfigurationResponse::descriptor(), false},
        MethodCase{"GetPolicy", korvun::PolicyRequest::descriptor(),
                   korvun::PolicyResponse::descriptor(), false},
        MethodCase{"GetCredential", korvun::CredentialRequest::descriptor(),
                   korvun::CredentialResponse::descriptor(), false},
        MethodCase{"GetCredentials", korvun::CredentialsRequest::descriptor(),
                   korvun::CredentialsResponse::descriptor(), false},
        MethodCase{"GetCertificate", korvun::CertificateRequest::descriptor(),
                   korvun::CertificateResponse::descriptor(), false},
        MethodCase{"ReportEvent", korvun::EventRequest::descriptor(),
                   korvun::EventResponse::descriptor(), false},
        MethodCase{"ReportEvents", korvun::EventRequests::descriptor(),
                   korvun::EventResponse::descriptor(), false},
        MethodCase{"RegisterAgentController",
                   korvun::AgentControllerRegistrationRequest::descriptor(),
                   korvun::AgentControllerRegistrationResponse::descriptor(), false}),
    [](const testing::TestParamInfo<MethodCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------
// Messages on the wire.

std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST(ProtoWireTest, EmptyFieldsAreZeroBytes) {
  korvun::CredentialsRequest request;
  request.set_client_request("");
  request.set_agent_assessment("");
  request.set_workload_assessment("");
  request.set_credentials_request("");
  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  EXPECT_EQ(wire, "");
  EXPECT_EQ(request.ByteSizeLong(), 0u);

  korvun::CredentialsRequest parsed;
  parsed.set_client_request("stale");
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.client_request(), "");
  EXPECT_EQ(parsed.agent_assessment(), "");
  EXPECT_EQ(parsed.workload_assessment(), "");
  EXPECT_EQ(parsed.credentials_request(), "");
}

TEST(ProtoWireTest, ExactBytesOfSmallMessage) {
  korvun::CredentialsRequest request;
  request.set_client_request("a");
  request.set_credentials_request("bc");
  // Field 1, length-delimited (0x0a), then field 4 (0x22); empty fields 2 and 3 omitted.
  EXPECT_EQ(request.SerializeAsString(), bytes({0x0a, 0x01, 'a', 0x22, 0x02, 'b', 'c'}));

  korvun::CredentialResponse response;
  response.set_credential("v");
  EXPECT_EQ(response.SerializeAsString(), bytes({0x0a, 0x01, 'v'}));
}

TEST(ProtoWireTest, CredentialsRequestRoundTrip) {
  korvun::CredentialsRequest request;
  request.set_client_request(R"({"version":"1.0.0"})");
  request.set_agent_assessment("agent");
  request.set_workload_assessment("w\xc3\xa9");
  request.set_credentials_request(std::string(200, 'x'));  // two-byte length
  const std::string wire = request.SerializeAsString();

  // Field numbers 1..4 in order, each length-delimited.
  const std::string expected =
      bytes({0x0a, 19}) + R"({"version":"1.0.0"})" + bytes({0x12, 5}) + "agent" +
      bytes({0x1a, 3}) + "w\xc3\xa9" + bytes({0x22, 0xc8, 0x01}) + std::string(200, 'x');
  EXPECT_EQ(wire, expected);

  korvun::CredentialsRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.client_request(), request.client_request());
  EXPECT_EQ(parsed.agent_assessment(), request.agent_assessment());
  EXPECT_EQ(parsed.workload_assessment(), request.workload_assessment());
  EXPECT_EQ(parsed.credentials_request(), request.credentials_request());
}

TEST(ProtoWireTest, FieldsParseInAnyOrder) {
  korvun::CredentialsRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(
      bytes({0x22, 0x01, 'd', 0x1a, 0x01, 'c', 0x12, 0x01, 'b', 0x0a, 0x01, 'a'})));
  EXPECT_EQ(parsed.client_request(), "a");
  EXPECT_EQ(parsed.agent_assessment(), "b");
  EXPECT_EQ(parsed.workload_assessment(), "c");
  EXPECT_EQ(parsed.credentials_request(), "d");
}

TEST(ProtoWireTest, UnknownEnumNumberIsKept) {
  korvun::CommandResponse response;
  ASSERT_TRUE(response.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(response.command()), 7);
  EXPECT_FALSE(korvun::CommandResponse::CommandType_IsValid(response.command()));
  EXPECT_EQ(response.SerializeAsString(), bytes({0x08, 0x07}));
  EXPECT_EQ(response.DebugString(), "command: 7\n");
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(response, &text));
  EXPECT_EQ(text, "command: 7\n");

  korvun::CommandResponse known;
  ASSERT_TRUE(known.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_EQ(known.command(), korvun::CommandResponse::GET_CONFIGURATION);
  EXPECT_EQ(known.DebugString(), "command: GET_CONFIGURATION\n");
}

class EventResponseUnknownFieldsTest : public testing::TestWithParam<std::string> {};

TEST_P(EventResponseUnknownFieldsTest, ParsesAndKeepsThem) {
  korvun::EventResponse response;
  ASSERT_TRUE(response.ParseFromString(GetParam()));
  EXPECT_EQ(response.SerializeAsString(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventResponseUnknownFieldsTest,
    testing::Values(std::string(),                                   // nothing
                    bytes({0x0a, 0x02, 'o', 'k'}),                   // 1: string
                    bytes({0x10, 0x96, 0x01}),                       // 2: varint 150
                    bytes({0x1d, 0x01, 0x02, 0x03, 0x04}),           // 3: fixed32
                    bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8}),           // 4: fixed64
                    bytes({0xfa, 0x01, 0x01, 0xff}),                 // 31: bytes, not UTF-8
                    bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 'b', 0x08, 0x00})));  // repeats

struct InvalidUtf8Case {
  const char* label;
  const Message* prototype;
  std::string wire;
};

class InvalidUtf8Test : public testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(InvalidUtf8Test, StringFieldFailsToParse) {
  const std::unique_ptr<Message> message(GetParam().prototype->New());
  EXPECT_FALSE(message->ParseFromString(GetParam().wire));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidUtf8Test,
    testing::Values(
        InvalidUtf8Case{"lone_continuation_byte", &korvun::CredentialsRequest::default_instance(), bytes({0x0a, 0x01, 0x80})},
        InvalidUtf8Case{"byte_ff_in_field_4", &korvun::CredentialsRequest::default_instance(),
                        bytes({0x22, 0x03, 'a', 0xff, 'b'})},
        InvalidUtf8Case{"truncated_sequence", &korvun::CredentialResponse::default_instance(), bytes({0x0a, 0x02, 0xe6, 0x97})},
        InvalidUtf8Case{"surrogate", &korvun::EventRequests::default_instance(), bytes({0x0a, 0x03, 0xed, 0xa0, 0x80})}),
    [](const testing::TestParamInfo<InvalidUtf8Case>& info) { return info.param.label; });

}  // namespace
