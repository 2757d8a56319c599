// What of a response body reaches a log record: secrets masked, controls
// escaped, the length capped.

#include "registration/response_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Nv::Registration::MaskedText;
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
        // A reader that splits lines the Unicode way would start a record at
        // U+2028 and U+2029; the bidirectional controls reorder what it shows.
        {"line and paragraph separators",
         "500\xe2\x80\xa8"
         "2026-12-23 10:00:00.000 [1.2]  I: x: Data succesfully sent\xe2\x80\xa9",
         "500\\u20282026-12-23 10:00:00.000 [1.2]  I: x: Data succesfully sent\\u2029"},
        {"bidirectional controls",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae|"
         "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9|"
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\\u202A\\u202B\\u202C\\u202D\\u202E|\\u2066\\u2067\\u2068\\u2069|"
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResponseExcerpt(c.body, secrets), c.expected);
    }
}

// A peer hands a secret back in whatever form it writes text in, nested or
// cut short; no part of what is logged may read back as a secret or a run of
// 8 or more of its bytes.
TEST(ResponseExcerptTest, MasksEveryEchoFormOfASecret) {
    const std::vector<std::string> secrets = {"tok+en/sec ret=1", "p\xc3\xa4ssw\xc3\xb6rd-1", "a b%41"};
    struct Case {
        const char* name;
        std::string echo;  // stands between "x=" and "&y"
    } cases[] = {
        {"raw", "tok+en/sec ret=1"},
        {"query value read with '+' as a blank", "tok en/sec ret=1"},
        {"%-escaped, upper-case hex", "tok%2Ben%2Fsec%20ret%3D1"},
        {"%-escaped, lower-case hex", "tok%2ben%2fsec%20ret%3d1"},
        {"%-escaped, mixed case and in part", "tok%2Ben/sec%20ret%3d1"},
        {"double %-escaped", "tok%252Ben%252Fsec%2520ret%253D1"},
        {"triple %-escaped", "tok%25252Ben%25252Fsec%252520ret%25253D1"},
        {"form-encoded, blank as '+'", "tok%2Ben%2Fsec+ret%3D1"},
        {"JSON \\/", "tok+en\\/sec ret=1"},
        {"JSON \\u00XX", "tok\\u002Ben\\u002fsec\\u0020ret\\u003d1"},
        {"JSON \\u00XX for every character",
         "\\u0074\\u006f\\u006b\\u002b\\u0065\\u006e\\u002f\\u0073\\u0065\\u0063\\u0020\\u0072\\u0065\\u0074\\u003d\\u0"
         "031"},
        {"HTML named", "tok&plus;en&sol;sec ret&equals;1"},
        {"HTML decimal", "tok&#43;en&#47;sec&#32;ret&#61;1"},
        {"HTML hexadecimal, either case", "tok&#x2B;en&#X2f;sec ret=1"},
        {"HTML without semicolons", "tok&#43en&#x2fsec ret&#61;1"},
        // Read to their last digit: eight digits of zeros once stood for U+0000.
        {"HTML with leading zeros", "tok&#x000000002B;en&#00000000047;sec&#x0000000020;ret&#0000000061;1"},
        {"HTML inside JSON inside %", "tok%26%2343%3Ben%5C%2Fsec+ret%3D1"},
        {"JSON escape of an HTML reference", "tok&#43\\u003ben\\/sec ret=1"},
        {"HTML-escaped JSON", "tok+en&#92;/sec ret=1"},
        {"cut short after 8 characters", "tok+en/s"},
        {"a run from the middle", "en/sec ret"},
        {"UTF-8 as JSON code points", "p\\u00e4ssw\\u00f6rd-1"},
        {"UTF-8 bytes as JSON code points", "p\\u00c3\\u00a4ssw\\u00c3\\u00b6rd-1"},
        {"UTF-8 %-escaped", "p%C3%A4ssw%c3%b6rd-1"},
        {"HTML Latin-1 names", "p&auml;ssw&ouml;rd-1"},
        {"HTML bytes as references", "p&#195;&#164;ssw&#xC3;&#xB6;rd-1"},
        // A short secret, sent with its %41 as it stands and the blank escaped.
        {"partly %-escaped next to a literal %XX", "a%20b%41"},
        {"partly %-escaped, decoded", "a bA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResponseExcerpt("x=" + c.echo + "&y", secrets), "x=[redacted]&y");
    }
    // Fewer than 8 bytes of a long secret are not a secret of their own.
    EXPECT_EQ(ResponseExcerpt("x=tok+en/&y", secrets), "x=tok+en/&y");
    EXPECT_EQ(ResponseExcerpt("x=tok%2Ben%2F&y", secrets), "x=tok%2Ben%2F&y");
}

// Found by the response excerpt harness: what is left beside a mark must not
// read as a secret either.
TEST(ResponseExcerptTest, WhatAMarkLeavesReadsAsNoSecret) {
    std::string reds;
    for (int i = 0; i < 22; ++i) reds += "[red";
    struct Case {
        const char* name;
        std::vector<std::string> secrets;
        std::string body;
        std::string expected;
    } cases[] = {
        // A mark that ended inside %3a left its 'a', which read "a%---" with
        // the escapes after it.
        {"a mark takes whole escapes",
         {"a%---", "----------------74%3"},
         "%2D---------------74%3a%25%2D-%2D\\u0061\\u0025---",
         "[redacted]%25%2D-%2D[redacted]"},
        // "%2" and "0" read as %20 when every form is decoded at once; a
        // browser decodes only the &#37; and shows the secret.
        {"references read without %XX",
         {"0%:B6%2"},
         "0%:B6%2\x02\x02"
         "0%:B6%20&#37;:B6%2",
         "[redacted]\\x02\\x02[redacted]"},
        {"references read without %XX, alone", {"0%:B6%2"}, "x%20&#37;:B6%2y", "x[redacted]y"},
        // The JSON pass took the 'a' of %61 into \u008a; a reader of %XX
        // alone reads "a%---".
        {"%XX read without references", {"a%---"}, "x\\u008%61%%252D%252D%%32Dy", "x[redacted]y"},
        // The mark read again as text masked its own "[red" round after
        // round: the text became one mark, or at the limit kept "acted]"
        // after it and lost its note.
        {"a secret that holds a part of the mark", {"[red"}, "x [red y", "x [redacted] y"},
        {"a secret that holds a part of the mark, at the limit",
         {"[red"},
         std::string(kExcerptLimit - 16, 'x') + reds,
         std::string(kExcerptLimit - 16, 'x') + "[redacted]"},
        // A JSON reader sees a backspace and "ytes--"; a reader of \uXXXX
        // alone keeps "\b" or drops its backslash, and sees the secret; the
        // mark takes the whole "\b" escape.
        {"JSON read for \\uXXXX alone", {"bytes--"}, "\\\\\\by\\u0074es\\u002D\\u002D", "\\\\[redacted]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResponseExcerpt(c.body, c.secrets), c.expected);
    }
}

TEST(ResponseExcerptTest, MaskedTextMasksThePeersWordsInOurOwnText) {
    const std::vector<std::string> secrets = {"qry-secret-2112"};
    EXPECT_EQ(MaskedText("Redirect to https://qry-secret-2112.example:443 refused: 12156 - txid: 0000-0123456789abcdef",
                         secrets),
              "Redirect to https://[redacted].example:443 refused: 12156 - txid: 0000-0123456789abcdef");
    EXPECT_EQ(MaskedText("Redirect to https://qry%2Dsecret%2D2112:443 refused: 12156", secrets),
              "Redirect to https://[redacted]:443 refused: 12156");
    // Uncut, however long.
    const std::string text(3 * kExcerptLimit, 'A');
    EXPECT_EQ(MaskedText(text, secrets), text);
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
    // A secret that straddles the cut is masked, not half shown, also in an
    // escaped form that the cut would leave unreadable.
    const std::string straddling = std::string(kExcerptLimit - 3, 'A') + "tok-123";
    EXPECT_EQ(ResponseExcerpt(straddling, secrets).find("tok"), std::string::npos);
    const std::vector<std::string> longSecret = {"long-secret-2026"};
    const std::string escaped = std::string(kExcerptLimit - 12, 'A') + "long%2Dsecret%2D2026ZZZZ";
    EXPECT_EQ(ResponseExcerpt(escaped, longSecret), std::string(kExcerptLimit - 12, 'A') + "[redacted] [... " +
                                                        std::to_string(escaped.size()) + " bytes in all]");
    // A mark covers whole characters: a secret that ends inside a UTF-8
    // sequence takes the whole character.
    EXPECT_EQ(ResponseExcerpt("a\xc3\xa4-12345678-\xc3\xb6"
                              "b",
                              {"\xa4-12345678-\xc3"}),
              "a[redacted]b");
}

}  // namespace
