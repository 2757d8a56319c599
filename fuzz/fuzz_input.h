#pragma once
// Reading a fuzz input as a sequence of choices. Past its end every read
// gives zeros, so every input is a complete case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Unit() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t Word() { return Unit() | static_cast<uint32_t>(Unit()) << 16; }
    // A count of at most `limit`.
    size_t Count(size_t limit) { return limit ? Byte() % (limit + 1) : 0; }
    // Up to `limit` bytes, ended early by a zero byte (not included).
    std::string Text(size_t limit) {
        std::string text;
        while (text.size() < limit && !empty()) {
            const char c = static_cast<char>(Byte());
            if (!c) break;
            text += c;
        }
        return text;
    }
    // Up to `limit` UTF-16 units (two bytes each), ended early by a zero unit.
    std::wstring WideText(size_t limit) {
        std::wstring text;
        while (text.size() < limit && !empty()) {
            const uint16_t unit = Unit();
            if (!unit) break;
            text += static_cast<wchar_t>(unit);
        }
        return text;
    }
    // The rest of the input.
    std::string_view Rest() {
        const std::string_view rest(reinterpret_cast<const char*>(data_) + at_, at_ < size_ ? size_ - at_ : 0);
        at_ = size_;
        return rest;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A property that does not hold: reported with its text, then the process
// aborts, so that libFuzzer keeps the input and the replay fails.
[[noreturn]] void Fail(const char* what, std::string_view detail = {});
#define FUZZ_CHECK(condition, detail)                       \
    do {                                                    \
        if (!(condition)) ::fuzz::Fail(#condition, detail); \
    } while (0)

// Well-formed UTF-8 by the Unicode standard's table 3-7.
bool IsWellFormedUtf8(std::string_view text);
// Well-formed UTF-16: every high surrogate followed by a low one, no lone low one.
bool IsWellFormedUtf16(std::wstring_view text);

}  // namespace fuzz
