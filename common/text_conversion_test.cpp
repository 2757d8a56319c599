/*
 * Checks both conversions on non-ASCII, empty and malformed text.
 */
#include "common/text_conversion.h"

#include <gtest/gtest.h>

TEST(TextConversion, RoundTripsNonAscii) {
    // The last character needs a surrogate pair in UTF-16 and four bytes in UTF-8.
    const std::wstring wide = L"Gr\u00fc\u00dfe \u20ac \U0001F600";
    const std::string utf8 = WideToUtf8(wide);
    EXPECT_EQ(utf8,
              "Gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(Utf8ToWide(utf8), wide);
}

TEST(TextConversion, EmptyGivesEmpty) {
    EXPECT_EQ(Utf8ToWide(""), L"");
    EXPECT_EQ(WideToUtf8(L""), "");
}

TEST(TextConversion, InvalidInputBecomesReplacementCharacter) {
    // The literal is split because "b" would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(Utf8ToWide("a\xff"
                         "b"),
              L"a\ufffd"
              L"b");
    const wchar_t loneSurrogate[] = {L'x', 0xD800, L'y', 0};
    EXPECT_EQ(WideToUtf8(loneSurrogate), "x\xef\xbf\xbdy");
}
