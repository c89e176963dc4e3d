#pragma once

#include <chrono>
#include <functional>

namespace testsvc {

// Polls `condition` every few milliseconds until it holds or `timeout` has passed;
// returns its last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testsvc
