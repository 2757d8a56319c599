// URLs, proxy texts, the effective URL and response headers. Cracking and
// rebuilding go through WinHTTP's own functions so that the request sees URLs
// exactly as WinHTTP will.

#include "http/http_url.h"

#include "common/multi_string.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

namespace Nv::Http {

namespace {

constexpr DWORD kHostBufferForUrl = 255;    // host names up to 254 characters
constexpr DWORD kHostBufferForProxy = 254;  // host names up to 253 characters

}  // namespace

void EnsureScheme(std::wstring& text) {
    if (text.empty()) return;
    if (text.find(L"://") == std::wstring::npos) text.insert(0, L"http://");
}

namespace {

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// The %XX escapes of a URL's user information, read as UTF-8 (what the URL
// standard escapes); invalid sequences become U+FFFD. Everything else stays.
std::wstring PercentDecode(std::wstring_view text) {
    std::wstring decoded;
    std::string bytes;  // a run of escaped bytes, converted as one
    const auto flush = [&] {
        if (bytes.empty()) return;
        const int size = static_cast<int>(bytes.size());
        std::vector<wchar_t> wide(bytes.size());  // a byte gives at most one unit
        const int units = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, wide.data(), size);
        decoded.append(wide.data(), units > 0 ? static_cast<size_t>(units) : 0);
        bytes.clear();
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == L'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 3;
            continue;
        }
        flush();
        decoded.push_back(text[i++]);
    }
    flush();
    return decoded;
}

}  // namespace

bool SplitProxyUrl(const std::wstring& text, std::wstring& proxy, std::wstring& user, std::wstring& password) {
    proxy.clear();
    user.clear();
    password.clear();
    // No proxy named: nothing to crack.
    if (text.empty()) return false;

    std::wstring url = text;
    EnsureScheme(url);
    const DWORD room = static_cast<DWORD>(url.size() + 1);
    std::vector<wchar_t> scheme(room), userName(room), pass(room);
    wchar_t host[kHostBufferForProxy] = {};

    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme.data();
    parts.dwSchemeLength = room;
    parts.lpszHostName = host;
    parts.dwHostNameLength = kHostBufferForProxy;
    parts.lpszUserName = userName.data();
    parts.dwUserNameLength = room;
    parts.lpszPassword = pass.data();
    parts.dwPasswordLength = room;
    // Cracked as written and decoded here: Wine's ICU_DECODE decodes the
    // whole text before it splits it, so an escaped '@', ':' or '/' in the
    // credentials would end them there.
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.dwHostNameLength == 0) return false;
    // A second '@' (one the text left unescaped in the password): Wine splits
    // at the first, and the rest of the password would be read as the host
    // and travel in the proxy URL.
    if (std::wstring_view(host, parts.dwHostNameLength).find(L'@') != std::wstring_view::npos) return false;

    std::wstring crackedUser = PercentDecode({userName.data(), parts.dwUserNameLength});
    std::wstring crackedPassword = PercentDecode({pass.data(), parts.dwPasswordLength});

    // The proxy URL carries no credentials: WinHTTP gets them separately
    // after a 407, and they must not travel in a text that may be shown.
    parts.lpszUserName = nullptr;
    parts.dwUserNameLength = 0;
    parts.lpszPassword = nullptr;
    parts.dwPasswordLength = 0;
    // Sized by what WinHttpCreateUrl asks for: the rebuilt URL may be longer
    // than the text (an empty port is written out), one more unit for the
    // terminator whether the count holds it or not.
    DWORD needed = 0;
    if (WinHttpCreateUrl(&parts, 0, nullptr, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<wchar_t> rebuilt(static_cast<size_t>(needed) + 1, L'\0');
    DWORD rebuiltLength = static_cast<DWORD>(rebuilt.size());
    if (!WinHttpCreateUrl(&parts, 0, rebuilt.data(), &rebuiltLength)) return false;

    proxy.assign(rebuilt.data(), wcsnlen(rebuilt.data(), rebuilt.size()));
    user = std::move(crackedUser);
    password = std::move(crackedPassword);
    return true;
}

namespace {

bool IsSlash(wchar_t c) { return c == L'/' || c == L'\\'; }

// Scheme, host, port, and path followed by query and fragment of an http or
// https URL, cracked as WinHTTP will read it (no decoding); user information
// is not asked for.
bool CrackHttpUrl(const std::wstring& url, UrlOrigin& origin, std::wstring& path) {
    const DWORD room = static_cast<DWORD>(url.size() + 1);
    wchar_t host[kHostBufferForUrl] = {};
    std::vector<wchar_t> urlPath(room), extra(room);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = kHostBufferForUrl;
    parts.lpszUrlPath = urlPath.data();
    parts.dwUrlPathLength = room;
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = room;
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        return false;
    origin.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    origin.host.assign(host, parts.dwHostNameLength);
    origin.port = parts.nPort;
    path.assign(urlPath.data(), parts.dwUrlPathLength).append(extra.data(), parts.dwExtraInfoLength);
    return true;
}

// A redirect to an absolute URL: one that names no host cannot be followed.
bool CrackTarget(const std::wstring& url, UrlOrigin& origin, std::wstring& path) {
    if (!CrackHttpUrl(url, origin, path) || origin.host.empty()) return false;
    if (path.empty() || path[0] != L'/') path.insert(0, L"/");
    return true;
}

}  // namespace

bool ResolveRedirect(const std::wstring& location, const UrlOrigin& current, const std::wstring& currentPath,
                     UrlOrigin& target, std::wstring& path) {
    target = UrlOrigin{};
    path.clear();
    // A scheme is what comes before a ':' that is ahead of any '/', '?' or '#'.
    const size_t colon = location.find(L':');
    const size_t delimiter = location.find_first_of(L"/\\?#");
    const bool hasScheme = colon != std::wstring::npos && colon > 0 &&
                           (delimiter == std::wstring::npos || colon < delimiter);
    bool resolved;
    if (hasScheme) {
        resolved = CrackTarget(location, target, path);
    } else if (location.size() >= 2 && IsSlash(location[0]) && IsSlash(location[1])) {
        // Clients read a backslash as a slash here, so "/\\host" names a host too.
        resolved = CrackTarget((current.secure ? L"https://" : L"http://") + location.substr(2), target, path);
    } else {
        target = current;
        resolved = true;
        const std::wstring base = currentPath.substr(0, currentPath.find_first_of(L"?#"));
        if (location.empty() || location[0] == L'#')
            path = currentPath;
        else if (location[0] == L'/')
            path = location;
        else if (location[0] == L'?')
            path = base + location;
        else
            path = base.substr(0, base.rfind(L'/') + 1) + location;  // beside the current document
        if (path.empty() || path[0] != L'/') path.insert(0, L"/");
    }
    if (!resolved) {
        target = UrlOrigin{};
        path.clear();
        return false;
    }
    path.erase(std::min(path.find(L'#'), path.size()));  // fragments stay with the client
    return true;
}

bool IsSameOrigin(const UrlOrigin& a, const UrlOrigin& b) {
    if (a.secure != b.secure || a.port != b.port || a.host.size() != b.host.size()) return false;
    for (size_t i = 0; i < a.host.size(); ++i) {
        wchar_t x = a.host[i], y = b.host[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

std::wstring OriginText(const UrlOrigin& origin) {
    std::wstring text = origin.secure ? L"https://" : L"http://";
    for (wchar_t c : origin.host) text.push_back(c >= 0x20 && c < 0x7F ? c : L'?');
    return text.append(L":").append(std::to_wstring(origin.port));
}

void ParseHeaderEntry(const std::wstring& entry, HeaderMap& headers) {
    const size_t colon = entry.find(L':');
    if (colon == std::wstring::npos) return;
    const size_t value = entry.find_first_not_of(L' ', colon + 1);
    if (value == std::wstring::npos) return;
    headers.emplace(entry.substr(0, colon), entry.substr(value));  // keeps an existing name
}

}  // namespace Nv::Http

using Nv::Http::CrackHttpUrl;
using Nv::Http::EnsureScheme;
using Nv::Http::ParseHeaderEntry;
using Nv::Http::UrlOrigin;

bool NvHttpRequest::SetUrl(const std::wstring& url) {
    RequestState& s = *state_;
    std::wstring u = url;
    EnsureScheme(u);
    UrlOrigin origin;
    std::wstring path;
    if (CrackHttpUrl(u, origin, path)) {
        s.host = std::move(origin.host);
        s.port = origin.port;
        s.secure = origin.secure;
        s.path = std::move(path);
        return true;
    }
    s.host.clear();
    s.path.clear();
    return false;
}

void NvHttpRequest::UpdateEffectiveUrl() {
    RequestState& s = *state_;
    DWORD size = 0;
    WinHttpQueryOption(s.request, WINHTTP_OPTION_URL, nullptr, &size);
    const DWORD sizeError = GetLastError();
    const std::wstring previous = s.effectiveUrl;
    if (sizeError == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<wchar_t> url(size / sizeof(wchar_t) + 1, L'\0');
        DWORD bytes = size;
        if (WinHttpQueryOption(s.request, WINHTTP_OPTION_URL, url.data(), &bytes))
            s.effectiveUrl.assign(url.data(), wcsnlen(url.data(), url.size()));
        else
            RecordError(GetLastError(), L"WinHttpQueryOption[url]");
    } else if (sizeError == ERROR_INVALID_PARAMETER) {
        // Wine 8.0's WinHTTP has no URL option on request handles (87;
        // Wine 10.0 and Windows answer it). WinHTTP
        // follows no redirect of its own here, so the request it answered is
        // the one the engine opened; named as WinHTTP names it (the port only
        // when it is not the scheme's default).
        const bool defaultPort = s.port == (s.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
        s.effectiveUrl.assign(s.secure ? L"https://" : L"http://").append(s.host);
        if (!defaultPort) s.effectiveUrl.append(L":").append(std::to_wstring(s.port));
        s.effectiveUrl.append(s.targetPath);
    } else {
        RecordError(sizeError, L"WinHttpQueryOption[url]");
        return;
    }

    // A new target (first response or a redirect) may need its own proxy
    // authentication.
    if (s.effectiveUrl != previous) s.proxyAuthScheme = 0;
}

bool NvHttpRequest::ProcessResponseHeaders() {
    RequestState& s = *state_;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(s.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        RecordError(GetLastError(), L"WinHttpQueryHeaders");
        s.statusCode = 0;
        return false;
    }
    s.statusCode = status;

    DWORD contentLength = 0;
    size = sizeof(contentLength);
    s.contentLength = WinHttpQueryHeaders(s.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                          WINHTTP_HEADER_NAME_BY_INDEX, &contentLength, &size, WINHTTP_NO_HEADER_INDEX)
                          ? contentLength
                          : 0xFFFFFFFF;

    s.lastModified = 0;
    SYSTEMTIME modified = {};
    size = sizeof(modified);
    FILETIME fileTime = {};
    if (WinHttpQueryHeaders(s.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                            WINHTTP_HEADER_NAME_BY_INDEX, &modified, &size, WINHTTP_NO_HEADER_INDEX) &&
        SystemTimeToFileTime(&modified, &fileTime)) {
        s.lastModified = (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    }

    DWORD rawSize = 0;
    const BOOL sized = WinHttpQueryHeaders(s.request, WINHTTP_QUERY_RAW_HEADERS, WINHTTP_HEADER_NAME_BY_INDEX,
                                           WINHTTP_NO_OUTPUT_BUFFER, &rawSize, WINHTTP_NO_HEADER_INDEX);
    if (sized || GetLastError() != ERROR_INSUFFICIENT_BUFFER || rawSize == 0) {
        RecordError(GetLastError(), L"WinHttpQueryHeaders");
        return false;
    }
    const size_t units = rawSize / sizeof(wchar_t);
    std::vector<wchar_t> raw(units + 1, L'\0');  // one spare unit: the size may be odd
    DWORD rawBytes = rawSize;
    if (!WinHttpQueryHeaders(s.request, WINHTTP_QUERY_RAW_HEADERS, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawBytes,
                             WINHTTP_NO_HEADER_INDEX)) {
        RecordError(GetLastError(), L"WinHttpQueryHeaders");
        return false;
    }

    HeaderMap headers;
    for (const std::wstring& entry : Nv::SplitMultiString(raw.data(), units)) ParseHeaderEntry(entry, headers);
    s.responseHeaders = std::move(headers);
    return true;
}
