#include "registration/response_excerpt.h"

#include <cstdio>

namespace Nv::Registration {

namespace {

// Length of the UTF-8 sequence that starts with lead, as far as the bytes
// that follow continue it; 1 for a stray or truncated byte.
size_t SequenceLength(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t wanted = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
    size_t length = 1;
    while (length < wanted && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
    return length == wanted ? length : 1;
}

// The escaped form of the character of length bytes at text[at], or empty
// when it is written as it is.
std::string Escape(std::string_view text, size_t at, size_t length) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    char buffer[8] = {};
    if (length == 1) {
        if (first == '\r') return "\\r";
        if (first == '\n') return "\\n";
        if (first == '\t') return "\\t";
        if (first < 0x20 || first == 0x7F) {
            std::snprintf(buffer, sizeof(buffer), "\\x%02X", first);
            return buffer;
        }
        return {};
    }
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (length == 2 && first == 0xC2 && second <= 0x9F) {
        std::snprintf(buffer, sizeof(buffer), "\\u%04X", second);
        return buffer;
    }
    return {};
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Marks in covered every byte of text[origin[i]..] that belongs to an
// occurrence of a secret in view, where view[i] came from text at origin[i]
// (origin has one more entry: the end).
void Cover(std::string_view view, const std::vector<size_t>& origin, const std::vector<std::string>& secrets,
           std::vector<bool>& covered) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = view.find(secret); at != std::string_view::npos; at = view.find(secret, at + 1)) {
            for (size_t i = origin[at]; i < origin[at + secret.size()]; ++i) covered[i] = true;
        }
    }
}

}  // namespace

std::string ResponseExcerpt(std::string_view body, const std::vector<std::string>& secrets) {
    // covered[i]: byte i belongs to an occurrence of a secret.
    std::vector<bool> covered(body.size(), false);
    std::vector<size_t> origin(body.size() + 1);
    for (size_t i = 0; i <= body.size(); ++i) origin[i] = i;
    Cover(body, origin, secrets, covered);
    // An echoed request line holds the query values as the HTTP stack escaped
    // them (a blank as %20, UTF-8 as %C3%A9): look again with %XX decoded.
    if (body.find('%') != std::string_view::npos) {
        std::string decoded;
        origin.clear();
        for (size_t i = 0; i < body.size();) {
            origin.push_back(i);
            const int high = body[i] == '%' && i + 2 < body.size() ? HexValue(body[i + 1]) : -1;
            const int low = high >= 0 ? HexValue(body[i + 2]) : -1;
            if (low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 3;
            } else {
                decoded.push_back(body[i++]);
            }
        }
        origin.push_back(body.size());
        Cover(decoded, origin, secrets, covered);
    }

    std::string excerpt;
    bool cut = false;
    // Pieces are whole: a character, an escape or a mark.
    const auto append = [&](std::string_view piece) {
        if (excerpt.size() + piece.size() > kExcerptLimit) {
            cut = true;
        } else {
            excerpt.append(piece);
        }
    };
    for (size_t at = 0; at < body.size() && !cut;) {
        if (covered[at]) {
            while (at < body.size() && covered[at]) ++at;
            append(kRedactedMark);
            continue;
        }
        const size_t length = SequenceLength(body, at);
        // A secret may begin inside what looks like one sequence; the mark wins.
        size_t plain = 1;
        while (plain < length && !covered[at + plain]) ++plain;
        const size_t take = plain == length ? length : 1;
        const std::string escaped = Escape(body, at, take);
        append(escaped.empty() ? body.substr(at, take) : std::string_view(escaped));
        at += take;
    }
    if (cut) excerpt += " [... " + std::to_string(body.size()) + " bytes in all]";
    return excerpt;
}

}  // namespace Nv::Registration
