#include "logging/namespace_name.h"

#include "logging/file_context.h"

bool IsPlainNamespaceName(const std::wstring& name) { return name.empty() || NvZelLogging::IsPlainFolderName(name); }
