/*
 * Refuses a name by its last character first, then at the first forbidden character from the left.
 */
#include "plugin/namespace_name.h"

#include <cwchar>

bool IsPlainNamespaceName(const std::wstring& name) {
    if (name.empty()) return true;
    if (name.back() == L'.' || name.back() == L' ') return false;  // also rules out "." and ".."
    for (wchar_t c : name) {
        if (c < 0x20 || c == 0x7F || std::wcschr(L"\\/:*?\"<>|", c)) return false;
    }
    return true;
}
