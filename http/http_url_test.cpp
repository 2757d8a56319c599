// URL cracking, proxy texts and header entries, through WinHTTP's own URL
// functions under Wine.

#include "http/http_url.h"
#include "http/http_test_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using Nv::Http::EnsureScheme;
using Nv::Http::IsSameOrigin;
using Nv::Http::OriginText;
using Nv::Http::ParseHeaderEntry;
using Nv::Http::ResolveRedirect;
using Nv::Http::SplitProxyUrl;
using Nv::Http::UrlOrigin;

TEST(HttpUrl, EnsureScheme) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L""},
        {L"a", L"http://a"},
        {L"ab", L"http://ab"},
        {L"host:8080/x", L"http://host:8080/x"},
        {L"https://host", L"https://host"},
        {L"host/a?next=http://other", L"host/a?next=http://other"},
    };
    for (const auto& [text, expected] : cases) {
        std::wstring u = text;
        EnsureScheme(u);
        EXPECT_EQ(u, expected);
    }
}

TEST(HttpUrl, SetUrlCracksIntoTheTarget) {
    const std::wstring host254(254, L'h');
    struct Case {
        std::wstring url;
        bool ok;
        std::wstring host;
        uint16_t port;
        bool secure;
        std::wstring path;
    };
    const Case cases[] = {
        {L"http://example.invalid/path?q=1#frag", true, L"example.invalid", 80, false, L"/path?q=1#frag"},
        {L"example.invalid:8080/a", true, L"example.invalid", 8080, false, L"/a"},
        {L"example.invalid", true, L"example.invalid", 80, false, L""},
        {L"https://example.invalid", true, L"example.invalid", 443, true, L""},
        {L"https://example.invalid/devices/?token=a%20b&x=1", true, L"example.invalid", 443, true,
         L"/devices/?token=a%20b&x=1"},
        {L"https://user:secret@example.invalid:8443/x?y", true, L"example.invalid", 8443, true, L"/x?y"},
        {L"http://" + host254 + L"/", true, host254, 80, false, L"/"},
        // Failures keep the earlier port (1234) and secure (false).
        {L"http://" + host254 + L"h/", false, L"", 1234, false, L""},
        {L"example.invalid/a?next=http://other", false, L"", 1234, false, L""},
        {L"", false, L"", 1234, false, L""},
        {L"ftp://example.invalid/", false, L"", 1234, false, L""},
    };
    for (const Case& c : cases) {
        InspectableRequest request;
        request.SetServer(L"old.invalid", 1234, false);
        request.SetPath(L"/old");
        EXPECT_EQ(request.SetUrl(c.url), c.ok) << c.url.size() << " characters";
        const RequestState& s = request.State();
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.secure, c.secure);
        EXPECT_EQ(s.path, c.path);
    }
}

TEST(HttpUrl, SplitProxyUrl) {
    const std::wstring host253(253, L'p');
    struct Case {
        std::wstring text;
        bool ok;
        std::wstring proxy, user, password;
    };
    const Case cases[] = {
        {L"127.0.0.1:3128", true, L"http://127.0.0.1:3128", L"", L""},
        {L"http://proxy.invalid:8080/ignored/path", true, L"http://proxy.invalid:8080", L"", L""},
        {L"http://us%20er:p%3Ass@proxy.invalid:8080", true, L"http://proxy.invalid:8080", L"us er", L"p:ss"},
        {L"user@proxy.invalid:1", true, L"http://proxy.invalid:1", L"user", L""},
        // Split before decoding: an escaped '@', '/' or ':' stays in the credentials.
        {L"http://user:s3cr%40t@proxy.invalid:8080", true, L"http://proxy.invalid:8080", L"user", L"s3cr@t"},
        {L"u%2Fv%40w:a%2Fb%3Ac@proxy.invalid:8080", true, L"http://proxy.invalid:8080", L"u/v@w", L"a/b:c"},
        {L"u:%C3%A9%E2%82%AC%zz%4@proxy.invalid:8080", true, L"http://proxy.invalid:8080", L"u", L"\u00e9\u20ac%zz%4"},
        {L"https://proxy.invalid:8443", true, L"https://proxy.invalid:8443", L"", L""},
        {host253 + L":1", true, L"http://" + host253 + L":1", L"", L""},
        {host253 + L"p:1", false, L"", L"", L""},
        {L"", false, L"", L"", L""},
        {L"socks://proxy.invalid:1080", false, L"", L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring proxy = L"x", user = L"x", password = L"x";
        EXPECT_EQ(SplitProxyUrl(c.text, proxy, user, password), c.ok) << c.text.size() << " characters";
        EXPECT_EQ(proxy, c.proxy);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
    // An empty port: the rebuilt URL may name one, and be longer than the
    // text (the heap-checked run sees a write past a buffer sized by the text).
    std::wstring proxy, user, password;
    EXPECT_TRUE(SplitProxyUrl(L"h:", proxy, user, password));
    EXPECT_THAT(proxy, testing::StartsWith(L"http://h"));
    // An unescaped '@' in the password: split at the last '@', or refused
    // (Wine's cracker splits at the first); no part of it in the proxy URL.
    if (SplitProxyUrl(L"u:a@zz@proxy.invalid:8080", proxy, user, password)) {
        EXPECT_EQ(proxy, L"http://proxy.invalid:8080");
        EXPECT_EQ(password, L"a@zz");
    } else {
        EXPECT_EQ(proxy, L"");
    }
}

TEST(HttpUrl, SetProxyStoresTheBypassListEvenWithoutProxy) {
    InspectableRequest request;
    request.SetProxy(L"http://u:p@proxy.invalid:3128", L"<local>");
    EXPECT_EQ(request.State().proxy, L"http://proxy.invalid:3128");
    EXPECT_EQ(request.State().proxyUser, L"u");
    EXPECT_EQ(request.State().proxyPassword, L"p");

    request.SetProxy(L"", L"*.invalid;<local>");
    EXPECT_EQ(request.State().proxy, L"");
    EXPECT_EQ(request.State().proxyUser, L"");
    EXPECT_EQ(request.State().proxyPassword, L"");
    EXPECT_EQ(request.State().proxyBypass, L"*.invalid;<local>");
}

TEST(HttpUrl, HeaderEntries) {
    struct Case {
        std::wstring entry;
        bool stored;
        std::wstring name, value;
    };
    const Case cases[] = {
        {L"Name:value", true, L"Name", L"value"},
        {L"Name: value", true, L"Name", L"value"},
        {L"Name:   value", true, L"Name", L"value"},
        {L"Name: value  \t", true, L"Name", L"value  \t"},
        {L"Name:\tvalue", true, L"Name", L"\tvalue"},
        {L"Name: a: b", true, L"Name", L"a: b"},
        {L" Spaced : v", true, L" Spaced ", L"v"},
        {L"Name:", false, L"", L""},
        {L"Name:   ", false, L"", L""},
        {L"HTTP/1.1 200 OK", false, L"", L""},
    };
    for (const Case& c : cases) {
        HeaderMap headers;
        ParseHeaderEntry(c.entry, headers);
        if (!c.stored) {
            EXPECT_TRUE(headers.empty()) << c.entry.size();
            continue;
        }
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers.begin()->first, c.name);
        EXPECT_EQ(headers.begin()->second, c.value);
    }
}

TEST(HttpUrl, FirstOccurrenceWinsAndCaseMakesNewKeys) {
    HeaderMap headers;
    for (const wchar_t* entry : {L"X-Rep: first", L"X-Rep: second", L"x-rep: lower"}) ParseHeaderEntry(entry, headers);
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[L"X-Rep"], L"first");
    EXPECT_EQ(headers[L"x-rep"], L"lower");
}

TEST(HttpUrl, RedirectTargetsAndTheirOrigins) {
    const UrlOrigin service{true, L"svc.example", 443};
    struct Case {
        const wchar_t* location;
        bool readable;
        const wchar_t* origin;  // OriginText of the target
        bool sameOrigin;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"/devices/v2/?token=t", true, L"https://svc.example:443", true, L"/devices/v2/?token=t"},
        {L"next?x=1", true, L"https://svc.example:443", true, L"/base/next?x=1"},
        {L"?page=2", true, L"https://svc.example:443", true, L"/base/doc?page=2"},
        {L"/kept#part", true, L"https://svc.example:443", true, L"/kept"},
        {L"https://SVC.example/elsewhere", true, L"https://SVC.example:443", true, L"/elsewhere"},
        {L"https://svc.example:443", true, L"https://svc.example:443", true, L"/"},
        {L"https://svc.example:8443/x", true, L"https://svc.example:8443", false, L"/x"},
        {L"http://svc.example/x", true, L"http://svc.example:80", false, L"/x"},
        {L"https://other.example/x?token=t", true, L"https://other.example:443", false, L"/x?token=t"},
        {L"https://user:pw@other.example/x", true, L"https://other.example:443", false, L"/x"},
        {L"//other.example/x", true, L"https://other.example:443", false, L"/x"},
        {L"\\/other.example/x", true, L"https://other.example:443", false, L"/x"},
        {L"/\\other.example/x", true, L"https://other.example:443", false, L"/x"},
        {L"https://svc.example.other.example/x", true, L"https://svc.example.other.example:443", false, L"/x"},
        {L"https://other\x01.example/", true, L"https://other?.example:443", false, L"/"},
        {L"ftp://svc.example/x", false, L"", false, L""},
        {L"javascript:alert(1)", false, L"", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.location, c.location + wcslen(c.location)));
        UrlOrigin target;
        std::wstring path;
        ASSERT_EQ(ResolveRedirect(c.location, service, L"/base/doc?old=1", target, path), c.readable);
        if (!c.readable) {
            EXPECT_TRUE(target.host.empty());
            EXPECT_TRUE(path.empty());
            continue;
        }
        EXPECT_EQ(OriginText(target), c.origin);
        EXPECT_EQ(IsSameOrigin(target, service), c.sameOrigin);
        EXPECT_EQ(path, c.path);
    }
}

}  // namespace
