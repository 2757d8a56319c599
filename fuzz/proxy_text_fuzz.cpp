// Proxy texts: any text, and texts built from a user name, a password, a
// host and a port with every reserved character of the credentials
// %-escaped. Properties:
// - the proxy URL carries no credentials and names the text's host and port
//   as WinHttpCrackUrl reads them;
// - built texts give back exactly the user name and password they were
//   built from (split before decoding: an escaped '@', ':' or '/' stays);
// - a refused text leaves all three outputs empty.

#include "fuzz/fuzz_input.h"
#include "http/http_url.h"
#include "registry/text_conversion.h"

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

namespace {

using Nv::Http::SplitProxyUrl;

// %XX of the UTF-8 of every unit that is not unreserved (RFC 3986).
std::wstring Escape(const std::wstring& text) {
    std::wstring escaped;
    for (const unsigned char byte : WideToUtf8(text)) {
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            escaped += static_cast<wchar_t>(byte);
        } else {
            static const wchar_t kHex[] = L"0123456789ABCDEF";
            escaped += L'%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        }
    }
    return escaped;
}

// Printable ASCII and a few other units, no zero.
std::wstring Credential(fuzz::FuzzInput& in) {
    std::wstring text;
    const size_t count = in.Count(16);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = in.Byte();
        text += c >= 0x20 && c < 0x7F ? static_cast<wchar_t>(c) : c < 0x20 ? L'\u00e9' : L'\u20ac';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint8_t shape = in.Byte();
    std::wstring text, user, password;
    const bool built = shape & 1;
    if (built) {
        user = Credential(in);
        password = Credential(in);
        static const wchar_t* const kHosts[] = {L"proxy.invalid", L"127.0.0.1", L"p"};
        text = (shape & 2 ? L"https://" : shape & 4 ? L"http://" : L"") + Escape(user);
        if (shape & 8 || !password.empty()) text += L":" + Escape(password);
        text += L"@";
        text += kHosts[(shape >> 4) % 3];
        if (shape & 64) text += L":" + std::to_wstring(in.Unit() % 65535 + 1);
        if (shape & 128) text += L"/path?q#f";
    } else {
        text = in.WideText(96);
    }

    std::wstring proxy = L"x", splitUser = L"x", splitPassword = L"x";
    const bool ok = SplitProxyUrl(text, proxy, splitUser, splitPassword);
    const std::string detail = WideToUtf8(text) + " -> " + WideToUtf8(proxy) + " user " + WideToUtf8(splitUser) +
                               " password " + WideToUtf8(splitPassword);
    if (!ok) {
        FUZZ_CHECK(proxy.empty() && splitUser.empty() && splitPassword.empty(), detail);
        FUZZ_CHECK(!built || user.empty(), detail);  // a built text with credentials always cracks
        return 0;
    }
    FUZZ_CHECK(proxy.find(L'@') == std::wstring::npos, detail);
    if (built) {
        FUZZ_CHECK(splitUser == user, detail);
        FUZZ_CHECK(splitPassword == password, detail);
    }
    // The proxy URL names the host and port the text does.
    std::wstring withScheme = text;
    Nv::Http::EnsureScheme(withScheme);
    const auto crack = [](const std::wstring& url, std::wstring& host, INTERNET_PORT& port) {
        std::vector<wchar_t> hostBuffer(url.size() + 1);
        URL_COMPONENTS parts = {};
        parts.dwStructSize = sizeof(parts);
        parts.lpszHostName = hostBuffer.data();
        parts.dwHostNameLength = static_cast<DWORD>(hostBuffer.size());
        if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;
        host.assign(hostBuffer.data(), parts.dwHostNameLength);
        port = parts.nPort;
        return true;
    };
    std::wstring textHost, proxyHost;
    INTERNET_PORT textPort = 0, proxyPort = 0;
    FUZZ_CHECK(crack(withScheme, textHost, textPort), detail);
    FUZZ_CHECK(crack(proxy, proxyHost, proxyPort), detail);
    FUZZ_CHECK(textHost == proxyHost && textPort == proxyPort, detail);
    return 0;
}
