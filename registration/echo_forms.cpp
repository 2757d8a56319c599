/*
 * Works out the texts that a string may stand for once percent, HTML and JSON escapes are undone,
 * possibly several layers deep, and keeps for each resulting byte the range of the original it
 * came from. EchoReadings starts from the plain text and, for each style of decoding that can make
 * a difference, repeats DecodeEchoPass on its own last result until a pass changes nothing or the
 * pass limit is reached. Within a pass, DecodeAt picks a decoder by the character at hand.
 * PassStyle notes which style bits were asked about, which lets EchoReadings skip styles that
 * would read the text alike.
 */
#include "registration/echo_forms.h"

#include <algorithm>
#include <iterator>

namespace Nv::Registration {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of count hex digits at text[at], or -1.
long HexNumber(std::string_view text, size_t at, size_t count) {
    // A form cut off by the end of the text is no form, so "%4" at the end yields -1 and stays as
    // it is.
    if (at + count > text.size()) return -1;
    long value = 0;
    for (size_t i = 0; i < count; ++i) {
        const int digit = HexValue(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Expects a scalar value, which the callers check first. U+00E9 becomes C3 A9, and U+1F600 becomes
// F0 9F 98 80.
void AppendUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The style of a pass and the bits it turned out to depend on.
struct PassStyle {
    unsigned bits;
    unsigned consulted = 0;
    // Notes the bit even when it is off, since the answer steers the pass either way. Callers test
    // the text first and ask last where they can: a bit asked about needlessly makes EchoReadings
    // run more styles.
    bool Has(EchoStyleBits bit) {
        consulted |= bit;
        return (bits & bit) != 0;
    }
};

// The same reference can stand for a Latin-1 byte or for a character: "&eacute;" gives the single
// byte E9 with kSmallReferencesAsBytes, else C3 A9. Below 0x80 both agree, so the bit is not
// consulted.
void AppendReference(uint32_t c, PassStyle& style, std::string& out) {
    if (c >= 0x80 && c < 0x100 && style.Has(kSmallReferencesAsBytes)) {
        out.push_back(static_cast<char>(c));
    } else {
        AppendUtf8(c, out);
    }
}

bool IsScalarValue(long c) { return c >= 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Names are stored without the '&' and the ';', which HtmlReferenceAt handles.
struct NamedReference {
    const char* name;
    uint32_t character;
};

// What HTML escapers write for ASCII (html.escape, htmlspecialchars and the
// HTML5 names of punctuation), and the upper-case legacy forms.
constexpr NamedReference kAsciiNames[] = {
    {"amp", '&'},    {"AMP", '&'},      {"lt", '<'},       {"LT", '<'},     {"gt", '>'},
    {"GT", '>'},     {"quot", '"'},     {"QUOT", '"'},     {"apos", '\''},  {"plus", '+'},
    {"sol", '/'},    {"bsol", '\\'},    {"percnt", '%'},   {"num", '#'},    {"excl", '!'},
    {"dollar", '$'}, {"lpar", '('},     {"rpar", ')'},     {"ast", '*'},    {"midast", '*'},
    {"comma", ','},  {"period", '.'},   {"colon", ':'},    {"semi", ';'},   {"equals", '='},
    {"quest", '?'},  {"commat", '@'},   {"lsqb", '['},     {"lbrack", '['}, {"rsqb", ']'},
    {"rbrack", ']'}, {"lowbar", '_'},   {"UnderBar", '_'}, {"grave", '`'},  {"lcub", '{'},
    {"lbrace", '{'}, {"rcub", '}'},     {"rbrace", '}'},   {"verbar", '|'}, {"vert", '|'},
    {"Hat", '^'},    {"NewLine", '\n'}, {"Tab", '\t'},     {"nbsp", 0xA0},  {"NonBreakingSpace", 0xA0},
};

// U+00A0..U+00FF in order, as htmlentities writes a Latin-1 or UTF-8 text.
constexpr const char* kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
// A name's position is its code point less 0xA0, so a dropped entry would shift all that follow.
// This catches a wrong count, not a wrong order.
static_assert(std::size(kLatin1Names) == 0x60);

// Length of name at text[at] when it is there, else 0.
size_t NameAt(std::string_view text, size_t at, std::string_view name) {
    // substr cuts off at the end of the text, so a truncated name compares unequal. It throws if
    // at is past the end; the caller's at is one after an '&', so at most the text's size.
    return text.substr(at, name.size()) == name ? name.size() : 0;
}

// The longest named reference at text[at] (after the '&'), or 0.
size_t NamedAt(std::string_view text, size_t at, uint32_t& character) {
    // "nbsp" is in both tables; the strict comparison keeps the first hit, and both give 0xA0.
    size_t best = 0;
    for (const NamedReference& named : kAsciiNames) {
        const size_t length = NameAt(text, at, named.name);
        if (length > best) best = length, character = named.character;
    }
    for (size_t i = 0; i < std::size(kLatin1Names); ++i) {
        const size_t length = NameAt(text, at, kLatin1Names[i]);
        // "eacute" is at index 73, and 0xA0 + 73 is 0xE9.
        if (length > best) best = length, character = static_cast<uint32_t>(0xA0 + i);
    }
    return best;
}

// "&#233;", "&#xE9;", "&eacute;" (the ';' optional) at text[at].
size_t HtmlReferenceAt(std::string_view text, size_t at, PassStyle& style, std::string& out) {
    size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const size_t digitsStart = i;
        // Every digit, as browsers read them (leading zeros too); a value past
        // the last code point stays just past it rather than overflowing.
        uint32_t value = 0;
        while (i < text.size()) {
            const int digit = hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0) break;
            value = std::min<uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
            ++i;
        }
        // Refuses "&#;" and "&#x;", surrogates, and the 0x110000 at which too large a value was
        // held. Nothing has been appended to out yet, as a return of 0 requires.
        if (i == digitsStart || !IsScalarValue(value)) return 0;
        if (i < text.size() && text[i] == ';') {
            ++i;
        } else if (style.Has(kSemicolonRequired)) {
            return 0;
        }
        AppendReference(value, style, out);
        return i - at;
    }
    uint32_t character = 0;
    const size_t length = NamedAt(text, i, character);
    if (length == 0) return 0;
    i += length;
    if (i < text.size() && text[i] == ';') {
        ++i;
    } else if (style.Has(kSemicolonRequired)) {
        return 0;
    }
    AppendReference(character, style, out);
    return i - at;
}

// "\/", "\n", "\u00e9", "\ud83d\ude00" at text[at].
size_t JsonEscapeAt(std::string_view text, size_t at, PassStyle& style, std::string& out) {
    if (at + 1 >= text.size()) return 0;
    const char escaped = text[at + 1];
    if (escaped != 'u' && std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos &&
        style.Has(kOnlyUnicodeEscapes))
        return 0;
    switch (escaped) {
        case '"': out.push_back('"'); return 2;
        case '\\':
            // With this bit a pair of backslashes is not one escape: the first is copied and the
            // second may start its own. "\\n" then gives a backslash and a line feed, instead of a
            // backslash and the letter n.
            if (style.Has(kLoneBackslashes)) return 0;
            out.push_back('\\');
            return 2;
        case '/': out.push_back('/'); return 2;
        case 'b': out.push_back('\b'); return 2;
        case 'f': out.push_back('\f'); return 2;
        case 'n': out.push_back('\n'); return 2;
        case 'r': out.push_back('\r'); return 2;
        case 't': out.push_back('\t'); return 2;
        case 'u': break;
        default: return 0;
    }
    const long unit = HexNumber(text, at + 2, 4);
    if (unit < 0) return 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low =
            at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u' ? HexNumber(text, at + 8, 4) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return 0;  // a lone surrogate names no character
        AppendUtf8(static_cast<uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), out);
        return 12;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
    AppendReference(static_cast<uint32_t>(unit), style, out);
    return 6;
}

// The bytes that the form starting at text[at] stands for, and its length;
// 0 when no form starts there.
size_t DecodeAt(std::string_view text, size_t at, PassStyle& style, std::string& out) {
    switch (text[at]) {
        case '%': {
            const long value = HexNumber(text, at + 1, 2);
            // The digits are checked before the style, so a '%' that starts no valid form leaves
            // the bit unconsulted.
            if (value < 0 || style.Has(kPercentAsItIs)) return 0;
            out.push_back(static_cast<char>(value));
            return 3;
        }
        // '+' for a space belongs to the same form encoding as "%20", so one bit switches both.
        case '+':
            if (style.Has(kPercentAsItIs)) return 0;
            out.push_back(' ');
            return 1;
        case '&': return style.Has(kReferencesAsTheyStand) ? 0 : HtmlReferenceAt(text, at, style, out);
        case '\\': return style.Has(kReferencesAsTheyStand) ? 0 : JsonEscapeAt(text, at, style, out);
        default: return 0;
    }
}

}  // namespace

// The ranges are half-open offsets into the original: byte i comes from i up to i + 1. Later
// passes carry these offsets along.
EchoReading PlainReading(std::string_view text) {
    EchoReading reading;
    reading.text.assign(text);
    reading.from.resize(text.size());
    reading.to.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        reading.from[i] = static_cast<uint32_t>(i);
        reading.to[i] = static_cast<uint32_t>(i + 1);
    }
    return reading;
}

// changed is set afresh for this pass, while consulted is only added to, so a caller can gather
// the bits over several passes.
EchoReading DecodeEchoPass(const EchoReading& reading, unsigned styleBits, bool& changed, unsigned& consulted) {
    PassStyle style{styleBits};
    EchoReading next;
    const std::string_view text = reading.text;
    next.text.reserve(text.size());
    next.from.reserve(text.size());
    next.to.reserve(text.size());
    changed = false;
    std::string decoded;
    for (size_t at = 0; at < text.size();) {
        decoded.clear();
        size_t length = DecodeAt(text, at, style, decoded);
        // The decoders append nothing when they return 0, so decoded holds just this one
        // character, and a length of 1 keeps the loop moving.
        if (length == 0) {
            decoded.push_back(text[at]);
            length = 1;
        } else {
            changed = true;
        }
        // Every byte a form stands for is behind the whole form.
        for (char byte : decoded) {
            next.text.push_back(byte);
            // Ranges are looked up in the previous reading, so they still refer to the original
            // after several passes. "%2541" first becomes "%41", whose '%' covers 0 to 3; the next
            // pass gives "A" covering 0 to 5.
            next.from.push_back(reading.from[at]);
            next.to.push_back(reading.to[at + length - 1]);
        }
        at += length;
    }
    consulted |= style.consulted;
    return next;
}

// These are the characters DecodeAt switches on. One added there must be added here too, or
// EchoReadings would return before trying it.
bool MayReadOtherwise(std::string_view text) { return text.find_first_of("%+&\\") != std::string_view::npos; }

// The plain text is the first entry in the result. Readings are not compared with each other, so
// two styles may contribute the same text.
std::vector<EchoReading> EchoReadings(std::string_view text) {
    std::vector<EchoReading> readings;
    readings.push_back(PlainReading(text));
    if (!MayReadOtherwise(text)) return readings;
    // Styles read so far, with the bits their passes depended on: a style
    // that differs from one of them only in bits it never consulted reads
    // the text the same way.
    std::vector<std::pair<unsigned, unsigned>> read;
    for (unsigned style = 0; style <= kAllEchoStyleBits; ++style) {
        bool same = false;
        // For "a+b", style 0 consults only kPercentAsItIs, so other styles with that bit clear are
        // skipped. One with it set is run, but changes nothing and adds no reading.
        for (const auto& [other, consulted] : read) same = same || ((style ^ other) & consulted) == 0;
        if (same) continue;
        unsigned consulted = 0;
        // Each style starts again from the plain reading. An index is kept rather than a
        // reference, because push_back may move the elements.
        size_t last = 0;
        for (size_t pass = 0; pass < kMaxEchoPasses; ++pass) {
            bool changed = false;
            EchoReading next = DecodeEchoPass(readings[last], style, changed, consulted);
            // The unchanged result is dropped, but the bits this pass consulted still count, as
            // another style might have changed the text here.
            if (!changed) break;
            readings.push_back(std::move(next));
            last = readings.size() - 1;
        }
        read.emplace_back(style, consulted);
    }
    return readings;
}

}  // namespace Nv::Registration
