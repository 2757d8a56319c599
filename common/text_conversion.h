#pragma once
// UTF-8 <-> UTF-16 conversion with code page 65001 and no flags: invalid
// sequences become U+FFFD. An empty input, one longer than INT_MAX units (the
// conversion functions take an int) or a failed conversion gives "".

#include <string>
#include <string_view>

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
