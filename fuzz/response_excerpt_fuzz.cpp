// The response excerpt: bodies that echo the secrets in the forms a peer
// writes them in (as they are, %XX in whole or in part, in either case,
// twice, '+' for a blank, JSON \u00XX, HTML &#NN;), beside any bytes, around
// the cut. Properties:
// - in the excerpt, read as it is and through each of those decodings (this
//   harness's own; references alone, and together with %XX), no secret
//   appears whole, nor a run of kSecretRunLength of its bytes, whether the
//   cut falls inside it or not;
// - no raw control character (C0, DEL, C1), U+2028, U+2029 or bidirectional
//   control;
// - at most kExcerptLimit bytes, then the note of the body's length when the
//   body was cut (a mark at the end may stand for a secret that reached past
//   the limit, and for the rest of the body with it);
// - a well-formed body gives a well-formed excerpt (no character split).

#include "fuzz/fuzz_input.h"
#include "registration/response_excerpt.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Nv::Registration::kExcerptLimit;
using Nv::Registration::kSecretRunLength;

const char kHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

std::string PercentEncode(const std::string& text, uint32_t which, bool lower) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (which & (1u << (i % 32))) {
            out += '%';
            out += (lower ? kLowerHex : kHex)[c >> 4];
            out += (lower ? kLowerHex : kHex)[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(const std::string& text, bool plus) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += plus && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

void AppendUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The unit of a JSON \uXXXX at text[at], or -1.
long JsonUnitAt(const std::string& text, size_t at) {
    if (at + 6 > text.size() || text.compare(at, 2, "\\u") != 0) return -1;
    long unit = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
        if (HexValue(text[k]) < 0) return -1;
        unit = unit * 16 + HexValue(text[k]);
    }
    return unit;
}

// As a JSON reader and a browser read them, in UTF-8: \uXXXX (a surrogate
// pair as one character, a lone surrogate as U+FFFD) and &#N; or &#xH; with
// its ';' (every digit; zero, a surrogate or beyond U+10FFFF as U+FFFD).
std::string ReferenceDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (const long unit = JsonUnitAt(text, i); unit >= 0) {
            const long low = unit >= 0xD800 && unit <= 0xDBFF ? JsonUnitAt(text, i + 6) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
                i += 11;
            } else {
                AppendUtf8(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit, out);
                i += 5;
            }
            continue;
        }
        if (text.compare(i, 2, "&#") == 0) {
            const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
            size_t j = i + (hex ? 3 : 2);
            const size_t digits = j;
            uint32_t value = 0;
            for (; j < text.size() && (hex ? HexValue(text[j]) >= 0 : text[j] >= '0' && text[j] <= '9'); ++j)
                value = std::min<uint32_t>(value * (hex ? 16 : 10) + (hex ? HexValue(text[j]) : text[j] - '0'),
                                           0x110000);
            if (j > digits && j < text.size() && text[j] == ';') {
                const bool character = value && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
                AppendUtf8(character ? value : 0xFFFD, out);
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool HasRunOf(const std::string& reading, const std::string& secret) {
    if (secret.size() <= kSecretRunLength) return reading.find(secret) != std::string::npos;
    for (size_t at = 0; at + kSecretRunLength <= secret.size(); ++at)
        if (reading.find(secret.substr(at, kSecretRunLength)) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    std::vector<std::string> secrets;
    const size_t secretCount = 1 + in.Count(2);
    for (size_t i = 0; i < secretCount; ++i) {
        // Tokens as services hand them out: printable, no backslash (which
        // would read as the excerpt's own escapes), four bytes or more.
        std::string secret;
        for (const char c : in.Text(in.Count(24))) secret += c > 0x20 && c < 0x7F && c != '\\' ? c : '-';
        while (secret.size() < 4) secret += "-t0k";
        secrets.push_back(secret);
    }
    std::string body;
    const size_t pieces = in.Count(24);
    for (size_t i = 0; i < pieces && !in.empty(); ++i) {
        const uint8_t selector = in.Byte();
        const std::string& secret = secrets[selector % secrets.size()];
        switch ((selector >> 2) % 9) {
            case 0: body += in.Text(in.Count(32)); break;
            case 1: body += secret; break;
            case 2: body += PercentEncode(secret, ~0u, selector & 0x80); break;
            case 3: body += PercentEncode(secret, in.Word(), selector & 0x80); break;
            case 4: body += PercentEncode(PercentEncode(secret, in.Word(), false), in.Word(), selector & 0x80); break;
            case 5: {
                std::string form;
                for (const char c : secret)
                    form += c == ' ' ? std::string("+") : PercentEncode(std::string(1, c), in.Byte() & 1, false);
                body += form;
                break;
            }
            case 6:
                for (const char c : secret) {
                    if (static_cast<unsigned char>(c) < 0x80 && (in.Byte() & 1)) {
                        body += "\\u00";
                        body += kHex[static_cast<unsigned char>(c) >> 4];
                        body += kHex[c & 15];
                    } else {
                        body += c;
                    }
                }
                break;
            case 7:
                for (const char c : secret) {
                    if (static_cast<unsigned char>(c) < 0x80 && (in.Byte() & 1))
                        body += "&#" + std::to_string(static_cast<int>(c)) + ";";
                    else
                        body += c;
                }
                break;
            default: body += std::string(in.Count(255) * 4 + 1, 'x'); break;  // towards the cut
        }
    }

    const std::string excerpt = Nv::Registration::ResponseExcerpt(body, secrets);
    const std::string note = " [... " + std::to_string(body.size()) + " bytes in all]";
    const bool cut = excerpt.size() >= note.size() &&
                     excerpt.compare(excerpt.size() - note.size(), note.size(), note) == 0;
    const std::string kept = cut ? excerpt.substr(0, excerpt.size() - note.size()) : excerpt;
    const std::string detail = "body (" + std::to_string(body.size()) + ") " + body.substr(0, 200) + " excerpt (" +
                               std::to_string(excerpt.size()) + ") ..." +
                               excerpt.substr(excerpt.size() - std::min<size_t>(excerpt.size(), 80));
    // The marks themselves read as a zero byte, which no secret holds: a
    // secret may be a part of "[redacted]".
    std::string unmarked = kept;
    for (size_t at; (at = unmarked.find(Nv::Registration::kRedactedMark)) != std::string::npos;)
        unmarked.replace(at, sizeof(Nv::Registration::kRedactedMark) - 1, std::string(1, '\0'));
    // So do the excerpt's own escapes (\r \n \t \xHH, \u0080..\u009F, \u20HH).
    for (size_t at = 0; (at = unmarked.find('\\', at)) != std::string::npos; ++at) {
        const std::string_view rest = std::string_view(unmarked).substr(at + 1);
        size_t length = 0;
        if (!rest.empty() && (rest[0] == 'r' || rest[0] == 'n' || rest[0] == 't')) length = 2;
        if (rest.size() >= 3 && rest[0] == 'x' && HexValue(rest[1]) >= 0 && HexValue(rest[2]) >= 0) length = 4;
        if (rest.size() >= 5 && rest[0] == 'u' && HexValue(rest[3]) >= 0 && HexValue(rest[4]) >= 0 &&
            (rest.substr(1, 2) == "20" || (rest.substr(1, 2) == "00" && (rest[3] == '8' || rest[3] == '9'))))
            length = 6;
        if (length) unmarked.replace(at, length, std::string(1, '\0'));
    }
    FUZZ_CHECK(kept.size() <= kExcerptLimit, detail);
    // Uncut, a longer body ended in a secret that reached past the limit: its mark stands for the rest.
    const std::string mark = Nv::Registration::kRedactedMark;
    FUZZ_CHECK(cut || body.size() <= kExcerptLimit ||
                   (kept.size() >= mark.size() && kept.compare(kept.size() - mark.size(), mark.size(), mark) == 0),
               detail);

    for (const std::string& reading :
         {unmarked, PercentDecode(unmarked, false), PercentDecode(PercentDecode(unmarked, false), false),
          PercentDecode(unmarked, true), ReferenceDecode(unmarked), PercentDecode(ReferenceDecode(unmarked), false),
          ReferenceDecode(PercentDecode(unmarked, false))})
        for (const std::string& secret : secrets) FUZZ_CHECK(!HasRunOf(reading, secret), detail + " secret " + secret);

    const auto* s = reinterpret_cast<const unsigned char*>(kept.data());
    for (size_t i = 0; i < kept.size(); ++i) {
        FUZZ_CHECK(s[i] >= 0x20 && s[i] != 0x7F, detail);
        if (s[i] == 0xC2 && i + 1 < kept.size()) FUZZ_CHECK(s[i + 1] < 0x80 || s[i + 1] > 0x9F, detail);
        if (s[i] == 0xE2 && i + 2 < kept.size() && s[i + 1] == 0x80)
            FUZZ_CHECK(s[i + 2] < 0xA8 || s[i + 2] > 0xAE, detail);
        if (s[i] == 0xE2 && i + 2 < kept.size() && s[i + 1] == 0x81)
            FUZZ_CHECK(s[i + 2] < 0xA6 || s[i + 2] > 0xA9, detail);
    }
    if (fuzz::IsWellFormedUtf8(body)) FUZZ_CHECK(fuzz::IsWellFormedUtf8(kept), detail);
    return 0;
}
