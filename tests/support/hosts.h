#pragma once

// The host names of the test services inside the private network namespace
// (testing/hosts), for tenant t1 of the stack domain the tests set.

namespace testsupport {

inline constexpr const char* kStackDomain = "us.korvun.cloud";
inline constexpr const char* kIdpHost = "t1.id.us.korvun.cloud";
inline constexpr const char* kControllerHost = "t1.ec.us.korvun.cloud";
inline constexpr const char* kMetadataHost = "metadata.google.internal";
inline constexpr const char* kTokenServiceHost = "pipelines.actions.githubusercontent.com";

}  // namespace testsupport
