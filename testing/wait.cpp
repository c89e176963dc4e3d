/*
 * Polls a condition every 5 ms until it holds or a steady-clock deadline passes; the condition is
 * checked at least once, even with a zero timeout.
 */
#include "testing/wait.h"

#include <thread>

namespace testsvc {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  constexpr auto kPollInterval = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace testsvc
