#include "registration/response_excerpt.h"

#include "registration/echo_forms.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace Nv::Registration {

namespace {

static_assert(kSecretRunLength == sizeof(uint64_t), "a form is read as one 64-bit key");

// A run that reads back to fewer bytes than this is not looked for in that
// reading: a run of escapes alone ("%2525252" reads as "%2") would mask
// every such pair of bytes.
constexpr size_t kShortestRunReading = 4;

// Texts of up to kSecretRunLength bytes, kept by length as 64-bit keys, with
// a bitmap of their hashes in front that rejects most absent texts at once.
class FormSet {
public:
    void Insert(std::string_view form) {
        const uint64_t key = Key(form.data(), form.size());
        const uint32_t slot = Slot(key, form.size());
        seen_[slot / 64] |= uint64_t{1} << (slot % 64);
        forms_[form.size()].insert(key);
    }
    bool empty() const {
        for (const auto& set : forms_)
            if (!set.empty()) return false;
        return true;
    }
    bool Contains(std::string_view form) const { return Contains(Key(form.data(), form.size()), form.size()); }
    // Calls found(length) for each form at text[at].
    template <typename Found>
    void FindAt(std::string_view text, size_t at, Found found) const {
        for (size_t length = 1; length <= kSecretRunLength && at + length <= text.size(); ++length) {
            if (Contains(Key(text.data() + at, length), length)) found(length);
        }
    }

private:
    static constexpr uint32_t kSlots = 1u << 16;
    static uint64_t Key(const char* bytes, size_t length) {
        uint64_t key = 0;
        std::memcpy(&key, bytes, length);
        return key;
    }
    static uint32_t Slot(uint64_t key, size_t length) {
        return static_cast<uint32_t>(((key ^ length) * 0x9E3779B97F4A7C15ull) >> 48);
    }
    bool Contains(uint64_t key, size_t length) const {
        const uint32_t slot = Slot(key, length);
        if ((seen_[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) return false;
        return forms_[length].count(key) != 0;
    }
    std::vector<uint64_t> seen_ = std::vector<uint64_t>(kSlots / 64, 0);
    std::unordered_set<uint64_t> forms_[kSecretRunLength + 1];
};

// Every text of 1 to kSecretRunLength bytes in the readings of a window.
class WindowIndex {
public:
    explicit WindowIndex(std::string_view window) : readings_(EchoReadings(window)) {
        for (const EchoReading& reading : readings_) {
            const std::string_view text = reading.text;
            for (size_t at = 0; at < text.size(); ++at) {
                for (size_t length = 1; length <= kSecretRunLength && at + length <= text.size(); ++length)
                    texts_.Insert(text.substr(at, length));
            }
        }
    }
    const std::vector<EchoReading>& readings() const { return readings_; }
    bool Contains(std::string_view form) const { return texts_.Contains(form); }

private:
    std::vector<EchoReading> readings_;
    FormSet texts_;
};

// Calls form(text) for what of a text is a secret, for each reading of the
// secret: every run of kSecretRunLength bytes of the reading, and what the
// reading makes of every such run of the secret as it stands (a peer may have
// echoed a run alone, or escaped or decoded only some of its forms); for a
// secret shorter than a run, each of its readings whole.
template <typename Form>
void SecretForms(std::string_view secret, Form form) {
    if (!MayReadOtherwise(secret)) {
        if (secret.size() < kSecretRunLength) return form(secret);
        for (size_t at = 0; at + kSecretRunLength <= secret.size(); ++at) form(secret.substr(at, kSecretRunLength));
        return;
    }
    for (const EchoReading& reading : EchoReadings(secret)) {
        const std::string_view text = reading.text;
        if (secret.size() < kSecretRunLength) {
            form(text);
            continue;
        }
        for (size_t at = 0; at + kSecretRunLength <= text.size(); ++at) form(text.substr(at, kSecretRunLength));
        // The bytes of the reading that came from secret[start, start + run).
        size_t first = 0, last = 0;
        for (size_t start = 0; start + kSecretRunLength <= secret.size(); ++start) {
            while (first < text.size() && reading.from[first] < start) ++first;
            if (last < first) last = first;
            while (last < text.size() && reading.to[last] <= start + kSecretRunLength) ++last;
            if (last - first >= kShortestRunReading && last - first < kSecretRunLength)
                form(text.substr(first, last - first));
        }
    }
}

// Widens the covered bytes to every form that any reading took them from: a
// mark that ended inside an escape would leave the rest of it to be read
// with the bytes after the mark. Forms of different readings may overlap in
// part, so until nothing changes.
void WidenToWholeForms(const std::vector<EchoReading>& readings, std::vector<bool>& covered) {
    for (bool widened = true; widened;) {
        widened = false;
        for (const EchoReading& reading : readings) {
            for (size_t i = 0; i < reading.text.size(); ++i) {
                const size_t from = reading.from[i], to = reading.to[i];
                if (to - from < 2) continue;
                const auto first = covered.begin() + from, last = covered.begin() + to;
                if (std::find(first, last, true) == last || std::find(first, last, false) == last) continue;
                std::fill(first, last, true);
                widened = true;
            }
        }
    }
}

// Marks in covered the original bytes behind every secret in the window's
// readings. The window is indexed once and each secret's forms looked up in
// it, so the cost is linear in the window and in the secrets.
void CoverSecrets(std::string_view window, const std::vector<std::string>& secrets, std::vector<bool>& covered) {
    const WindowIndex index(window);
    FormSet found;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        SecretForms(secret, [&](std::string_view form) {
            if (!form.empty() && index.Contains(form)) found.Insert(form);
        });
    }
    if (found.empty()) return;
    for (const EchoReading& reading : index.readings()) {
        const std::string_view text = reading.text;
        for (size_t at = 0; at < text.size(); ++at) {
            found.FindAt(text, at, [&](size_t length) {
                for (size_t i = reading.from[at]; i < reading.to[at + length - 1]; ++i) covered[i] = true;
            });
        }
    }
    WidenToWholeForms(index.readings(), covered);
}

// Length of the UTF-8 sequence that starts at text[at], as far as the bytes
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

// U+2028, U+2029 and the bidirectional embedding, override and isolate
// controls, as UTF-8 E2 80 A8..AE and E2 81 A6..A9.
bool IsSeparatorOrBidiControl(unsigned char second, unsigned char third) {
    return (second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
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
    if (length == 3 && first == 0xE2) {
        const unsigned char third = static_cast<unsigned char>(text[at + 2]);
        if (IsSeparatorOrBidiControl(second, third)) {
            std::snprintf(buffer, sizeof(buffer), "\\u%04X", 0x2000 | ((second & 0x3F) << 6) | (third & 0x3F));
            return buffer;
        }
    }
    return {};
}

struct Rendered {
    std::string text;
    bool cut = false;
};

// The text with each mark as zero bytes, which no secret holds: a mark is
// ours, not the peer's, so a secret that holds a part of it ("[red") must
// not mask it again round after round and leave the rest of it behind.
std::string WithMarksBlank(std::string_view text) {
    std::string blank(text);
    const std::string_view mark = kRedactedMark;
    for (size_t at = 0; (at = blank.find(mark, at)) != std::string::npos; at += mark.size())
        std::fill_n(blank.begin() + at, mark.size(), '\0');
    return blank;
}

// text[0, windowEnd) masked and escaped, cut at cap bytes; with marksBlank,
// the marks already in text are read as no secret.
Rendered Render(std::string_view text, size_t windowEnd, const std::vector<std::string>& secrets, size_t cap,
                bool marksBlank) {
    const size_t scanned = std::min(text.size(), windowEnd + kExcerptLookahead);
    // covered[i]: byte i belongs to a secret in some reading.
    std::vector<bool> covered(scanned, false);
    if (!secrets.empty())
        CoverSecrets(marksBlank ? WithMarksBlank(text.substr(0, scanned)) : text.substr(0, scanned), secrets, covered);
    const auto anyCovered = [&](size_t at, size_t length) {
        for (size_t i = at; i < std::min(at + length, scanned); ++i)
            if (covered[i]) return true;
        return false;
    };

    std::string excerpt;
    bool full = false;
    // Pieces are whole: a character, an escape or a mark.
    const auto append = [&](std::string_view piece) {
        if (excerpt.size() + piece.size() > cap) {
            full = true;
        } else {
            excerpt.append(piece);
        }
    };
    size_t at = 0;
    while (at < windowEnd && !full) {
        const size_t length = SequenceLength(text, at);
        if (at + length > windowEnd) break;
        if (anyCovered(at, length)) {
            size_t end = at + length;
            while (end < scanned && anyCovered(end, SequenceLength(text, end))) end += SequenceLength(text, end);
            append(kRedactedMark);
            if (!full) at = end;
            continue;
        }
        const std::string escaped = Escape(text, at, length);
        append(escaped.empty() ? text.substr(at, length) : std::string_view(escaped));
        if (!full) at += length;
    }
    return {std::move(excerpt), at < text.size()};
}

// Enough rounds for marks that each bring the bytes on either side together
// into a new form; beyond that the whole text is one mark.
constexpr size_t kMaxMaskRounds = 8;

// Render, then the result read again as a reader sees it: the bytes on
// either side of a mark, or of a form a mark took whole, may read as a
// secret together. Until a round masks nothing more.
std::string Masked(std::string_view text, size_t windowEnd, const std::vector<std::string>& secrets, size_t cap) {
    Rendered rendered = Render(text, windowEnd, secrets, cap, false);
    bool cut = rendered.cut;
    for (size_t round = 0; !secrets.empty(); ++round) {
        Rendered again = Render(rendered.text, rendered.text.size(), secrets, cap, true);
        // A round whose new marks did not fit left bytes out, even where what fits is unchanged.
        cut = cut || again.cut;
        if (again.text == rendered.text) break;
        if (round == kMaxMaskRounds) {
            rendered.text = kRedactedMark;
            break;
        }
        rendered = std::move(again);
    }
    if (cut) rendered.text += " [... " + std::to_string(text.size()) + " bytes in all]";
    return rendered.text;
}

}  // namespace

std::string ResponseExcerpt(std::string_view body, const std::vector<std::string>& secrets) {
    return Masked(body, std::min(body.size(), kExcerptLimit), secrets, kExcerptLimit);
}

std::string MaskedText(std::string_view text, const std::vector<std::string>& secrets) {
    return Masked(text, text.size(), secrets, SIZE_MAX);
}

}  // namespace Nv::Registration
