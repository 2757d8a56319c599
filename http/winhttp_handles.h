#pragma once
// Owners for WinHTTP handles, and the session that all requests of one owner
// share. Apart from common/unique_handle.h so that only the users of the HTTP
// client pull in WinHTTP.

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "common/unique_handle.h"

#include <string>

namespace Nv::Http {

// The platform part of every User-Agent: "Windows/<major>.<minor>.<build>
// WinHTTP", the true version (Nv::OsVersionText), zeros when it is unknown.
std::wstring UserAgentPlatform();
// Opens the asynchronous session all requests of one owner share; null on
// failure. The User-Agent is prefix, a blank, then UserAgentPlatform().
// TLS 1.2 only is required by each secure exchange, which fails, sending
// nothing, where the session cannot be limited to it.
HINTERNET OpenHttpSession(const std::wstring& userAgentPrefix);
// Closes the session and returns once every exchange of it has had its
// request handle's closing notification, or after 0.5 s; in the latter case
// (a receive Wine has not aborted yet) the module holding the status
// callback is pinned so that late notifications stay safe. Null is fine.
void CloseHttpSession(HINTERNET session);

}  // namespace Nv::Http

namespace Nv {

struct InternetHandleTraits {  // connections and requests
    static HINTERNET empty() noexcept { return nullptr; }
    static void close(HINTERNET h) noexcept { ::WinHttpCloseHandle(h); }
};
struct HttpSessionTraits {  // a session from OpenHttpSession
    static HINTERNET empty() noexcept { return nullptr; }
    static void close(HINTERNET h) noexcept { Http::CloseHttpSession(h); }
};

struct CertContextTraits {  // a certificate context WinHTTP hands out
    static PCCERT_CONTEXT empty() noexcept { return nullptr; }
    static void close(PCCERT_CONTEXT context) noexcept { ::CertFreeCertificateContext(context); }
};

using UniqueInternet = UniqueHandle<HINTERNET, InternetHandleTraits>;
using UniqueHttpSession = UniqueHandle<HINTERNET, HttpSessionTraits>;
using UniqueCertContext = UniqueHandle<PCCERT_CONTEXT, CertContextTraits>;

}  // namespace Nv
