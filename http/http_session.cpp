// The HTTP session all requests of one owner share: its opening, and a close
// that returns once WinHTTP needs nothing more of this module.

#include "http/winhttp_handles.h"

#include "common/os_version.h"
#include "http/open_exchanges.h"

#include <string>

namespace Nv::Http {

OpenExchangeCounts& OpenExchanges() {
    static OpenExchangeCounts counts;
    return counts;
}

std::wstring UserAgentPlatform() {
    // Both version queries failing leaves zeros, as an unfilled record would.
    const std::string known = Nv::OsVersionText();
    const std::string version = known.empty() ? "0.0.0" : known;
    return L"Windows/" + std::wstring(version.begin(), version.end()) + L" WinHTTP";
}

HINTERNET OpenHttpSession(const std::wstring& userAgentPrefix) {
    const std::wstring userAgent = userAgentPrefix + L" " + UserAgentPlatform();

    HINTERNET session = WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session) {
        // A preference: a WinHTTP that refuses it (Wine 8.0 and 10.0 do)
        // still serves the session. TLS 1.2 is no preference: each secure
        // exchange requires it (RequireTls12).
        DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
        WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2));
    }
    return session;
}

// How long CloseHttpSession waits for the closing of exchanges still open:
// one that ended at a notification gets its closing as soon as WinHTTP's
// thread has left the callback (a bound for a loaded machine); one closed
// while an operation was outstanding only 0.5 s, since Wine ends a blocked
// receive only at its time-out (Windows ends it at the close).
constexpr DWORD kSettleWaitMs = 5000;
constexpr DWORD kAbandonedWaitMs = 500;

void CloseHttpSession(HINTERNET session) {
    if (!session) return;
    WinHttpCloseHandle(session);
    // WinHTTP calls into this module only through the status callback of
    // the request handles, and a handle's closing notification is the last
    // it sends for it: once each exchange of the session has seen its own,
    // the session needs nothing more of this module.
    if (OpenExchanges().WaitUntilNone(session, kSettleWaitMs, kAbandonedWaitMs)) return;

    // Wine (8.0 and 10.0) aborts a blocked receive only at its time-out (up to
    // a minute; Windows ends it at the close), so a cancelled exchange with a
    // silent server would hold up the caller, and the host's PluginDestroy,
    // for that long. Instead this module is pinned, so the status callback
    // stays mapped for WinHTTP's late notifications.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CloseHttpSession), &self);
}

}  // namespace Nv::Http
