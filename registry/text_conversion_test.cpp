/*
 * Round-trips a list with an empty and a non-ASCII entry, which must keep their places.
 */
#include "registry/text_conversion.h"

#include <gtest/gtest.h>

TEST(TextConversion, ListsConvertElementByElement) {
    const std::vector<std::wstring> wide = {L"a", L"", L"\u00e9"};
    const auto utf8 = WideToUtf8(wide);
    ASSERT_EQ(utf8.size(), 3u);
    EXPECT_EQ(utf8[1], "");
    EXPECT_EQ(Utf8ToWide(utf8), wide);
}
