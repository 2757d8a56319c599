// The shim's calls, for the native fuzz build (see windows.h beside it).

#include "sysinfoapi.h"
#include "windows.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The code point of the well-formed UTF-8 sequence at text[i], its length in
// `length`; U+FFFD with the length of the maximal ill-formed part otherwise.
char32_t DecodeUtf8(const unsigned char* s, size_t available, size_t& length) {
    const unsigned char lead = s[0];
    size_t trail = 0;
    // This range binds the first trailing byte only. Four leads narrow it below, and later
    // trailing bytes take the full 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        value = lead & 0x0F;
        // After 0xE0, a second byte under 0xA0 would spell a value below 0x800, which has a
        // shorter form; after 0xED, one above 0x9F would spell a surrogate half.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        value = lead & 0x07;
        // After 0xF0, a second byte under 0x90 would give an overlong form of a value below
        // 0x10000; after 0xF4, one above 0x8F would pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        length = 1;
        return 0xFFFD;
    }
    // Counts only the bytes accepted so far, so a failure leaves the offending byte to the next
    // call: F0 90 41 gives U+FFFD with length 2, then 'A'. It is at least 1, which keeps the
    // caller's loop moving.
    length = 1;
    for (size_t k = 1; k <= trail; ++k) {
        if (k >= available) return 0xFFFD;
        const unsigned char c = s[k];
        if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return 0xFFFD;
        // Six bits per trailing byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (c & 0x3F);
        ++length;
    }
    return value;
}

void EncodeUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The documented answer: the count needed when the room is 0, else the count
// written, or 0 when it does not fit.
template <typename Unit>
int Deliver(const std::basic_string<Unit>& result, Unit* out, int room) {
    // The buffer is not touched here, so a caller that only measures may pass null. The count
    // holds no terminating zero, and none is written below.
    if (room == 0) return static_cast<int>(result.size());
    if (result.size() > static_cast<size_t>(room)) return 0;
    std::memcpy(out, result.data(), result.size() * sizeof(Unit));
    return static_cast<int>(result.size());
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int bytes, wchar_t* wide, int units) {
    // Lengths must be explicit: the -1 that Windows takes for zero-terminated text yields 0 here,
    // as empty input does.
    if (codePage != CP_UTF8 || flags != 0 || bytes <= 0 || units < 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::wstring result;
    for (size_t i = 0, length; i < static_cast<size_t>(bytes); i += length) {
        const char32_t c = DecodeUtf8(s + i, static_cast<size_t>(bytes) - i, length);
        if (c >= 0x10000) {
            // Above U+FFFF a pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            result += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            result += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            result += static_cast<wchar_t>(c);
        }
    }
    return Deliver(result, wide, units);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wide, int units, char* text, int bytes,
                        const char* defaultChar, BOOL* usedDefault) {
    // Windows too refuses a default character or a used-default flag with CP_UTF8.
    if (codePage != CP_UTF8 || flags != 0 || defaultChar || usedDefault || units <= 0 || bytes < 0) return 0;
    std::string result;
    for (int i = 0; i < units; ++i) {
        const char32_t unit = static_cast<char32_t>(wide[i]) & 0xFFFF;
        // A high half joins only a low half that follows within units; 0xD83D 0xDE00 becomes
        // 0x10000 + 0xF400 + 0x200 = U+1F600. The low half is then skipped, or it would be encoded
        // again as a lone one.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && (wide[i + 1] & 0xFC00) == 0xDC00) {
            EncodeUtf8(0x10000 + ((unit - 0xD800) << 10) + ((wide[i + 1] & 0xFFFF) - 0xDC00), result);
            ++i;
        } else {
            EncodeUtf8(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit, result);  // a lone half
        }
    }
    return Deliver(result, text, bytes);
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    std::string spec;
    for (const char* p = format; *p; ++p) {
        // Rewrites the Microsoft length for the host's run-time, so "%I64u" becomes "%llu". The
        // loop's own step passes the third character.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            spec += "ll";
            p += 2;
        } else {
            spec += *p;
        }
    }
    va_list again;
    // The measuring call uses up args, so the formatting call needs a copy taken before it.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, spec.c_str(), args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), spec.c_str(), again);
    va_end(again);
    // The run-time's contract: the text and its zero when they fit, the text
    // alone when only it fits, else as much as fits and -1.
    if (static_cast<size_t>(length) < count) {
        std::memcpy(buffer, text.data(), static_cast<size_t>(length) + 1);
        return length;
    }
    // Reached when length is at least count, so no zero is written: "abc" with count 3 fills the
    // buffer and returns 3, with count 2 it leaves "ab" and returns -1.
    std::memcpy(buffer, text.data(), count);
    return static_cast<size_t>(length) == count ? length : -1;
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return length;
}

// Milliseconds of a monotonic clock, wrapping at 2^32 as the documented count does.
DWORD WINAPI GetTickCount() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, and the cast keeps the low 32 bits: 5 s
    // and 250000000 ns give 5250.
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}
