/*
 * Converts between a list of strings and one NUL-separated block; a block the join builds splits
 * back into the same list.
 */
#include "common/multi_string.h"

namespace Nv {

std::vector<std::wstring> SplitMultiString(const wchar_t* units, size_t count) {
    std::vector<std::wstring> strings;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (units[i] != L'\0') continue;
        // With "a\0\0", start is 2 after "a", so the NUL at 2 ends the list.
        if (i == start) break;  // an empty string ends the list
        strings.emplace_back(units + start, i - start);
        start = i + 1;
    }
    return strings;
}

bool JoinMultiString(const std::vector<std::wstring>& strings, std::wstring& buffer) {
    buffer.clear();
    for (const auto& s : strings) {
        if (s.empty()) {
            buffer.clear();
            return false;
        }
        buffer.append(s);
        buffer.push_back(L'\0');
    }
    buffer.push_back(L'\0');
    // The loop added nothing here, so the list's NUL stands alone.
    if (strings.empty()) buffer.push_back(L'\0');
    return true;
}

}  // namespace Nv
