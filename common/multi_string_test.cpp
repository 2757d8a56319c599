/*
 * Checks the splitting and joining of NUL-separated blocks, first each way alone against literal
 * blocks, then as a round trip. The inputs carry explicit lengths, because a wide literal taken
 * without one would end at its first NUL.
 */
#include "common/multi_string.h"

#include <gtest/gtest.h>

using Nv::JoinMultiString;
using Nv::SplitMultiString;

namespace {

using Strings = std::vector<std::wstring>;

TEST(SplitMultiString, StopsAtEmptyStringAndDropsUnterminatedTail) {
    struct Case {
        std::wstring units;
        Strings expected;
    };
    const Case cases[] = {
        {std::wstring(L"a\0bc\0\0d", 7), {L"a", L"bc"}},
        {std::wstring(L"a\0b\0\0", 5), {L"a", L"b"}},
        {std::wstring(L"a\0b", 3), {L"a"}},  // no terminator after b
        {std::wstring(L"abc", 3), {}},
        {std::wstring(L"\0a\0", 3), {}},  // empty first string ends the list
        {std::wstring(L"\0\0", 2), {}},
        {std::wstring(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitMultiString(c.units.data(), c.units.size()), c.expected) << "units: " << c.units.size();
    }
    EXPECT_EQ(SplitMultiString(nullptr, 0), Strings{});
}

TEST(SplitMultiString, ReadsOnlyTheGivenCount) {
    // Three units cover "a", its NUL and "b". Reading one further would meet the NUL after "b" and
    // return a second string.
    const wchar_t units[] = {L'a', L'\0', L'b', L'\0', L'\0'};
    EXPECT_EQ(SplitMultiString(units, 3), Strings{L"a"});
}

TEST(JoinMultiString, TerminatesEachStringAndTheList) {
    std::wstring buffer = L"old";
    ASSERT_TRUE(JoinMultiString({L"a", L"bc"}, buffer));
    EXPECT_EQ(buffer, std::wstring(L"a\0bc\0\0", 6));

    // The buffer still holds the previous block, so this also shows that a join replaces old
    // content.
    ASSERT_TRUE(JoinMultiString({}, buffer));
    EXPECT_EQ(buffer, std::wstring(L"\0\0", 2));
}

// "a" is already in the buffer when the empty string is met, so the join has to discard a partial
// block.
TEST(JoinMultiString, RejectsAnEmptyString) {
    std::wstring buffer = L"old";
    EXPECT_FALSE(JoinMultiString({L"a", L"", L"b"}, buffer));
    EXPECT_TRUE(buffer.empty());
}

TEST(JoinMultiString, SplitGivesTheListBack) {
    const Strings strings = {L"first", L"\u00e9\u20ac", L"x"};
    std::wstring buffer;
    ASSERT_TRUE(JoinMultiString(strings, buffer));
    EXPECT_EQ(SplitMultiString(buffer.data(), buffer.size()), strings);
}

}  // namespace
