// The product part of the User-Agent, read from the product's registry key.

#include "common/product.h"
#include "registration/kivo.h"
#include "registration/kivo_test_fixtures.h"
#include "registry/text_conversion.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using kivo_test::g_env;
using kivo_test::LogRecord;
using kivo_test::ProductKey;
using Nv::Registration::GetProductVersionString;

TEST(ProductVersionTest, ComposesConfigAndVersionFromThe32BitView) {
    const std::wstring ns = testsupport::UniqueName(L"kivoproduct");
    // Null means the value is not written at all, which differs from an empty string: a missing
    // value drops its separator as well.
    struct Case {
        const wchar_t* config;
        const wchar_t* version;
        std::wstring expected;
    } cases[] = {
        {L"home", L"19.4", L"Tessaline-home/19.4"},
        {nullptr, nullptr, L"Tessaline"},
        {nullptr, L"19.4", L"Tessaline/19.4"},
        {L"", L"", L"Tessaline-/"},  // read but empty still adds the separator
    };
    for (const Case& c : cases) {
        // A fresh key for each case, removed at the end of the pass, so a null entry cannot pick
        // up the value of the case before.
        ProductKey key(ns);
        if (c.config) key.Set(L"Config", c.config);
        if (c.version) key.Set(L"Version", c.version);
        EXPECT_EQ(GetProductVersionString(ns), c.expected);
    }
    // Values in the 64-bit view are not the product's.
    const std::wstring path64 = Nv::NamespaceRegistryKey(ns) + L"\\Tessaline";
    // The 32-bit key is gone after the loop, so if "x64" showed up in the result, it could only
    // come from the wrong view. The 8 bytes are three characters and the null.
    ASSERT_NO_THROW(
        testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, path64, L"Config", REG_SZ, L"x64", 8, KEY_WOW64_64KEY));
    EXPECT_EQ(GetProductVersionString(ns), L"Tessaline");
    // ProductKey removes only its own key in the 32-bit view. The namespace key above it and
    // everything in the 64-bit view remain until here.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(ns), view);
    }
}

// Each value is judged alone: a refused one disappears together with its separator, while the
// other stays.
TEST(ProductVersionTest, ValuesWithControlCharactersOrTooLongAreLeftOutWithARecord) {
    const std::wstring ns = testsupport::UniqueName(L"kivoproduct");
    const std::string control = "holds control characters; left out of the User-Agent";
    const std::string tooLong = "is longer than 256 characters; left out of the User-Agent";
    // The cases sit on both sides of each limit. 256 characters pass and 257 do not; U+2027,
    // U+202F, U+2065 and U+206A pass, while U+2028 to U+202E and U+2066 to U+2069 are probed at
    // their ends. One literal is split after \x2066 because the digits of 19.4 would otherwise be
    // read as part of the escape.
    struct Case {
        std::wstring config;
        std::wstring version;
        std::wstring expected;
        std::vector<std::string> warnings;  // value name and reason, in order
    } cases[] = {
        {L"home\r\nX-Injected: 1", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},
        {L"home", L"19.4\n", L"Tessaline-home", {"'Version' " + control}},
        {L"a\tb", L"1\x7f", L"Tessaline", {"'Config' " + control, "'Version' " + control}},
        {L"home\x0085", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},  // C1 NEL
        {L"h\x00e9me", L"19.4", L"Tessaline-h\x00e9me/19.4", {}},              // not a control character
        // A line or paragraph separator, a bidirectional override or isolate.
        {L"home\x2028X", L"19.4\x2029", L"Tessaline", {"'Config' " + control, "'Version' " + control}},
        {L"home\x202e",
         L"\x2066"
         L"19.4",
         L"Tessaline",
         {"'Config' " + control, "'Version' " + control}},
        {L"home\x202a\x2069", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},
        {L"home\x2027\x202f\x2065\x206a", L"19.4", L"Tessaline-home\x2027\x202f\x2065\x206a/19.4", {}},
        // A huge value would make the User-Agent record and every request too long.
        {std::wstring(256, L'c'), L"19.4", L"Tessaline-" + std::wstring(256, L'c') + L"/19.4", {}},
        {std::wstring(257, L'c'), L"19.4", L"Tessaline/19.4", {"'Config' " + tooLong}},
        {L"home", std::wstring(1024 * 1024, L'9'), L"Tessaline-home", {"'Version' " + tooLong}},
    };
    for (const Case& c : cases) {
        // Cut to 80 bytes, since some expected strings run to over 256 characters and would flood
        // the failure output.
        SCOPED_TRACE(WideToUtf8(c.expected).substr(0, 80));
        ProductKey key(ns);
        key.Set(L"Config", c.config);
        key.Set(L"Version", c.version);
        // Marked right before the call, so warnings of earlier cases are not counted again.
        g_env->log->Mark();
        EXPECT_EQ(GetProductVersionString(ns), c.expected);
        std::vector<std::string> warnings;
        for (const LogRecord& record : g_env->log->Since()) {
            // A free function's tag has no "::", so the capture leaves it in the message.
            constexpr char kPrefix[] = "GetProductVersionString: The product value ";
            // Matches only at the start of the message; other records written during the call are
            // passed over.
            if (record.message.rfind(kPrefix, 0) != 0) continue;
            EXPECT_EQ(record.letters, ".W");
            // The array size includes the terminating null, hence the minus one. What remains
            // starts at the quoted value name, as in the table.
            warnings.push_back(record.message.substr(sizeof(kPrefix) - 1));
        }
        // Compares the whole list, so an unexpected extra warning fails as well, and cases with an
        // empty list prove that none was written.
        EXPECT_EQ(warnings, c.warnings);
    }
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(ns), KEY_WOW64_32KEY);
}

// Works on the product's real key, which ProductKey deletes before and after without restoring
// earlier values. Version is not set, so the result has no slash.
TEST(ProductVersionTest, EmptyNamespaceReadsTheProductKeyItself) {
    ProductKey key(L"");
    key.Set(L"Config", L"lab");
    EXPECT_EQ(GetProductVersionString(L""), L"Tessaline-lab");
}

}  // namespace
