#pragma once
// The printf-style messages of the log calls, rendered once, straight into
// the record line as UTF-8.
//
// Conversion letters (the program's convention): in a wide format "%s" takes
// a wide string and "%hs" a narrow one; in a narrow format "%s" takes a
// narrow string; "%ls" and "%ws" always take a wide string. "%S" takes the
// other width than the format's, and "%c", "%hc", "%lc", "%C" follow the same
// rule for one character. Narrow texts are UTF-8: a narrow argument of a wide
// format reaches the line with the bytes it had (invalid sequences become
// U+FFFD, as the platform's conversion makes them); a narrow format's own
// text and narrow arguments are copied as they are.
//
// Width counts the format's units (UTF-16 units for a wide format, bytes for
// a narrow one). A precision on a string limits how much of the argument is
// read, in the argument's own units, and never cuts a character in two.
// Numbers and pointers are rendered by the run-time library's formatter, one
// conversion at a time. "%n", positional arguments and unknown conversions
// make the format one that cannot be rendered.
//
// Cost: the format is read once to fetch the arguments and bound the size,
// the buffer is allocated once, and a narrow argument that is well-formed
// UTF-8 is copied after one pass that finds its length and validates it
// (byte by byte: nothing past the terminating zero or the precision is read). The platform's conversion
// (MultiByteToWideChar, WideCharToMultiByte) handles the runs of non-ASCII
// wide text and the ill-formed parts of narrow text; converting a 64 KB body
// there and back would cost about twice the file write under Wine.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace NvZelLogging {

// The longest message a record carries: UTF-16 units for a wide format,
// bytes for a narrow one.
inline constexpr size_t kMaxMessageUnits = 65535;

// One record line under construction: allocated once, at its final size
// bound, before anything is written into it. Lines up to the inline size
// need no allocation.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Makes room for `capacity` bytes; only valid while the buffer is empty.
    bool Reserve(size_t capacity);
    char* End() { return data_ + size_; }
    size_t Room() const { return capacity_ - size_; }
    void Grow(size_t bytes) { size_ += bytes; }
    void CutTo(size_t size) { size_ = size; }
    void Append(std::string_view text);
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    static constexpr size_t kInline = 1024;
    char inline_[kInline];
    std::unique_ptr<char[]> heap_;
    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
};

// One piece of a message: text of the format, a text or character argument,
// or a number for the run-time formatter.
struct FormatPiece {
    enum Kind : uint8_t { NarrowText, WideText, NarrowChar, WideChar, Int32, Int64, Real, Pointer };
    Kind kind = NarrowText;
    bool leftAlign = false;
    bool zeroPad = false;
    char conversion[28] = {};  // numbers: what the run-time formatter is given, e.g. "%-08.3I64x"
    size_t width = 0;
    size_t length = 0;           // texts: units of the argument taken; numbers: the precision
    size_t wellFormed = 0;       // narrow texts: bytes of the leading well-formed UTF-8
    size_t wellFormedUnits = 0;  // and the UTF-16 units they make
    union {
        const char* narrow;
        const wchar_t* wide;
        char narrowChar;
        wchar_t wideChar;
        int32_t int32;
        int64_t int64;
        double real;
        const void* pointer;
    };
    FormatPiece() : int64(0) {}
};

// A message ready to be rendered: the arguments fetched and the size bounded.
// `ok()` is false when the format cannot be rendered or the message is
// certainly longer than kMaxMessageUnits (a width, or a number's precision,
// above it among them).
template <typename Char>
class MessageFormat {
public:
    MessageFormat(const Char* format, va_list args);
    MessageFormat(const MessageFormat&) = delete;
    MessageFormat& operator=(const MessageFormat&) = delete;

    bool ok() const { return ok_; }
    // Bytes the rendered message takes at most.
    size_t ByteBound() const { return byteBound_; }
    enum class Result {
        Ok,
        Failed,         // longer than kMaxMessageUnits, or the run-time formatter refused a conversion
        Unconvertible,  // a text the platform could not convert to UTF-8
    };
    // Appends the message; on any result but Ok the line is cut back to what
    // it held before.
    Result RenderTo(LineBuffer& line) const;

private:
    static constexpr size_t kInlinePieces = 16;
    void Add(const FormatPiece& piece);
    void AddText(const Char* text, size_t length);

    bool ok_ = true;
    size_t byteBound_ = 0;
    size_t unitsAtLeast_ = 0;
    size_t count_ = 0;
    FormatPiece inlinePieces_[kInlinePieces];
    std::unique_ptr<FormatPiece[]> heapPieces_;
    size_t heapCapacity_ = 0;
    FormatPiece* pieces_ = inlinePieces_;
};

extern template class MessageFormat<char>;
extern template class MessageFormat<wchar_t>;

}  // namespace NvZelLogging
