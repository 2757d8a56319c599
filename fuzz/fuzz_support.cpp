/*
 * Holds what the fuzz harnesses share: the failure report that ends the process, and the checks
 * that tell well-formed UTF-8 and UTF-16 from ill-formed. The UTF-8 check walks the text one
 * sequence at a time against a table of allowed byte ranges, while the UTF-16 check only has to
 * pair surrogates. Both accept empty text and zero units.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
        for (unsigned char c : detail) {
            // The backslash is escaped too, so a printed \x41 cannot be mistaken for four literal
            // characters of the input.
            if (c >= 0x20 && c < 0x7F && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02X", c);
        }
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    std::abort();
}

namespace {

// The Unicode standard's table 3-7, row by row: for each range of code points,
// the bytes allowed at each position of its sequences.
struct ByteRange {
    unsigned char low, high;
};
// Only the first `length` ranges count; the rest are zero-filled and not consulted.
struct WellFormedRow {
    size_t length;
    ByteRange bytes[4];
};
constexpr WellFormedRow kTable3_7[] = {
    {1, {{0x00, 0x7F}}},                                            // U+0000..U+007F
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}}},                              // U+0080..U+07FF
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}},                // U+0800..U+0FFF
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}},                // U+1000..U+CFFF
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}},                // U+D000..U+D7FF
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}},                // U+E000..U+FFFF
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},  // U+10000..U+3FFFF
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},  // U+40000..U+FFFFF
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},  // U+100000..U+10FFFF
};

bool Within(unsigned char c, ByteRange range) { return c >= range.low && c <= range.high; }

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const WellFormedRow* row = nullptr;
        // The lead ranges do not overlap, so at most one row matches and their order is free.
        // Bytes 80..C1 and F5..FF match none.
        for (const WellFormedRow& candidate : kTable3_7)
            if (Within(s[i], candidate.bytes[0])) row = &candidate;
        // This must precede the trail-byte loop: it keeps s[i + k] inside the text when a sequence
        // is cut off at the end.
        if (!row || text.size() - i < row->length) return false;
        for (size_t k = 1; k < row->length; ++k)
            if (!Within(s[i + k], row->bytes[k])) return false;
        i += row->length;
    }
    return true;
}

bool IsWellFormedUtf16(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned unit = static_cast<unsigned>(text[i]) & 0xFFFF;
        // A low surrogate seen here is a lone one, because the second half of a pair is skipped
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The mask keeps the top six of 16 bits: 0xDE00 becomes 0xDC00 and passes, 0xE000
            // stays as it is and fails.
            if (i + 1 == text.size() || (static_cast<unsigned>(text[i + 1]) & 0xFC00) != 0xDC00) return false;
            ++i;
        }
    }
    return true;
}

}  // namespace fuzz
