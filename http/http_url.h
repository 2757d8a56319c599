#pragma once
// Text handling of the HTTP client: default scheme, proxy texts and response
// header entries. Pure functions over WinHTTP's URL cracker; any thread.

#include "http/http_request.h"

#include <string>

// Puts "http://" in front of a non-empty text that has no "://" anywhere.
void EnsureScheme(std::wstring& text);

// Turns a proxy text ("host:port", "http://user:pass@host:port/...") into a
// proxy URL of scheme, host and port, and the percent-decoded user name and
// password. False, with all three outputs empty, when the text cannot be
// cracked, names no host, or the URL cannot be rebuilt.
bool SplitProxyUrl(const std::wstring& text, std::wstring& proxy, std::wstring& user, std::wstring& password);

// Adds one raw header entry ("Name: value") to headers. The name is kept as
// received; blanks after the colon are skipped, everything else of the value
// stays. Entries without a colon or without a value are skipped, and a name
// already present keeps its first value.
void ParseHeaderEntry(const std::wstring& entry, HeaderMap& headers);
