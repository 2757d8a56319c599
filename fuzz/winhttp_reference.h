#pragma once
// What WinHTTP itself cracks of a URL: the reference that the harnesses
// compare the product against, since the engine connects to and sends what
// WinHTTP cracks. Windows only (the MinGW replays).

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

namespace fuzz {

struct WinHttpCracked {
    bool ok = false;  // cracked, and the scheme is http or https
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    std::wstring extra;  // the query and fragment, as WinHTTP splits them
};

inline WinHttpCracked CrackAsWinHttp(const std::wstring& url) {
    WinHttpCracked result;
    std::vector<wchar_t> host(url.size() + 1), path(url.size() + 1), extra(url.size() + 1);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = static_cast<DWORD>(host.size());
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return result;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return result;
    result.ok = true;
    result.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    result.host.assign(host.data(), parts.dwHostNameLength);
    result.port = parts.nPort;
    result.path.assign(path.data(), parts.dwUrlPathLength);
    result.extra.assign(extra.data(), parts.dwExtraInfoLength);
    return result;
}

}  // namespace fuzz
