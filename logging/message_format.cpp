#include "logging/message_format.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace NvZelLogging {
namespace {

// Room a number may take beyond its width and precision: "%f" of the largest
// double has 309 digits, a sign and a point.
constexpr size_t kNumberSlack = 350;
// Widths and precisions are read with saturation here, far above any
// message that can be written.
constexpr size_t kNumberCap = 1'000'000;
constexpr size_t kWideRunOnStack = 512;

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at `s` (one of the byte sequences of the Unicode standard's table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0. A trail byte
// is read only after the one before it proved to be a trail byte, so the
// reading stops at a terminating zero; nothing past `available` is read.
size_t SequenceLength(const unsigned char* s, size_t available) {
    const unsigned char lead = s[0];
    size_t trail;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trail byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (available <= trail || s[1] < low || s[1] > high) return 0;
    for (size_t k = 2; k <= trail; ++k)
        if ((s[k] & 0xC0) != 0x80) return 0;
    return trail + 1;
}

// A narrow argument read once: its length up to the terminating zero or
// `limit` bytes (only when `wholeLength`; else where the well-formed part
// ends), and the length and UTF-16 units of its leading well-formed part. For
// well-formed text the platform's conversion to UTF-16 and back gives the
// same bytes, so it can be copied. Words are read only where aligned, so no
// read crosses into a page past the terminating zero; with a limit, nothing
// past it is read.
struct NarrowScan {
    size_t length;
    size_t wellFormed;
    size_t units;
};

bool HasZeroByte(uint32_t word) { return ((word - 0x01010101u) & ~word & 0x80808080u) != 0; }

NarrowScan ScanNarrow(const char* text, size_t limit, bool wholeLength) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, units = 0;
    for (;;) {
        if ((reinterpret_cast<uintptr_t>(s + i) & 3) == 0) {
            for (uint32_t word; limit - i >= 4; i += 4, units += 4) {
                memcpy(&word, s + i, 4);
                if ((word & 0x80808080u) || HasZeroByte(word)) break;
            }
        }
        if (i == limit || s[i] == 0) return {i, i, units};
        if (s[i] < 0x80) {
            ++i;
            ++units;
            continue;
        }
        const size_t sequence = SequenceLength(s + i, limit - i);
        if (!sequence) break;
        i += sequence;
        units += sequence == 4 ? 2 : 1;
    }
    const size_t wellFormed = i;
    if (!wholeLength) return {i, i, units};
    while (i < limit && s[i] && (reinterpret_cast<uintptr_t>(s + i) & 3) != 0) ++i;
    if (i < limit && s[i]) {
        for (uint32_t word; limit - i >= 4; i += 4) {
            memcpy(&word, s + i, 4);
            if (HasZeroByte(word)) break;
        }
        while (i < limit && s[i]) ++i;
    }
    return {i, wellFormed, units};
}

// The longest prefix of the first `length` bytes that does not end inside a
// UTF-8 sequence, for a precision that stopped the reading there.
size_t CutAtCharacter(const char* text, size_t length) {
    size_t i = length, continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) return length;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    if (lead < 0xC0) return length;  // ASCII, or no lead byte: nothing to keep whole
    const size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    return continuation >= needed ? length : i - 1;
}

// Wide text as UTF-8: ASCII is narrowed in place, each run of other units
// goes through one WideCharToMultiByte call. False when the platform fails.
bool AppendWide(LineBuffer& line, const wchar_t* text, size_t length) {
    size_t i = 0;
    while (i < length) {
        char* out = line.End();
        size_t j = i;
        while (j < length && text[j] < 0x80) *out++ = static_cast<char>(text[j++]);
        line.Grow(j - i);
        i = j;
        if (i == length) break;
        while (j < length && text[j] >= 0x80) ++j;
        const int written = ::WideCharToMultiByte(CP_UTF8, 0, text + i, static_cast<int>(j - i), line.End(),
                                                  static_cast<int>(line.Room()), nullptr, nullptr);
        if (written <= 0) return false;
        line.Grow(static_cast<size_t>(written));
        i = j;
    }
    return true;
}

// A narrow (UTF-8) argument of a wide format: well-formed text is copied;
// from a sequence that is not well-formed up to the next ASCII byte (where
// every decoder is back in step) the platform's conversion decides, so what
// reaches the line is what the wide message converted to UTF-8 would hold.
// Adds the UTF-16 units the text counts to `units`.
bool AppendUtf8CountingUnits(LineBuffer& line, const char* text, size_t length, size_t& units) {
    size_t i = 0;
    while (i < length) {
        const NarrowScan run = ScanNarrow(text + i, length - i, false);
        memcpy(line.End(), text + i, run.wellFormed);
        line.Grow(run.wellFormed);
        units += run.units;
        i += run.wellFormed;
        if (i == length) break;
        size_t j = i;
        while (j < length && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
        // A byte gives at most one UTF-16 unit.
        const size_t runBytes = j - i;
        wchar_t onStack[kWideRunOnStack];
        std::unique_ptr<wchar_t[]> onHeap;
        wchar_t* wide = onStack;
        if (runBytes > kWideRunOnStack) {
            onHeap.reset(new (std::nothrow) wchar_t[runBytes]);
            if (!onHeap) return false;
            wide = onHeap.get();
        }
        const int wideUnits = ::MultiByteToWideChar(CP_UTF8, 0, text + i, static_cast<int>(runBytes), wide,
                                                    static_cast<int>(runBytes));
        if (wideUnits <= 0 || !AppendWide(line, wide, static_cast<size_t>(wideUnits))) return false;
        units += static_cast<size_t>(wideUnits);
        i = j;
    }
    return true;
}

void Pad(LineBuffer& line, size_t pieceStart, size_t padding, bool leftAlign, bool zeroPad) {
    char* start = line.End() - (line.size() - pieceStart);
    const size_t rendered = line.size() - pieceStart;
    if (leftAlign) {
        memset(line.End(), ' ', padding);
    } else {
        memmove(start + padding, start, rendered);
        memset(start, zeroPad ? '0' : ' ', padding);
    }
    line.Grow(padding);
}

template <typename Char>
size_t ReadNumber(const Char*& p) {
    size_t value = 0;
    while (*p >= '0' && *p <= '9') value = std::min(value * 10 + static_cast<size_t>(*p++ - '0'), kNumberCap);
    return value;
}

enum class Length { None, Char, Short, Long, LongLong, LongDouble, Wide, Int32, Int64, Pointer };

template <typename Char>
Length ReadLength(const Char*& p) {
    switch (*p) {
        case 'h':
            if (*++p == 'h') return ++p, Length::Char;
            return Length::Short;
        case 'l':
            if (*++p == 'l') return ++p, Length::LongLong;
            return Length::Long;
        case 'L': return ++p, Length::LongDouble;
        case 'w': return ++p, Length::Wide;
        case 'j':
        case 'q': return ++p, Length::Int64;
        case 'z':
        case 't': return ++p, sizeof(size_t) == 8 ? Length::Int64 : Length::Int32;
        case 'I':
            if (p[1] == '6' && p[2] == '4') return p += 3, Length::Int64;
            if (p[1] == '3' && p[2] == '2') return p += 3, Length::Int32;
            return ++p, sizeof(void*) == 8 ? Length::Int64 : Length::Int32;
        default: return Length::None;
    }
}

}  // namespace

bool LineBuffer::Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    heap_.reset(new (std::nothrow) char[capacity]);
    if (!heap_) return false;
    data_ = heap_.get();
    capacity_ = capacity;
    return true;
}

void LineBuffer::Append(std::string_view text) {
    memcpy(End(), text.data(), text.size());
    size_ += text.size();
}

template <typename Char>
void MessageFormat<Char>::Add(const FormatPiece& piece) {
    constexpr bool wideFormat = sizeof(Char) == sizeof(wchar_t);
    const bool narrowSource = piece.kind == FormatPiece::NarrowText || piece.kind == FormatPiece::NarrowChar;
    const bool wideSource = piece.kind == FormatPiece::WideText || piece.kind == FormatPiece::WideChar;
    if (narrowSource || wideSource) {
        // Invalid UTF-8 bytes and non-ASCII UTF-16 units take up to 3 bytes
        // each; a UTF-16 unit needs at least one byte, a UTF-8 byte gives at
        // most one unit and a unit needs at most three bytes.
        // Well-formed UTF-8 is copied as it is.
        const size_t copied = narrowSource ? piece.wellFormed : 0;
        const size_t converted = wideSource || wideFormat ? piece.length - copied : 0;
        byteBound_ += piece.length + 2 * converted + piece.width;
        const size_t units = narrowSource && wideFormat ? piece.wellFormedUnits + (piece.length - piece.wellFormed) / 3
                                                        : piece.length;
        unitsAtLeast_ += std::max(units, piece.width);
    } else {
        byteBound_ += piece.width + piece.length + kNumberSlack;
        unitsAtLeast_ += piece.width;
    }
    if (unitsAtLeast_ > kMaxMessageUnits) {
        ok_ = false;
        return;
    }
    if (count_ == (heapPieces_ ? heapCapacity_ : kInlinePieces)) {
        const size_t capacity = count_ * 2;
        std::unique_ptr<FormatPiece[]> grown(new (std::nothrow) FormatPiece[capacity]);
        if (!grown) {
            ok_ = false;
            return;
        }
        std::copy(pieces_, pieces_ + count_, grown.get());
        heapPieces_ = std::move(grown);
        heapCapacity_ = capacity;
        pieces_ = heapPieces_.get();
    }
    pieces_[count_++] = piece;
}

template <typename Char>
MessageFormat<Char>::MessageFormat(const Char* format, va_list args) {
    constexpr bool wideFormat = sizeof(Char) == sizeof(wchar_t);
    va_list ap;
    va_copy(ap, args);
    const auto addText = [&](const Char* text, size_t length) {
        FormatPiece piece;
        if constexpr (wideFormat) {
            piece.kind = FormatPiece::WideText;
            piece.wide = text;
        } else {
            piece.kind = FormatPiece::NarrowText;
            piece.narrow = text;
        }
        piece.length = length;
        Add(piece);
    };
    const Char* p = format;
    while (ok_ && *p) {
        const Char* text = p;
        while (*p && *p != '%') ++p;
        if (p != text) addText(text, static_cast<size_t>(p - text));
        if (!*p || !ok_) break;
        if (*++p == '%') {
            addText(p++, 1);
            continue;
        }
        FormatPiece piece;
        bool plus = false, blank = false, alternate = false;
        for (;; ++p) {
            if (*p == '-')
                piece.leftAlign = true;
            else if (*p == '0')
                piece.zeroPad = true;
            else if (*p == '+')
                plus = true;
            else if (*p == ' ')
                blank = true;
            else if (*p == '#')
                alternate = true;
            else
                break;
        }
        if (*p == '*') {
            ++p;
            const int width = va_arg(ap, int);
            if (width < 0) piece.leftAlign = true;
            piece.width = width == INT_MIN ? kNumberCap : static_cast<size_t>(width < 0 ? -width : width);
        } else {
            piece.width = ReadNumber(p);
        }
        bool hasPrecision = false;
        size_t precision = 0;
        if (*p == '.') {
            ++p;
            hasPrecision = true;
            if (*p == '*') {
                ++p;
                const int value = va_arg(ap, int);
                hasPrecision = value >= 0;
                precision = hasPrecision ? static_cast<size_t>(value) : 0;
            } else {
                precision = ReadNumber(p);
            }
        }
        const Length length = ReadLength(p);
        const Char conversion = *p;
        if (!conversion) {
            ok_ = false;
            break;
        }
        ++p;
        // Which width a string or character argument has, by the program's
        // convention: "%s" the format's own, "%S" the other one.
        const bool explicitNarrow = length == Length::Short;
        const bool explicitWide = length == Length::Long || length == Length::Wide;
        const bool otherWidth = conversion == 'S' || conversion == 'C';
        const bool wideArgument = explicitWide || (!explicitNarrow && (otherWidth ? !wideFormat : wideFormat));
        const auto numberSpec = [&](const char* modifier, char letter) {
            char* s = piece.conversion;
            *s++ = '%';
            if (piece.leftAlign) *s++ = '-';
            if (plus) *s++ = '+';
            if (blank) *s++ = ' ';
            if (alternate) *s++ = '#';
            if (piece.zeroPad) *s++ = '0';
            if (piece.width) s += snprintf(s, 8, "%u", static_cast<unsigned>(piece.width));
            if (hasPrecision) s += snprintf(s, 9, ".%u", static_cast<unsigned>(precision));
            while (*modifier) *s++ = *modifier++;
            *s++ = letter;
            *s = '\0';
            piece.length = precision;  // for the bound only: numbers pad themselves
        };
        switch (conversion) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                const bool isSigned = conversion == 'd' || conversion == 'i';
                if (length == Length::LongLong || length == Length::Int64) {
                    piece.kind = FormatPiece::Int64;
                    piece.int64 = va_arg(ap, int64_t);
                    numberSpec("I64", static_cast<char>(conversion));
                } else if (length == Length::None || length == Length::Long || length == Length::Int32 ||
                           length == Length::Char || length == Length::Short) {
                    int32_t value = va_arg(ap, int32_t);
                    if (length == Length::Char)
                        value = isSigned ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
                    if (length == Length::Short)
                        value = isSigned ? static_cast<short>(value) : static_cast<unsigned short>(value);
                    piece.kind = FormatPiece::Int32;
                    piece.int32 = value;
                    numberSpec("", static_cast<char>(conversion));
                } else {
                    ok_ = false;
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                piece.kind = FormatPiece::Real;
                if (length == Length::LongDouble)
                    piece.real = static_cast<double>(va_arg(ap, long double));
                else if (length == Length::None || length == Length::Long)
                    piece.real = va_arg(ap, double);
                else
                    ok_ = false;
                numberSpec("", static_cast<char>(conversion));
                break;
            case 'p':
                piece.kind = FormatPiece::Pointer;
                piece.pointer = va_arg(ap, const void*);
                numberSpec("", 'p');
                break;
            case 'c':
            case 'C': {
                const int value = va_arg(ap, int);
                if (wideArgument) {
                    piece.kind = FormatPiece::WideChar;
                    piece.wideChar = static_cast<wchar_t>(value);
                } else {
                    piece.kind = FormatPiece::NarrowChar;
                    piece.narrowChar = static_cast<char>(value);
                }
                piece.length = 1;
                break;
            }
            case 's':
            case 'S':
                if (wideArgument) {
                    const wchar_t* value = va_arg(ap, const wchar_t*);
                    if (!value) value = L"(null)";
                    piece.kind = FormatPiece::WideText;
                    piece.wide = value;
                    piece.length = hasPrecision ? wcsnlen(value, precision) : wcslen(value);
                    // A precision that ends between the halves of a pair keeps neither.
                    if (hasPrecision && piece.length == precision && piece.length > 0 &&
                        IsHighSurrogate(value[piece.length - 1]))
                        --piece.length;
                } else {
                    const char* value = va_arg(ap, const char*);
                    if (!value) value = "(null)";
                    piece.kind = FormatPiece::NarrowText;
                    piece.narrow = value;
                    const NarrowScan scan = ScanNarrow(value, hasPrecision ? precision : SIZE_MAX, true);
                    piece.length = scan.length;
                    if (hasPrecision && piece.length == precision) piece.length = CutAtCharacter(value, piece.length);
                    piece.wellFormed = std::min(scan.wellFormed, piece.length);
                    piece.wellFormedUnits = scan.units;
                    if (piece.wellFormed < scan.wellFormed)
                        piece.wellFormedUnits = ScanNarrow(value, piece.wellFormed, false).units;
                }
                break;
            default:  // "%n" among them: a log call never writes through its arguments
                ok_ = false;
        }
        if (piece.width > kMaxMessageUnits) ok_ = false;
        if (ok_) Add(piece);
    }
    va_end(ap);
}

template <typename Char>
typename MessageFormat<Char>::Result MessageFormat<Char>::RenderTo(LineBuffer& line) const {
    constexpr bool wideFormat = sizeof(Char) == sizeof(wchar_t);
    const size_t start = line.size();
    const auto fail = [&](Result result) {
        line.CutTo(start);
        return result;
    };
    size_t units = 0;
    for (size_t i = 0; i < count_; ++i) {
        const FormatPiece& piece = pieces_[i];
        const size_t pieceStart = line.size();
        size_t pieceUnits = 0;
        int written = 0;
        switch (piece.kind) {
            case FormatPiece::NarrowText:
            case FormatPiece::NarrowChar: {
                const char* text = piece.kind == FormatPiece::NarrowText ? piece.narrow : &piece.narrowChar;
                if (wideFormat) {
                    line.Append({text, piece.wellFormed});
                    pieceUnits = piece.wellFormedUnits;
                    if (!AppendUtf8CountingUnits(line, text + piece.wellFormed, piece.length - piece.wellFormed,
                                                 pieceUnits))
                        return fail(Result::Unconvertible);
                } else {
                    line.Append({text, piece.length});
                    pieceUnits = piece.length;
                }
                break;
            }
            case FormatPiece::WideText:
            case FormatPiece::WideChar:
                if (!AppendWide(line, piece.kind == FormatPiece::WideText ? piece.wide : &piece.wideChar, piece.length))
                    return fail(Result::Unconvertible);
                pieceUnits = wideFormat ? piece.length : line.size() - pieceStart;
                break;
            case FormatPiece::Int32: written = _snprintf(line.End(), line.Room(), piece.conversion, piece.int32); break;
            case FormatPiece::Int64: written = _snprintf(line.End(), line.Room(), piece.conversion, piece.int64); break;
            case FormatPiece::Real: written = _snprintf(line.End(), line.Room(), piece.conversion, piece.real); break;
            case FormatPiece::Pointer:
                written = _snprintf(line.End(), line.Room(), piece.conversion, piece.pointer);
                break;
        }
        if (piece.kind >= FormatPiece::Int32) {
            if (written < 0) return fail(Result::Failed);
            line.Grow(static_cast<size_t>(written));
            pieceUnits = static_cast<size_t>(written);
        } else if (piece.width > pieceUnits) {
            Pad(line, pieceStart, piece.width - pieceUnits, piece.leftAlign, piece.zeroPad);
            pieceUnits = piece.width;
        }
        units += pieceUnits;
        if (units > kMaxMessageUnits) return fail(Result::Failed);
    }
    return Result::Ok;
}

template class MessageFormat<char>;
template class MessageFormat<wchar_t>;

}  // namespace NvZelLogging
