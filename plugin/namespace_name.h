#pragma once

#include <string>

// True when name can stand as one plain folder or registry key name, so that
// it can never lead a path or key anywhere else: empty (the unnamed
// namespace), or a name without \ / : * ? " < > |, without control
// characters, not "." or "..", and not ending in a dot or a blank.
bool IsPlainNamespaceName(const std::wstring& name);
