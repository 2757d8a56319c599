// Redirect resolution and the same-origin check, against a reference: the
// location resolved by RFC 3986's rules against the current URL, then
// cracked by WinHttpCrackUrl, as WinHTTP itself reads the target (under
// Wine, the real one). Properties:
// - a redirect that is followed (resolved and same origin) names, by the
//   reference, the current scheme, host and port;
// - its path starts with '/', holds no fragment, and is the reference's
//   path and query (but for "\/", "/\" and "\\" at the start, which clients
//   read as naming a host: the check then reads the host from there);
// - a refused location names no origin or another one;
// - OriginText shows only printable ASCII.

#include "fuzz/fuzz_input.h"
#include "fuzz/winhttp_reference.h"
#include "http/http_url.h"
#include "registry/text_conversion.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Nv::Http::IsSameOrigin;
using Nv::Http::OriginText;
using Nv::Http::ResolveRedirect;
using Nv::Http::UrlOrigin;

const wchar_t* const kHosts[] = {L"svc.example",   L"K.Example", L"127.0.0.1",
                                 L"other.example", L"xn--k-0ga", L"k.example"};

// A location as servers write them: mostly URL characters, sometimes any unit.
std::wstring LocationText(fuzz::FuzzInput& in, size_t limit) {
    static const wchar_t kPieces[][16] = {L"http://", L"https://", L"//",   L"\\\\", L"/",         L"\\",
                                          L"?",       L"#",        L":",    L"@",    L"k.example", L"other.example",
                                          L"..",      L"%2F",      L":443", L":80"};
    std::wstring text;
    const size_t count = in.Count(limit);
    for (size_t i = 0; i < count && !in.empty(); ++i) {
        const uint8_t choice = in.Byte();
        if (choice < 0x80)
            text += static_cast<wchar_t>(choice ? choice : L'a');
        else if (choice < 0xF0)
            text += kPieces[choice % 16];
        else
            text += static_cast<wchar_t>(in.Unit() | 1);  // never zero
    }
    return text;
}

bool HasScheme(const std::wstring& text) {
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (text.empty() || !iswalpha(text[0]) || text[0] > 0x7F) return false;
    for (size_t i = 1; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L':') return true;
        if (!(c < 0x80 && (iswalnum(c) || c == L'+' || c == L'-' || c == L'.'))) return false;
    }
    return false;
}

struct Cracked {
    bool ok = false;
    UrlOrigin origin;
    std::wstring pathAndQuery;
};

Cracked Crack(const std::wstring& url) {
    Cracked result;
    const fuzz::WinHttpCracked parts = fuzz::CrackAsWinHttp(url);
    if (!parts.ok) return result;
    result.ok = true;
    result.origin.secure = parts.secure;
    result.origin.host = parts.host;
    result.origin.port = parts.port;
    result.pathAndQuery = parts.path + parts.extra;
    result.pathAndQuery.erase(std::min(result.pathAndQuery.find(L'#'), result.pathAndQuery.size()));
    if (result.pathAndQuery.empty() || result.pathAndQuery[0] != L'/') result.pathAndQuery.insert(0, L"/");
    return result;
}

// The target URL by RFC 3986 (no dot-segment removal: neither side does it).
std::wstring Resolve(const std::wstring& location, const UrlOrigin& current, const std::wstring& currentPath) {
    const std::wstring scheme = current.secure ? L"https:" : L"http:";
    if (HasScheme(location)) return location;
    if (location.size() >= 2 && location[0] == L'/' && location[1] == L'/') return scheme + location;
    const std::wstring base = scheme + L"//" + current.host + L":" + std::to_wstring(current.port);
    const std::wstring basePath = currentPath.substr(0, currentPath.find_first_of(L"?#"));
    if (location.empty() || location[0] == L'#') return base + currentPath;
    if (location[0] == L'/') return base + location;
    if (location[0] == L'?') return base + basePath + location;
    return base + basePath.substr(0, basePath.rfind(L'/') + 1) + location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    UrlOrigin current;
    const uint8_t shape = in.Byte();
    current.secure = shape & 1;
    current.host = kHosts[(shape >> 1) % std::size(kHosts)];
    current.port = (shape & 0x80) ? static_cast<uint16_t>(in.Unit()) : (current.secure ? 443 : 80);
    if (current.port == 0) current.port = 1;
    std::wstring currentPath = L"/" + LocationText(in, 24);
    currentPath.erase(std::min(currentPath.find(L'#'), currentPath.size()));
    const std::wstring location = LocationText(in, 48);

    UrlOrigin target;
    std::wstring path;
    const bool resolved = ResolveRedirect(location, current, currentPath, target, path);
    const std::string detail = WideToUtf8(location) + " from " + WideToUtf8(current.host) + WideToUtf8(currentPath) +
                               " -> " + WideToUtf8(target.host) + ":" + std::to_string(target.port) + " " +
                               WideToUtf8(path);
    for (const wchar_t c : OriginText(target)) FUZZ_CHECK(c >= 0x20 && c < 0x7F, detail);
    if (!resolved) {
        FUZZ_CHECK(target.host.empty() && path.empty(), detail);
        return 0;
    }
    FUZZ_CHECK(!path.empty() && path[0] == L'/' && path.find(L'#') == std::wstring::npos, detail);
    if (!IsSameOrigin(target, current)) return 0;

    // Followed: by WinHTTP's own reading the target is where the connection already goes.
    const Cracked reference = Crack(Resolve(location, current, currentPath));
    FUZZ_CHECK(reference.ok, detail);
    FUZZ_CHECK(IsSameOrigin(reference.origin, current),
               detail + " but WinHTTP reads " + WideToUtf8(reference.origin.host));
    // A location that starts with two slashes of either kind names a host,
    // as clients read it (RFC 3986 reads "\/" as a path): the path is the
    // reference's only where both read a path.
    const bool backslashHost = location.size() >= 2 && (location[0] == L'/' || location[0] == L'\\') &&
                               (location[1] == L'/' || location[1] == L'\\') && location.compare(0, 2, L"//") != 0;
    if (!backslashHost)
        FUZZ_CHECK(reference.pathAndQuery == path, detail + " but WinHTTP reads " + WideToUtf8(reference.pathAndQuery));
    return 0;
}
