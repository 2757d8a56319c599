#pragma once
// UTF-8 <-> UTF-16 conversion with code page 65001 and no flags: invalid
// sequences become U+FFFD. An empty input or a failed conversion gives "".

#include <string>
#include <string_view>
#include <vector>

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
std::vector<std::wstring> Utf8ToWide(const std::vector<std::string>& utf8);
std::vector<std::string> WideToUtf8(const std::vector<std::wstring>& wide);
