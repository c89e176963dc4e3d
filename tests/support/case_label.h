#pragma once

#include <ostream>

namespace testsupport {

// Test names and failure reports show a parameterized case by its label. Brought into
// a test's own namespace with `using testsupport::PrintTo;`, so that GoogleTest finds
// it next to the case type.
template <typename Case>
  requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

}  // namespace testsupport
