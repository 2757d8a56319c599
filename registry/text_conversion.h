#pragma once
// Lists of strings converted element by element, with the single-string
// conversions of common/text_conversion.h.

#include "common/text_conversion.h"

#include <string>
#include <vector>

std::vector<std::wstring> Utf8ToWide(const std::vector<std::string>& utf8);
std::vector<std::string> WideToUtf8(const std::vector<std::wstring>& wide);
