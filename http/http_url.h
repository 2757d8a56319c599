#pragma once
// Text handling of the HTTP client: default scheme, proxy texts and response
// header entries. Pure functions over WinHTTP's URL cracker; any thread.

#include "http/http_request.h"

#include <string>

namespace Nv::Http {

// Puts "http://" in front of a non-empty text that has no "://" anywhere.
void EnsureScheme(std::wstring& text);

// Turns a proxy text ("host:port", "http://user:pass@host:port/...") into a
// proxy URL of scheme, host and port, and the percent-decoded (UTF-8) user name and
// password. False, with all three outputs empty, when the text cannot be
// cracked, names no host, or the URL cannot be rebuilt.
bool SplitProxyUrl(const std::wstring& text, std::wstring& proxy, std::wstring& user, std::wstring& password);

// Scheme, host and port: what a redirect may not change.
struct UrlOrigin {
    bool secure = false;
    std::wstring host;
    uint16_t port = 0;
};

// Resolves a redirect location against the current origin and path: an
// absolute http(s) URL gives its own origin, a network-path reference
// ("//host...") keeps the scheme, any other relative reference keeps the
// origin. path receives the target's path and query (no fragment). False for
// a location that names another scheme or cannot be read (the redirect is to
// be refused; target's host is empty then).
bool ResolveRedirect(const std::wstring& location, const UrlOrigin& current, const std::wstring& currentPath,
                     UrlOrigin& target, std::wstring& path);
// Same scheme, same port and the same host ignoring ASCII case.
bool IsSameOrigin(const UrlOrigin& a, const UrlOrigin& b);
// "scheme://host:port", with every unit outside printable ASCII shown as '?',
// so that the text can go into a log record as it is.
std::wstring OriginText(const UrlOrigin& origin);

// Adds one raw header entry ("Name: value") to headers. The name is kept as
// received; blanks after the colon are skipped, everything else of the value
// stays. Entries without a colon or without a value are skipped, and a name
// already present keeps its first value.
void ParseHeaderEntry(const std::wstring& entry, HeaderMap& headers);

}  // namespace Nv::Http
