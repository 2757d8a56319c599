#pragma once
// The forms in which a peer may hand back a text it received, read back to
// the text itself: %XX in either case of hex digits, '+' for a blank (a query
// value read as a form), JSON string escapes (\/, \", \uXXXX with surrogate
// pairs), and HTML character references (named, decimal, hexadecimal; the
// semicolon optional, as browsers read them). A peer may nest them (double
// %-encoding, JSON inside an HTML page), so a text is read pass after pass.
//
// Each reading keeps, for every byte, the span of the original text it came
// from, so that a match found in a reading can be masked in the original.
// Decoding is deliberately generous: reading too much only masks more.
//
// Pure functions over bytes: no platform calls, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Nv::Registration {

// Enough for the nestings seen in practice (double %-encoding of a JSON
// escape inside an HTML page is three) with room to spare; each pass is linear.
inline constexpr size_t kMaxEchoPasses = 6;

// One reading of a text: its bytes, and for each byte i the original bytes
// [from[i], to[i]) behind it.
struct EchoReading {
    std::string text;
    std::vector<uint32_t> from;
    std::vector<uint32_t> to;
};

// Where peers differ in what they write, each way is read. A style is a set
// of these bits; 0 reads as a browser or a JSON parser does.
enum EchoStyleBits : unsigned {
    // A character reference below U+0100 (\u00E9, &#233;, &eacute;) as one
    // byte, as a peer that took the received bytes for Latin-1 writes each
    // byte of a UTF-8 text; otherwise as the character (its UTF-8).
    kSmallReferencesAsBytes = 1,
    // "\\" as a backslash that stands for itself, followed by a second one
    // that may start an escape, as a peer that escapes only some characters
    // leaves the rest; otherwise as one escaped backslash (JSON).
    kLoneBackslashes = 2,
    // An HTML reference only with its ';', for a ';' that is itself escaped;
    // otherwise the ';' is optional, as browsers read them.
    kSemicolonRequired = 4,
    // %XX and '+' as they stand, for a reader that decodes only the other
    // forms (a browser showing an HTML page): a pass that decodes them all at
    // once may take a byte into a %XX that such a reader sees as itself.
    kPercentAsItIs = 8,
    // The JSON escapes and HTML references as they stand, for a reader that
    // decodes only %XX and '+' (a query or form value).
    kReferencesAsTheyStand = 16,
    // The JSON escapes other than \uXXXX as they stand, for a reader that
    // decodes \uXXXX alone and keeps or drops the backslash of every other
    // escape (as Java reads a properties file): in \\\by\u0074es it sees
    // "bytes" where a JSON reader sees a backspace and "ytes".
    kOnlyUnicodeEscapes = 32,
    kAllEchoStyleBits = 63,
};

// The text as it stands (each byte its own span).
EchoReading PlainReading(std::string_view text);

// One pass of every decoding at once, left to right. changed is false when
// the pass decoded nothing (the result then equals the input); consulted
// gains the style bits that made a difference somewhere in the text.
EchoReading DecodeEchoPass(const EchoReading& reading, unsigned style, bool& changed, unsigned& consulted);

// The plain reading, then, for each style that reads the text differently
// from those already read, the passes that still change something (at most
// kMaxEchoPasses each). A text without '%', '+', '&' or '\\' has the plain
// reading only.
std::vector<EchoReading> EchoReadings(std::string_view text);

// True when a text has a byte that some reading decodes.
bool MayReadOtherwise(std::string_view text);

}  // namespace Nv::Registration
