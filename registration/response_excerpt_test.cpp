// What of a response body reaches a log record: secrets masked, controls
// escaped, the length capped.

#include "registration/response_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Nv::Registration::ResponseExcerpt;
using Nv::Registration::kExcerptLimit;

TEST(ResponseExcerptTest, MasksEscapesAndKeepsTheRest) {
    const std::vector<std::string> secrets = {"tok-123", "hdr-secret", "", "secret-x", "a b+c\xc3\xa9", "p%41q"};
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"plain text unchanged", "busy", "busy"},
        {"empty", "", ""},
        {"UTF-8 unchanged",
         "Pr\xc3\xbc"
         "f \xf0\x9f\x98\x80",
         "Pr\xc3\xbc"
         "f \xf0\x9f\x98\x80"},
        {"invalid UTF-8 left to the logger", "a\xff\xc3", "a\xff\xc3"},
        {"request line echoed", "POST /devices/?token=tok-123&v=2 HTTP/1.1",
         "POST /devices/?token=[redacted]&v=2 HTTP/1.1"},
        {"every occurrence", "tok-123 tok-123tok-123", "[redacted] [redacted]"},
        // As the HTTP stack escapes a query value, in either case of hex digits.
        {"percent-escaped", "?token=a%20b+c%C3%a9&x", "?token=[redacted]&x"},
        {"escaped in part", "?token=a%20b%2Bc\xc3\xa9&x", "?token=[redacted]&x"},
        {"a secret that holds a %XX itself is found as it is", "v=p%41q", "v=[redacted]"},
        {"stray percent signs", "100% of %zz %4", "100% of %zz %4"},
        {"overlapping secrets are one mark", "hdr-secret-x", "[redacted]"},
        {"CR LF cannot start a record", "500\r\n2026-12-23 10:00:00.000 [1.2]  I: x: Data succesfully sent",
         "500\\r\\n2026-12-23 10:00:00.000 [1.2]  I: x: Data succesfully sent"},
        {"other controls", std::string("a\tb\x01\x1b\x7f", 6) + std::string(1, '\0') + "z",
         "a\\tb\\x01\\x1B\\x7F\\x00z"},
        {"C1 controls",
         "a\xc2\x85"
         "b\xc2\x9f\xc2\xa0",
         "a\\u0085b\\u009F\xc2\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResponseExcerpt(c.body, secrets), c.expected);
    }
}

TEST(ResponseExcerptTest, CapsAtTheLimitWithoutSplittingAPiece) {
    const std::vector<std::string> secrets = {"tok-123"};
    const std::string note = " [... 61440 bytes in all]";
    EXPECT_EQ(ResponseExcerpt(std::string(61440, 'A'), secrets), std::string(kExcerptLimit, 'A') + note);
    // Exactly at the limit: nothing cut, no note.
    EXPECT_EQ(ResponseExcerpt(std::string(kExcerptLimit, 'A'), secrets), std::string(kExcerptLimit, 'A'));

    struct Case {
        const char* name;
        std::string tail;  // follows kExcerptLimit - 1 bytes of 'A'
        std::string kept;  // what of the tail stays
    } cases[] = {
        {"an escape", "\r\n", ""},
        {"a two-byte character", "\xc3\xbc", ""},
        {"a four-byte character", "\xf0\x9f\x98\x80", ""},
        {"a mark", "tok-123", ""},
        {"a one-byte character fits", "BC", "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = std::string(kExcerptLimit - 1, 'A') + c.tail + std::string(100, 'Z');
        const std::string excerpt = ResponseExcerpt(body, secrets);
        EXPECT_EQ(excerpt, std::string(kExcerptLimit - 1, 'A') + c.kept + " [... " + std::to_string(body.size()) +
                               " bytes in all]");
    }
    // A secret that straddles the cut is masked, not half shown.
    const std::string straddling = std::string(kExcerptLimit - 3, 'A') + "tok-123";
    EXPECT_EQ(ResponseExcerpt(straddling, secrets).find("tok"), std::string::npos);
}

}  // namespace
