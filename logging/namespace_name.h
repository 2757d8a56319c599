#pragma once

#include <string>

namespace NvZelLogging {

// True when name can stand in registry key paths and as the log folder name
// without leading them anywhere else: the empty (unnamed) namespace, or one
// plain folder name as logging defines it.
bool IsPlainNamespaceName(const std::wstring& name);

}  // namespace NvZelLogging
