/*
 * Converts lists of strings between UTF-8 and UTF-16 by handing each element to the single-string
 * overload, so the order and number of elements stay the same.
 */
#include "registry/text_conversion.h"

std::vector<std::wstring> Utf8ToWide(const std::vector<std::string>& utf8) {
    std::vector<std::wstring> result;
    result.reserve(utf8.size());
    for (const auto& s : utf8) result.push_back(Utf8ToWide(s));
    return result;
}

std::vector<std::string> WideToUtf8(const std::vector<std::wstring>& wide) {
    std::vector<std::string> result;
    result.reserve(wide.size());
    for (const auto& s : wide) result.push_back(WideToUtf8(s));
    return result;
}
