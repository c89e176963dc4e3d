#pragma once

#include <ostream>

namespace testsupport {

// Failure reports show a case of a parameterized test by its `label`; GoogleTest
// would otherwise print the case as its raw bytes, heap addresses included. A test
// file brings it next to its case types with `using testsupport::PrintTo;`, where
// GoogleTest's printer finds it.
template <typename Case>
requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

}  // namespace testsupport
