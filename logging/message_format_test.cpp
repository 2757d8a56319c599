// The message formatter alone: inputs that once broke its size bound, its
// conversion text or its reading, kept as cases.

#include "logging/message_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <optional>
#include <string>

namespace {

using NvZelLogging::LineBuffer;
using NvZelLogging::MessageFormat;

// The rendered message, or nothing when the format is refused (the logger
// then writes its failure record).
template <typename Char>
std::optional<std::string> Render(const Char* format, ...) {
    va_list args;
    va_start(args, format);
    const MessageFormat<Char> message(format, args);
    va_end(args);
    if (!message.ok()) return std::nullopt;
    LineBuffer line;
    if (!line.Reserve(message.ByteBound())) return std::nullopt;
    if (message.RenderTo(line) != MessageFormat<Char>::Result::Ok) return std::nullopt;
    return std::string(line.view());
}

TEST(MessageFormatTest, PrecisionsOfNumbersBeyondAMessageAreRefused) {
    // Two precisions whose sum with the numbers' slack wraps a 32-bit bound
    // to less than the text in front of them: the text overran the buffer.
    const std::string text(3000, 't');
    const int wrapping = static_cast<int>(0x100000000ull - 700 - INT_MAX - 2000);
    EXPECT_EQ(Render("%s%.*d%.*d", text.c_str(), INT_MAX, 1, wrapping, 2), std::nullopt);
    EXPECT_EQ(Render(L"%hs%.*d%.*d", text.c_str(), INT_MAX, 1, wrapping, 2), std::nullopt);
    // Eight digits or more were cut off the conversion text, which then
    // rendered nothing.
    EXPECT_EQ(Render("[%.*d]", 12345678, 5), std::nullopt);
    EXPECT_EQ(Render(L"[%.*f]", 100000, 1.0), std::nullopt);
    // Every flag with ten-digit values wrote past the conversion text.
    EXPECT_EQ(Render("[%-+ #0*.*I64x]", INT_MAX, INT_MAX, int64_t{1}), std::nullopt);
    EXPECT_EQ(Render("[%-+ #0*.*p]", -INT_MAX, INT_MAX, nullptr), std::nullopt);
}

TEST(MessageFormatTest, StarWidthsAndPrecisionsWithinAMessageRender) {
    EXPECT_EQ(Render("[%.*d|%*.*x|%-*d]", 5, 42, 6, 3, 255, 4, 7), "[00042|   0ff|7   ]");
    EXPECT_EQ(Render(L"[%+ #*.*I64X]", 8, 4, int64_t{0xAB}), "[  0X00AB]");
    // The largest width and precision a number may have: the whole message.
    EXPECT_EQ(Render("%-+ #0*.*d", 65535, 65534, 1)->size(), 65535u);
    // A string's precision only limits the reading, so any value is taken.
    EXPECT_EQ(Render(L"[%.*s|%.*hs]", INT_MAX, L"ab", INT_MAX, "cd"), "[ab|cd]");
}

}  // namespace
