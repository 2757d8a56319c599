/*
 * Lets the empty name through and leaves any other to IsPlainFolderName.
 */
#include "logging/namespace_name.h"

#include "logging/file_context.h"

namespace NvZelLogging {

bool IsPlainNamespaceName(const std::wstring& name) { return name.empty() || IsPlainFolderName(name); }

}  // namespace NvZelLogging
