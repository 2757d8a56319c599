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
// Far above the bytes of any message that can be rendered (kMaxMessageUnits
// units of up to three bytes, plus the numbers' slack), and small enough to
// allocate: a format whose bound is larger is refused.
constexpr uint64_t kMaxBoundBytes = 16u << 20;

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

// The leading well-formed part of `length` bytes of UTF-8: its length and
// the UTF-16 units it makes. For well-formed text the platform's conversion
// to UTF-16 and back gives the same bytes, so it can be copied. ASCII is read
// a word at a time where aligned; nothing past `length` is read.
struct NarrowScan {
    size_t wellFormed;
    size_t units;
};

NarrowScan ScanNarrow(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, units = 0;
    for (;;) {
        if ((reinterpret_cast<uintptr_t>(s + i) & 3) == 0) {
            for (uint32_t word; length - i >= 4; i += 4, units += 4) {
                memcpy(&word, s + i, 4);
                if (word & 0x80808080u) break;
            }
        }
        if (i == length) return {i, units};
        if (s[i] < 0x80) {
            ++i;
            ++units;
            continue;
        }
        const size_t sequence = SequenceLength(s + i, length - i);
        if (!sequence) return {i, units};
        i += sequence;
        units += sequence == 4 ? 2 : 1;
    }
}

// A narrow argument without a precision, read once, byte by byte, so that
// nothing past its terminating zero is read: its length, and the length and
// units of its leading well-formed part.
struct TerminatedScan {
    size_t length;
    NarrowScan wellFormed;
};

TerminatedScan ScanTerminated(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, units = 0;
    for (;;) {
        const size_t asciiStart = i;
        while (s[i] - 1u < 0x7Fu) ++i;  // ASCII, the zero excepted
        units += i - asciiStart;
        if (s[i] == 0) return {i, {i, units}};
        // A trail byte is read only after the one before it proved to be
        // one, so this stops at the zero too.
        const size_t sequence = SequenceLength(s + i, SIZE_MAX);
        if (!sequence) break;
        i += sequence;
        units += sequence == 4 ? 2 : 1;
    }
    return {i + strlen(text + i), {i, units}};
}

// Units of a wide argument before its terminating zero, at most `limit`;
// nothing past either is read.
size_t WideLength(const wchar_t* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length]) ++length;
    return length;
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
        const NarrowScan run = ScanNarrow(text + i, length - i);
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

namespace {

// One conversion as the format asks for it, its "*" arguments fetched.
struct Directive {
    bool leftAlign = false;
    bool zeroPad = false;
    bool plus = false;
    bool blank = false;
    bool alternate = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    Length length = Length::None;
    char32_t letter = 0;  // 0: the format ended inside the conversion
};

template <typename Char>
void ReadFlags(const Char*& p, Directive& directive) {
    for (;; ++p) {
        switch (*p) {
            case '-': directive.leftAlign = true; break;
            case '0': directive.zeroPad = true; break;
            case '+': directive.plus = true; break;
            case ' ': directive.blank = true; break;
            case '#': directive.alternate = true; break;
            default: return;
        }
    }
}

// A "*" width that is negative aligns left, as the run-time formatter does.
template <typename Char>
void ReadWidth(const Char*& p, va_list& ap, Directive& directive) {
    if (*p != '*') {
        directive.width = ReadNumber(p);
        return;
    }
    ++p;
    const int width = va_arg(ap, int);
    if (width < 0) directive.leftAlign = true;
    directive.width = width == INT_MIN ? kNumberCap : static_cast<size_t>(width < 0 ? -width : width);
}

// A negative "*" precision counts as none, as the run-time formatter reads it.
template <typename Char>
void ReadPrecision(const Char*& p, va_list& ap, Directive& directive) {
    if (*p != '.') return;
    ++p;
    directive.hasPrecision = true;
    if (*p != '*') {
        directive.precision = ReadNumber(p);
        return;
    }
    ++p;
    const int value = va_arg(ap, int);
    directive.hasPrecision = value >= 0;
    directive.precision = directive.hasPrecision ? static_cast<size_t>(value) : 0;
}

template <typename Char>
Directive ReadConversion(const Char*& p, va_list& ap) {
    Directive directive;
    ReadFlags(p, directive);
    ReadWidth(p, ap, directive);
    ReadPrecision(p, ap, directive);
    directive.length = ReadLength(p);
    directive.letter = static_cast<char32_t>(*p);
    if (directive.letter) ++p;
    return directive;
}

// Which width a string or character argument has, by the program's
// convention: "%s" the format's own, "%S" the other one.
template <typename Char>
bool IsWideArgument(const Directive& directive) {
    constexpr bool wideFormat = sizeof(Char) == sizeof(wchar_t);
    const bool explicitNarrow = directive.length == Length::Short;
    const bool explicitWide = directive.length == Length::Long || directive.length == Length::Wide;
    const bool otherWidth = directive.letter == 'S' || directive.letter == 'C';
    return explicitWide || (!explicitNarrow && (otherWidth ? !wideFormat : wideFormat));
}

// What the run-time formatter is given for one number, e.g. "%-08.3I64x".
// Widths and precisions of numbers are at most kMaxMessageUnits, so the
// longest text ("%-+ #0" 65535 ".65535" "I64" letter) fits the field.
static_assert(kMaxMessageUnits <= 99999 && sizeof(FormatPiece::conversion) >= 6 + 5 + 6 + 3 + 1 + 1);

void BuildNumberConversion(const Directive& directive, const char* modifier, FormatPiece& piece) {
    char* s = piece.conversion;
    *s++ = '%';
    if (directive.leftAlign) *s++ = '-';
    if (directive.plus) *s++ = '+';
    if (directive.blank) *s++ = ' ';
    if (directive.alternate) *s++ = '#';
    if (directive.zeroPad) *s++ = '0';
    char* const end = piece.conversion + sizeof(piece.conversion);
    if (directive.width) s += snprintf(s, static_cast<size_t>(end - s), "%u", static_cast<unsigned>(directive.width));
    if (directive.hasPrecision)
        s += snprintf(s, static_cast<size_t>(end - s), ".%u", static_cast<unsigned>(directive.precision));
    while (*modifier) *s++ = *modifier++;
    *s++ = static_cast<char>(directive.letter);
    *s = '\0';
    piece.length = directive.precision;  // for the bound only: numbers pad themselves
}

bool FetchInteger(const Directive& directive, va_list& ap, FormatPiece& piece) {
    const bool isSigned = directive.letter == 'd' || directive.letter == 'i';
    switch (directive.length) {
        case Length::LongLong:
        case Length::Int64:
            piece.kind = FormatPiece::Int64;
            piece.int64 = va_arg(ap, int64_t);
            BuildNumberConversion(directive, "I64", piece);
            return true;
        case Length::None:
        case Length::Long:
        case Length::Int32:
        case Length::Char:
        case Length::Short: {
            int32_t value = va_arg(ap, int32_t);
            if (directive.length == Length::Char)
                value = isSigned ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
            if (directive.length == Length::Short)
                value = isSigned ? static_cast<short>(value) : static_cast<unsigned short>(value);
            piece.kind = FormatPiece::Int32;
            piece.int32 = value;
            BuildNumberConversion(directive, "", piece);
            return true;
        }
        default: return false;
    }
}

bool FetchReal(const Directive& directive, va_list& ap, FormatPiece& piece) {
    piece.kind = FormatPiece::Real;
    if (directive.length == Length::LongDouble)
        piece.real = static_cast<double>(va_arg(ap, long double));
    else if (directive.length == Length::None || directive.length == Length::Long)
        piece.real = va_arg(ap, double);
    else
        return false;
    BuildNumberConversion(directive, "", piece);
    return true;
}

template <typename Char>
void FetchCharacter(const Directive& directive, va_list& ap, FormatPiece& piece) {
    const int value = va_arg(ap, int);
    if (IsWideArgument<Char>(directive)) {
        piece.kind = FormatPiece::WideChar;
        piece.wideChar = static_cast<wchar_t>(value);
    } else {
        piece.kind = FormatPiece::NarrowChar;
        piece.narrowChar = static_cast<char>(value);
    }
    piece.length = 1;
}

// A precision limits the reading: the argument needs no terminating zero
// then, and no unit past the precision is read.
template <typename Char>
void FetchString(const Directive& directive, va_list& ap, FormatPiece& piece) {
    const size_t limit = directive.hasPrecision ? directive.precision : SIZE_MAX;
    if (IsWideArgument<Char>(directive)) {
        const wchar_t* value = va_arg(ap, const wchar_t*);
        if (!value) value = L"(null)";
        piece.kind = FormatPiece::WideText;
        piece.wide = value;
        piece.length = WideLength(value, limit);
        // A precision that ends between the halves of a pair keeps neither.
        if (piece.length == limit && piece.length > 0 && IsHighSurrogate(value[piece.length - 1])) --piece.length;
        return;
    }
    const char* value = va_arg(ap, const char*);
    if (!value) value = "(null)";
    piece.kind = FormatPiece::NarrowText;
    piece.narrow = value;
    NarrowScan scan;
    if (directive.hasPrecision) {
        piece.length = strnlen(value, limit);
        if (piece.length == limit) piece.length = CutAtCharacter(value, piece.length);
        scan = ScanNarrow(value, piece.length);
    } else {
        const TerminatedScan whole = ScanTerminated(value);
        piece.length = whole.length;
        scan = whole.wellFormed;
    }
    piece.wellFormed = scan.wellFormed;
    piece.wellFormedUnits = scan.units;
}

// False for what a log call never renders: "%n" (it would write through its
// argument), unknown conversions and length modifiers, and a number whose
// width or precision alone makes it longer than a message may be.
template <typename Char>
bool FetchArgument(const Directive& directive, va_list& ap, FormatPiece& piece) {
    piece.leftAlign = directive.leftAlign;
    piece.zeroPad = directive.zeroPad;
    piece.width = directive.width;
    if (directive.width > kMaxMessageUnits) return false;
    const bool numberFits = directive.precision <= kMaxMessageUnits;
    switch (directive.letter) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': return numberFits && FetchInteger(directive, ap, piece);
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': return numberFits && FetchReal(directive, ap, piece);
        case 'p':
            if (!numberFits) return false;
            piece.kind = FormatPiece::Pointer;
            piece.pointer = va_arg(ap, const void*);
            BuildNumberConversion(directive, "", piece);
            return true;
        case 'c':
        case 'C': FetchCharacter<Char>(directive, ap, piece); return true;
        case 's':
        case 'S': FetchString<Char>(directive, ap, piece); return true;
        default: return false;
    }
}

}  // namespace

template <typename Char>
void MessageFormat<Char>::Add(const FormatPiece& piece) {
    constexpr bool wideFormat = sizeof(Char) == sizeof(wchar_t);
    const bool narrowSource = piece.kind == FormatPiece::NarrowText || piece.kind == FormatPiece::NarrowChar;
    const bool wideSource = piece.kind == FormatPiece::WideText || piece.kind == FormatPiece::WideChar;
    // Counted in 64 bits: a size_t of 32 bits would wrap on a few pieces
    // near the caps.
    uint64_t bound = byteBound_;
    if (narrowSource || wideSource) {
        // Invalid UTF-8 bytes and non-ASCII UTF-16 units take up to 3 bytes
        // each; a UTF-16 unit needs at least one byte, a UTF-8 byte gives at
        // most one unit and a unit needs at most three bytes.
        // Well-formed UTF-8 is copied as it is.
        const size_t copied = narrowSource ? piece.wellFormed : 0;
        const uint64_t converted = wideSource || wideFormat ? piece.length - copied : 0;
        bound += uint64_t{piece.length} + 2 * converted + piece.width;
        const size_t units = narrowSource && wideFormat ? piece.wellFormedUnits + (piece.length - piece.wellFormed) / 3
                                                        : piece.length;
        unitsAtLeast_ += std::max(units, piece.width);
    } else {
        bound += uint64_t{piece.width} + piece.length + kNumberSlack;
        unitsAtLeast_ += piece.width;
    }
    if (unitsAtLeast_ > kMaxMessageUnits || bound > kMaxBoundBytes) {
        ok_ = false;
        return;
    }
    byteBound_ = static_cast<size_t>(bound);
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
void MessageFormat<Char>::AddText(const Char* text, size_t length) {
    FormatPiece piece;
    if constexpr (sizeof(Char) == sizeof(wchar_t)) {
        piece.kind = FormatPiece::WideText;
        piece.wide = text;
    } else {
        piece.kind = FormatPiece::NarrowText;
        piece.narrow = text;
    }
    piece.length = length;
    Add(piece);
}

// The format is read once: its text between conversions, then each
// conversion with its arguments, until the end or the first piece that
// cannot be rendered.
template <typename Char>
MessageFormat<Char>::MessageFormat(const Char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    const Char* p = format;
    while (ok_ && *p) {
        const Char* text = p;
        while (*p && *p != '%') ++p;
        if (p != text) AddText(text, static_cast<size_t>(p - text));
        if (!*p || !ok_) break;
        if (*++p == '%') {
            AddText(p++, 1);
            continue;
        }
        const Directive directive = ReadConversion(p, ap);
        FormatPiece piece;
        if (!directive.letter || !FetchArgument<Char>(directive, ap, piece)) {
            ok_ = false;
            break;
        }
        Add(piece);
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
