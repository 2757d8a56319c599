// The log formatter: formats of the conversions the product's log calls use
// (texts and characters of both widths, numbers, "*" widths and precisions),
// with their arguments, rendered in both format widths. Properties:
// - nothing is read past an argument (each lies in an allocation of its own
//   size; a precision-limited one has no terminator);
// - a wide format's output is well-formed UTF-8, and a narrow format's is
//   whenever its own text and narrow arguments are;
// - the output equals the platform's conversion of each piece (the run-time
//   formatter's for numbers, given the conversion as written), padded to its
//   width in the format's units (for ill-formed narrow text in a wide format:
//   only well-formed);
// - a message longer than kMaxMessageUnits is refused or fails, a shorter
//   one renders.

#include "fuzz/fuzz_input.h"
#include "logging/message_format.h"

#include <windows.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using NvZelLogging::kMaxMessageUnits;
using NvZelLogging::LineBuffer;
using NvZelLogging::MessageFormat;

// What the product's formats use, and a few more of the run-time's.
struct Conversion {
    const char* text;  // length modifier and letter
    enum Kind {
        WideString,
        NarrowString,
        FormatString,
        OtherString,
        WideChar,
        NarrowChar,
        FormatChar,
        OtherChar,
        Int,
        Int64,
        Real,
        Pointer,
        Unknown
    } kind;
};
const Conversion kConversions[] = {
    {"s", Conversion::FormatString}, {"hs", Conversion::NarrowString}, {"ls", Conversion::WideString},
    {"ws", Conversion::WideString},  {"S", Conversion::OtherString},   {"c", Conversion::FormatChar},
    {"hc", Conversion::NarrowChar},  {"lc", Conversion::WideChar},     {"C", Conversion::OtherChar},
    {"d", Conversion::Int},          {"i", Conversion::Int},           {"u", Conversion::Int},
    {"x", Conversion::Int},          {"X", Conversion::Int},           {"o", Conversion::Int},
    {"ld", Conversion::Int},         {"hd", Conversion::Int},          {"I64d", Conversion::Int64},
    {"I64u", Conversion::Int64},     {"llx", Conversion::Int64},       {"p", Conversion::Pointer},
    {"f", Conversion::Real},         {"e", Conversion::Real},          {"g", Conversion::Real},
    {"jd", Conversion::Int64},       {"zu", Conversion::Int},          {"I32x", Conversion::Int},
    {"Id", Conversion::Int},         {"td", Conversion::Int},          {"y", Conversion::Unknown},
    {"n", Conversion::Unknown},
};
// Widths and precisions: small ones, and the edges of what a message holds.
const int kBigNumbers[] = {65534, 65535, 65536, 99999, 1000000, 12345678, INT_MAX - 1, INT_MAX, INT_MIN, -65535};

// The platform's conversions of one piece.
std::string Utf8Of(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                            nullptr);
    return text;
}
std::wstring Utf16Of(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The longest prefix of well-formed UTF-8 that does not end inside a
// character.
size_t WholeCharacters(const std::string& text, size_t length) {
    size_t end = length;
    while (end > 0 && !fuzz::IsWellFormedUtf8(std::string_view(text).substr(0, end))) --end;
    return end;
}

// One message under construction: the format, its argument block (as the
// i386 calling convention lays variadic arguments out: 4-byte slots), the
// arguments' own allocations, and what the message must render to.
template <typename Char>
struct Case {
    std::basic_string<Char> format;
    std::vector<uint32_t> block;
    std::vector<std::unique_ptr<char[]>> allocations;
    std::string expected;  // UTF-8
    uint64_t units = 0;    // of the whole message, in the format's units
    bool exact = true;     // expected is known exactly
    bool narrowWellFormed = true;
    bool mayBeRefused = false;   // a width or a number's precision beyond a message
    bool mustBeRefused = false;  // a width, or a precision giving as many digits, beyond a message
    uint64_t pessimisticBytes = 0;

    void Push(uint32_t word) { block.push_back(word); }
    void Push64(uint64_t value) {
        Push(static_cast<uint32_t>(value));
        Push(static_cast<uint32_t>(value >> 32));
    }
    template <typename Unit>
    const Unit* Own(const std::basic_string<Unit>& text, bool terminated) {
        const size_t bytes = (text.size() + (terminated ? 1 : 0)) * sizeof(Unit);
        allocations.emplace_back(new char[bytes ? bytes : 1]);
        std::memcpy(allocations.back().get(), text.c_str(), bytes);
        return reinterpret_cast<const Unit*>(allocations.back().get());
    }
    // Text of the format between conversions: one piece however many times
    // it is added to.
    std::basic_string<Char> literal;
    void AddLiteral(const std::basic_string<Char>& text) {
        format += text;
        literal += text;
    }
    void EndLiteral() {
        if constexpr (sizeof(Char) == 1) {
            expected += literal;
            narrowWellFormed = narrowWellFormed && fuzz::IsWellFormedUtf8(literal);
        } else {
            expected += Utf8Of(literal);
        }
        units += literal.size();
        pessimisticBytes += 3 * literal.size();
        literal.clear();
    }
};

template <typename Char>
void AddConversion(fuzz::FuzzInput& in, Case<Char>& c) {
    constexpr bool wideFormat = sizeof(Char) != 1;
    const Conversion& conversion = kConversions[in.Byte() % std::size(kConversions)];
    const uint8_t flagBits = in.Byte();
    std::string directive = "%";
    const bool leftFlag = flagBits & 1, zeroFlag = flagBits & 2;
    if (leftFlag) directive += '-';
    if (zeroFlag) directive += '0';
    if (flagBits & 4) directive += '+';
    if (flagBits & 8) directive += ' ';
    if (flagBits & 16) directive += '#';
    // Width and precision: none, digits or "*".
    const auto number = [&](bool allowNegative) {
        const uint8_t choice = in.Byte();
        if (choice < 200) return static_cast<int>(choice % 40);
        const int big = kBigNumbers[choice % std::size(kBigNumbers)];
        return !allowNegative && big < 0 ? (big == INT_MIN ? INT_MAX : -big) : big;
    };
    std::vector<int> starArguments;
    int width = 0;
    bool leftAlign = leftFlag;
    const uint8_t widthKind = in.Byte() % 3;
    if (widthKind == 1) {
        width = number(false);
        if (width < 0) width = 0;
        directive += std::to_string(width);
    } else if (widthKind == 2) {
        const int value = number(true);
        starArguments.push_back(value);
        directive += '*';
        if (value < 0) leftAlign = true;
        width = value == INT_MIN ? INT_MAX : value < 0 ? -value : value;
    }
    bool hasPrecision = false;
    int precision = 0;
    const uint8_t precisionKind = in.Byte() % 3;
    if (precisionKind == 1) {
        hasPrecision = true;
        precision = number(false);
        if (precision < 0) precision = 0;
        directive += "." + std::to_string(precision);
    } else if (precisionKind == 2) {
        const int value = number(true);
        starArguments.push_back(value);
        directive += ".*";
        hasPrecision = value >= 0;
        precision = hasPrecision ? value : 0;
    }
    directive += conversion.text;
    c.format += std::basic_string<Char>(directive.begin(), directive.end());
    for (int value : starArguments) c.Push(static_cast<uint32_t>(value));

    Conversion::Kind kind = conversion.kind;
    if (kind == Conversion::FormatString) kind = wideFormat ? Conversion::WideString : Conversion::NarrowString;
    if (kind == Conversion::OtherString) kind = wideFormat ? Conversion::NarrowString : Conversion::WideString;
    if (kind == Conversion::FormatChar) kind = wideFormat ? Conversion::WideChar : Conversion::NarrowChar;
    if (kind == Conversion::OtherChar) kind = wideFormat ? Conversion::NarrowChar : Conversion::WideChar;
    if (static_cast<unsigned>(width) > kMaxMessageUnits) c.mayBeRefused = c.mustBeRefused = true;

    if (kind == Conversion::Unknown) {  // "%n" among them: never rendered
        c.mayBeRefused = c.mustBeRefused = true;
        return;
    }
    std::wstring pieceWide;   // the piece in a wide format
    std::string pieceNarrow;  // in a narrow format
    switch (kind) {
        case Conversion::WideString:
        case Conversion::WideChar: {
            std::wstring text = kind == Conversion::WideChar ? std::wstring(1, static_cast<wchar_t>(in.Unit()))
                                                             : in.WideText(in.Count(48));
            if (kind == Conversion::WideChar) {
                c.Push(static_cast<uint32_t>(text[0]));  // a zero one too: it is written as it is
            } else {
                const bool cut = hasPrecision && static_cast<size_t>(precision) <= text.size();
                if (cut) {
                    // No terminator when the precision stops the reading.
                    std::wstring taken = text.substr(0, static_cast<size_t>(precision));
                    c.Push(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.Own(taken, false))));
                    if (!taken.empty() && (taken.back() & 0xFC00) == 0xD800) taken.pop_back();
                    text = taken;
                } else {
                    c.Push(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.Own(text, true))));
                }
            }
            pieceWide = text;
            pieceNarrow = Utf8Of(text);
            break;
        }
        case Conversion::NarrowString:
        case Conversion::NarrowChar: {
            std::string text = kind == Conversion::NarrowChar
                                   ? std::string(1, static_cast<char>(in.Byte()))
                                   : in.Text(in.Byte() & 0x80 ? in.Count(255) * 4 : in.Count(64));
            if (kind == Conversion::NarrowChar) {
                c.Push(static_cast<uint32_t>(static_cast<unsigned char>(text[0])));
                c.narrowWellFormed = c.narrowWellFormed && fuzz::IsWellFormedUtf8(text);
            } else {
                const bool wellFormed = fuzz::IsWellFormedUtf8(text);
                const bool cut = hasPrecision && static_cast<size_t>(precision) <= text.size();
                if (cut) {
                    std::string taken = text.substr(0, static_cast<size_t>(precision));
                    c.Push(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.Own(taken, false))));
                    if (wellFormed)
                        taken.resize(WholeCharacters(taken, taken.size()));
                    else
                        c.exact = false;  // where ill-formed text is cut is the formatter's to choose
                    text = taken;
                } else {
                    c.Push(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.Own(text, true))));
                }
                c.narrowWellFormed = c.narrowWellFormed && fuzz::IsWellFormedUtf8(text);
            }
            // Ill-formed text in a wide format: the formatter converts up to
            // each ASCII byte; Wine 8's conversion of the whole may take an
            // ASCII byte after a cut sequence into its U+FFFD.
            if (wideFormat && !fuzz::IsWellFormedUtf8(text)) c.exact = false;
            pieceWide = Utf16Of(text);
            pieceNarrow = text;
            break;
        }
        default: {
            if (static_cast<unsigned>(precision) > kMaxMessageUnits) {
                c.mayBeRefused = true;
                // At least that many digits, but "%g" drops trailing zeros.
                if (std::string_view(conversion.text) != "g") c.mustBeRefused = true;
            }
            // The run-time formatter renders the conversion as written.
            if (kind == Conversion::Int) {
                c.Push(in.Word());
            } else if (kind == Conversion::Pointer) {
                c.Push(in.Word());
            } else {
                uint64_t value = in.Word() | static_cast<uint64_t>(in.Word()) << 32;
                if (kind == Conversion::Real) {
                    // Doubles of every kind, but the run-time's NaN texts differ: finite ones only.
                    double real;
                    std::memcpy(&real, &value, sizeof real);
                    if (real != real || real - real != 0) value = 0;
                }
                c.Push64(value);
            }
            c.pessimisticBytes += static_cast<uint64_t>(static_cast<unsigned>(width)) +
                                  static_cast<unsigned>(precision) + 350;
            if (c.mayBeRefused) return;
            const size_t slots = starArguments.size() +
                                 (kind == Conversion::Int || kind == Conversion::Pointer ? 1 : 2);
            std::vector<uint32_t> arguments(c.block.end() - static_cast<ptrdiff_t>(slots), c.block.end());
            // A negative "*" precision means none; Wine's run-time formatter
            // overruns its own stack on INT_MIN there, so the reference is
            // given -1, which means the same.
            if (precisionKind == 2 && !hasPrecision) arguments[starArguments.size() - 1] = static_cast<uint32_t>(-1);
            va_list ap;
            const uint32_t* at = arguments.data();
            static_assert(sizeof(va_list) == sizeof(const void*), "an i386 va_list is a pointer to the slots");
            std::memcpy(&ap, &at, sizeof at);
            const size_t room = static_cast<size_t>(width) + static_cast<size_t>(precision) + 400;
            std::vector<char> rendered(room);
            // The run-time's own length letters: "j" is I64, and "z", "t" and a
            // bare "I" are 32 bits here, as are "I32" and none.
            std::string reference = directive;
            for (const auto& [from, to] : {std::pair<const char*, const char*>{"jd", "I64d"},
                                           {"zu", "u"},
                                           {"td", "d"},
                                           {"I32x", "x"},
                                           {"Id", "d"}}) {
                const size_t length = std::strlen(from);
                if (reference.size() >= length && reference.compare(reference.size() - length, length, from) == 0)
                    reference.replace(reference.size() - length, length, to);
            }
            const int written = _vsnprintf(rendered.data(), room, reference.c_str(), ap);
            if (written < 0) {
                c.exact = false;
                c.mayBeRefused = true;
                return;
            }
            const std::string text(rendered.data(), static_cast<size_t>(written));
            c.expected += text;
            c.units += text.size();
            return;
        }
    }
    // Texts and characters: padded to the width in the format's units.
    const size_t pieceUnits = wideFormat ? pieceWide.size() : pieceNarrow.size();
    std::string rendered = wideFormat ? Utf8Of(pieceWide) : pieceNarrow;
    if (static_cast<size_t>(width) > pieceUnits && !c.mayBeRefused) {
        const std::string padding(static_cast<size_t>(width) - pieceUnits, zeroFlag && !leftAlign ? '0' : ' ');
        rendered = leftAlign ? rendered + padding : padding + rendered;
    }
    c.expected += rendered;
    c.units += std::max(pieceUnits, static_cast<size_t>(static_cast<unsigned>(width)));
    c.pessimisticBytes += 3 * pieceNarrow.size() + static_cast<unsigned>(width);
}

template <typename Char>
void RunCase(fuzz::FuzzInput& in) {
    Case<Char> c;
    const size_t pieces = 1 + in.Count(40);
    for (size_t i = 0; i < pieces && !in.empty(); ++i) {
        const uint8_t selector = in.Byte() % 8;
        if (selector == 0) {
            std::basic_string<Char> text;
            if constexpr (sizeof(Char) == 1) {
                for (char ch : in.Text(in.Count(24)))
                    if (ch != '%') text += ch;
            } else {
                for (wchar_t ch : in.WideText(in.Count(24)))
                    if (ch != L'%') text += ch;
            }
            c.AddLiteral(text);
        } else if (selector == 1) {
            c.EndLiteral();
            c.format += static_cast<Char>('%');
            c.format += static_cast<Char>('%');
            c.expected += '%';
            c.units += 1;
        } else {
            c.EndLiteral();
            AddConversion(in, c);
        }
    }
    c.EndLiteral();
    c.Push(0);  // a spare slot: a formatter that reads one too many sees zero, and ASan does not hide it

    const Char* format = c.Own(c.format, true);
    va_list args;
    const uint32_t* at = c.block.data();
    std::memcpy(&args, &at, sizeof at);
    const MessageFormat<Char> message(format, args);
    const bool tooLong = c.units > kMaxMessageUnits;
    const bool refusable = tooLong || !c.exact || c.mayBeRefused || c.pessimisticBytes > (16u << 20);
    std::string detail;
    for (const Char unit : c.format) detail += static_cast<char>(unit < 0x80 ? unit : '?');
    detail += " (units " + std::to_string(c.units) + (c.mustBeRefused ? ", beyond a message)" : ")") + " with";
    for (const uint32_t slot : c.block) detail += " " + std::to_string(static_cast<int32_t>(slot));
    if (!message.ok()) {
        FUZZ_CHECK(refusable, detail);
        return;
    }
    // Rendered, it must fail and leave nothing.
    const bool mustFail = c.mustBeRefused || (tooLong && c.exact);
    LineBuffer line;
    FUZZ_CHECK(line.Reserve(message.ByteBound()), detail);
    const auto result = message.RenderTo(line);
    if (result != MessageFormat<Char>::Result::Ok) {
        FUZZ_CHECK(result == MessageFormat<Char>::Result::Failed && refusable, detail);
        FUZZ_CHECK(line.size() == 0, detail);
        return;
    }
    FUZZ_CHECK(!mustFail, detail);
    FUZZ_CHECK(line.size() <= message.ByteBound(), detail);
    const std::string output(line.view());
    if (sizeof(Char) != 1 || c.narrowWellFormed) FUZZ_CHECK(fuzz::IsWellFormedUtf8(output), output);
    if (c.exact && !c.mayBeRefused)
        FUZZ_CHECK(output == c.expected, detail + " gave " + output + " expected " + c.expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    if (in.Byte() & 1)
        RunCase<wchar_t>(in);
    else
        RunCase<char>(in);
    return 0;
}
