#pragma once
// Names of a test's own things (namespaces, keys, folders): distinct per
// process and per call, so test programs that CTest runs side by side never
// meet, and a fixture left by a killed run is deleted before its name is reused.

#include <string>

namespace testsupport {

// "<prefix><process id>_<n>", n counting the calls of this process.
std::wstring UniqueName(const std::wstring& prefix);

}  // namespace testsupport
