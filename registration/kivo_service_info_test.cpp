// The service information's own rules: the URL of an upload and the texts
// that must never reach a log.

#include "registration/kivo_service_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Nv::Registration::KivoServiceInfo;

TEST(KivoServiceInfoTest, BuildUrl) {
    struct Case {
        std::wstring url;
        std::vector<std::pair<std::wstring, std::wstring>> query;
        std::wstring expected;
    } cases[] = {
        {L"https://k.example", {}, L"https://k.example/devices/"},
        {L"https://k.example", {{L"a", L"1"}, {L"b", L"2"}}, L"https://k.example/devices/?a=1&b=2"},
        {L"", {{L"a", L"1"}}, L""},
        // Taken exactly as the library gave them: nothing escaped.
        {L"https://k.example", {{L"a b", L"&"}}, L"https://k.example/devices/?a b=&"},
        // A query of the URL's own stays after the path; the pairs join it.
        {L"https://k.example/x?y=1", {{L"a b", L"&"}}, L"https://k.example/x/devices/?y=1&a b=&"},
        {L"https://k.example/x?y=1&z=2", {}, L"https://k.example/x/devices/?y=1&z=2"},
        {L"https://k.example/x?", {{L"a", L"1"}}, L"https://k.example/x/devices/?a=1"},
        {L"https://k.example/x?", {}, L"https://k.example/x/devices/?"},
        // A fragment is never sent: the path and the pairs go before where
        // it stood, and it is left out.
        {L"https://k.example/x#top", {{L"token", L"t"}}, L"https://k.example/x/devices/?token=t"},
        {L"https://k.example/x?y=1#f?g=2", {{L"token", L"t"}}, L"https://k.example/x/devices/?y=1&token=t"},
        {L"https://k.example#", {}, L"https://k.example/devices/"},
        {L"https://k.example", {{L"a#", L"#x"}, {L"token", L"t"}}, L"https://k.example/devices/?a%23=%23x&token=t"},
        // No host of the path's making.
        {L"https:/", {{L"token", L"t"}}, L""},
        {L"https:", {}, L"https:/devices/"},
        {L"k.example?next=https://other", {}, L"k.example/devices/?next=https://other"},
    };
    for (const Case& c : cases) {
        KivoServiceInfo info;
        info.url = c.url;
        info.queryParameters = c.query;
        EXPECT_EQ(info.BuildUrl(L"/devices/"), c.expected) << std::string(c.url.begin(), c.url.end());
    }
}

TEST(KivoServiceInfoTest, SecretTextsAreEveryValueTheRequestCarries) {
    KivoServiceInfo info;
    info.url = L"https://k.example/x?a=url-1&flag&b=&c=url-\u00e9";
    info.headers = {{L"X-Kivo-Auth", L"hdr"}};
    info.queryParameters = {{L"token", L"tok"}};
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok", "url-1", "", "url-\xc3\xa9"));
    info.url = L"https://k.example/x";
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok"));
    info.url = L"https://k.example/x?a=url-1#b=frag";  // the fragment is not sent
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok", "url-1"));
}

}  // namespace
