// The harnesses' UTF-8 oracle against known sequences: if it let an overlong
// form or an encoded surrogate pass, the harnesses would pass such output too.

#include "fuzz/fuzz_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cases sit on the edges of the table's rows. ED 9F BF is U+D7FF and EE 80 80 is U+E000, the
// neighbours of the surrogates; E0 9F BF would decode to U+07FF, which fits in two bytes, and F4
// 90 80 80 to U+110000.
TEST(FuzzSupportTest, WellFormedUtf8IsTheStandardsTable) {
    const struct {
        const char* name;
        // A std::string carries its own length, so a case can hold a zero byte if it is built with
        // an explicit count.
        std::string bytes;
        bool wellFormed;
    } cases[] = {
        {"empty", "", true},
        {"ASCII with a zero byte", std::string("a\0b", 3), true},
        {"the first and last of each length",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"either side of the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong two bytes, highest", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate D800", "\xED\xA0\x80", false},
        {"low surrogate DFFF", "\xED\xBF\xBF", false},
        {"a surrogate pair encoded as two characters", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"five bytes", "\xF8\x88\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"a lone trail byte", "a\x80", false},
        {"cut two bytes", "a\xC2", false},
        {"cut three bytes", "\xE2\x82", false},
        {"cut four bytes", "\xF0\x9F\x98", false},
        {"cut, then ASCII", "\xF0\x9F\x98@", false},
        {"a trail byte replaced by a lead", "\xE2\xC2\xAC", false},
    };
    // "Cut, then ASCII" has the four bytes its lead asks for, so the length test lets it through
    // and only the range of the last byte rejects it.
    for (const auto& c : cases) EXPECT_EQ(fuzz::IsWellFormedUtf8(c.bytes), c.wellFormed) << c.name;
}

}  // namespace
