// kivo-check.exe: a support check of the Kivo plugin's surroundings on this
// machine, without uploading anything. It loads the companion libraries
// through the plugin's own search, reads the customization flag, asks the
// client-authentication library for the service information, asks the proxy
// resolver for the service's proxy, tries a TLS connection to the service
// host, and names the log file. Header values, query values (the access token)
// and the user information of the service URL and of a proxy text are never
// printed.

#include <winsock2.h>
#include <windows.h>

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/companion_libraries.h"
#include "http/http_request.h"
#include "http/http_url.h"
#include "http/proxy_resolver.h"
#include "logging/file_context.h"
#include "logging/namespace_name.h"
#include "registration/kivo_service_info.h"
#include "registration/response_excerpt.h"
#include "registry/text_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

using Nv::Registration::KivoFlag;
using Nv::Registration::KivoServiceInfo;
using Nv::Registration::MaskedText;
using Nv::Registration::QueryKivoServiceInfo;
using Nv::Registration::ReadKivoFlag;
using NvZelLogging::IsPlainNamespaceName;
using Nv::Registration::kServiceInfoOk;

namespace {

constexpr wchar_t kUsage[] =
    L"Usage: kivo-check.exe [--namespace NAME]\n"
    L"Reports, without uploading anything, what the Kivo plugin would find on this machine:\n"
    L"where each companion library was loaded from (or why not), the customization flag,\n"
    L"the service-information result, the proxy for the service, whether a TLS connection\n"
    L"to the service host succeeds, and where the log file is. Secrets are never shown.\n";

void Line(const wchar_t* label, const std::wstring& text) { std::wprintf(L"%-26ls %ls\n", label, text.c_str()); }

std::wstring LoadedFrom(const wchar_t* fileName) {
    HMODULE module = ::GetModuleHandleW(fileName);
    if (!module) return L"(not loaded)";
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring DelayLoadMeaning(int32_t code) {
    switch (code) {
        case 0: return L"loaded";
        case 1: return L"library not found (no configured full path loads, nor the system folder)";
        case 2: return L"library loaded but its initialisation entry is missing";
        case 3: return L"invalid call";
        default: return L"code " + std::to_wstring(code);
    }
}

// The URL's scheme, host and port only: a query may carry the access token.
std::wstring WithoutPathAndQuery(const std::wstring& url) {
    const size_t scheme = url.find(L"://");
    const size_t start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of(L"/?#", start);
    return end == std::wstring::npos ? url : url.substr(0, end);
}

// A host name, IPv4 address or bracketed IPv6 address, then an optional port:
// nothing that could be a fragment of user information.
bool IsPlainHostAndPort(const std::wstring& text) {
    size_t hostEnd = 0;
    if (!text.empty() && text[0] == L'[') {
        hostEnd = text.find(L']');
        if (hostEnd == std::wstring::npos || hostEnd == 1) return false;
        for (size_t i = 1; i < hostEnd; ++i)
            if (!std::iswxdigit(text[i]) && text[i] != L':' && text[i] != L'.') return false;
        ++hostEnd;
    } else {
        while (
            hostEnd < text.size() && text[hostEnd] < 0x80 &&
            (std::iswalnum(text[hostEnd]) || text[hostEnd] == L'-' || text[hostEnd] == L'.' || text[hostEnd] == L'_'))
            ++hostEnd;
        if (hostEnd == 0) return false;
    }
    if (hostEnd == text.size()) return true;
    if (text[hostEnd] != L':' || hostEnd + 1 == text.size() || text.size() - hostEnd - 1 > 5) return false;
    for (size_t i = hostEnd + 1; i < text.size(); ++i)
        if (text[i] < L'0' || text[i] > L'9') return false;
    return true;
}

// The proxy as the plugin will use it, read by the plugin's own split, and
// never its user information. A text the split cannot turn into a plain
// scheme, host and port is not shown at all: whatever it holds (several
// entries, a password with '@', ';' or blanks) may be part of a password.
std::wstring ShownProxy(const std::wstring& text) {
    std::wstring proxy, user, password;
    const bool usable = Nv::Http::SplitProxyUrl(text, proxy, user, password);
    const size_t scheme = proxy.find(L"://");
    if (!usable || scheme == std::wstring::npos || !IsPlainHostAndPort(proxy.substr(scheme + 3)))
        return L"(a text the plugin cannot use as a proxy URL; not shown, it may hold a password)";
    if (user.empty() && password.empty()) return proxy;
    return proxy.substr(0, scheme + 3) + L"(user hidden)@" + proxy.substr(scheme + 3);
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

std::wstring WithoutDefaultPort(const std::wstring& hostAndPort, bool secure) {
    const std::wstring port = secure ? L":443" : L":80";
    const bool ends = hostAndPort.size() > port.size() &&
                      hostAndPort.compare(hostAndPort.size() - port.size(), port.size(), port) == 0;
    return ends ? hostAndPort.substr(0, hostAndPort.size() - port.size()) : hostAndPort;
}

// The service URL's scheme, host and port, read by the same split as the
// proxy, and nothing of its user information, path or query. Shown only
// where the URL reads the same by eye (its authority, after any user
// information, is that host and port): otherwise a password with '/' or '?'
// would be read as a host and shown.
std::wstring ShownServiceHost(const std::wstring& url) {
    const std::wstring hidden =
        L"(a URL the check cannot read as scheme, host and port; not shown, it may hold a password)";
    std::wstring origin, user, password;
    const bool usable = Nv::Http::SplitProxyUrl(url, origin, user, password);
    const size_t scheme = origin.find(L"://");
    const size_t start = url.find(L"://");
    if (!usable || scheme == std::wstring::npos || start == std::wstring::npos) return hidden;
    const std::wstring shown = origin.substr(scheme + 3);
    const size_t end = url.find_first_of(L"/?#", start + 3);
    std::wstring authority = url.substr(start + 3, end == std::wstring::npos ? std::wstring::npos : end - start - 3);
    const size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos) authority.erase(0, at + 1);
    const bool secure = EqualsIgnoringCase(origin.substr(0, scheme), L"https");
    if (!IsPlainHostAndPort(shown) ||
        !EqualsIgnoringCase(WithoutDefaultPort(authority, secure), WithoutDefaultPort(shown, secure)))
        return hidden;
    return origin;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring ns = L"default";
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h") {
            std::fputws(kUsage, stdout);
            return 0;
        }
        if (arg == L"--namespace" && i + 1 < argc) {
            ns = argv[++i];
        } else {
            std::fwprintf(stderr, L"error: unknown option '%ls' (see --help)\n", arg.c_str());
            return 2;
        }
    }
    if (!NvZelLogging::IsPlainNamespaceName(ns)) {
        std::fwprintf(stderr, L"error: the namespace '%ls' is not a plain name\n", ns.c_str());
        return 2;
    }
    Line(L"Namespace", ns.empty() ? L"(empty)" : ns);
    Line(L"Log file", NvZelLogging::LogFileNameFor(ns, Nv::kProductName, Nv::kLogComponentName, 0));

    bool allLoaded = true;
    for (const Nv::CompanionInitializer& c : Nv::kCompanionInitializers) {
        DelayLoadError error = {};
        const int32_t code = InitializeDelayLoadedLibrary(ns.c_str(), c.initialize, &error);
        const wchar_t* fileName = c.library->wideFileName;
        Line(fileName, code == 0 ? L"loaded from " + LoadedFrom(fileName) : DelayLoadMeaning(code));
        allLoaded = allLoaded && code == 0;
        if (code != 0) break;  // the plugin stops at the first library that fails
    }
    if (!allLoaded) {
        Line(L"Result", L"the plugin would stop here (PluginInitialize: 1)");
        return 1;
    }

    const KivoFlag flag = ReadKivoFlag(ns);
    Line(L"Customization flag", std::wstring(flag.enabled ? L"on" : L"off") + L" (open " +
                                    std::to_wstring(flag.openCode) + L", read " + std::to_wstring(flag.readCode) +
                                    L")");

    int32_t code = 0;
    bool usable = false;
    const KivoServiceInfo info = QueryKivoServiceInfo(ns, code, usable);
    const wchar_t* codeText = ZelClientAuth_ErrorAsString(code);
    Line(L"Service information", std::to_wstring(code) + L" (" + (codeText ? codeText : L"") + L")");
    std::wstring url;
    if (code == kServiceInfoOk && !usable) {
        Line(L"Service host", L"(refused by the plugin: more headers or query parameters than it takes)");
    } else if (code == kServiceInfoOk) {
        url = info.url;
        const auto names = [](const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
            std::wstring joined;
            for (const auto& pair : pairs)
                joined += (joined.empty() ? L"" : L", ") + (pair.first.empty() ? L"?" : pair.first);
            return joined;
        };
        const std::wstring headerNames = names(info.headers);
        const std::wstring queryNames = names(info.queryParameters);
        Line(L"Service host", url.empty() ? L"(no URL)" : ShownServiceHost(url));
        Line(L"Header names", headerNames.empty() ? L"(none)" : headerNames + L" (values hidden)");
        Line(L"Query names", queryNames.empty() ? L"(none)" : queryNames + L" (values hidden)");
    }

    std::wstring proxy;
    if (!url.empty()) {
        ProxyResolver resolver(ns);
        proxy = resolver.GetProxy(url + Nv::kDevicesPath);
        Line(L"Proxy", proxy.empty() ? L"(direct)" : ShownProxy(proxy));

        // Any HTTP answer from the host shows that TCP and TLS worked.
        const Nv::UniqueHttpSession session(Nv::Http::OpenHttpSession(L"Tessaline kivo-check"));
        {
            NvHttpRequest request(session.get());
            request.SetUrl(WithoutPathAndQuery(url) + L"/");
            if (!proxy.empty()) request.SetProxy(proxy, L"");
            request.SetMethod(HttpMethod::Head);
            request.SetTimeouts(10, 10, 10);
            const HttpResult result = request.Send(static_cast<HANDLE>(nullptr));
            const bool answered = result == HttpResult::Success || result == HttpResult::HttpError;
            // A refused redirect names the peer's origin, which may echo what the
            // service received from the plugin.
            Line(L"Connection", answered ? L"succeeded (HTTP " + std::to_wstring(request.GetStatusCode()) + L")"
                                         : L"failed: " + Utf8ToWide(MaskedText(WideToUtf8(request.GetErrorDetails()),
                                                                               info.SecretTexts())));
        }
    }
    return 0;
}
