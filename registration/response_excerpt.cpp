#include "registration/response_excerpt.h"

#include <cstdio>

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

}  // namespace

std::string ResponseExcerpt(std::string_view body, const std::vector<std::string>& secrets) {
    // covered[i]: byte i belongs to an occurrence of a secret.
    std::vector<bool> covered(body.size(), false);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = body.find(secret); at != std::string_view::npos; at = body.find(secret, at + 1)) {
            for (size_t i = at; i < at + secret.size(); ++i) covered[i] = true;
        }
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
