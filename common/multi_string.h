#pragma once
// Blocks of NUL-separated UTF-16 strings, as REG_MULTI_SZ values and some
// WinHTTP answers carry them. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace Nv {

// Splits count units at each NUL. An empty string (a NUL at the start or right
// after the previous NUL) ends the list, and units after the last NUL are
// dropped, so "a\0bc\0\0d" gives {"a", "bc"}. Never reads past count units;
// units may be null when count is 0.
std::vector<std::wstring> SplitMultiString(const wchar_t* units, size_t count);

// Builds the block for strings: each followed by one NUL, then one more NUL
// (an empty list gives two NULs). An empty string cannot be represented, so it
// makes the join fail with buffer emptied.
bool JoinMultiString(const std::vector<std::wstring>& strings, std::wstring& buffer);

}  // namespace Nv
