// The HTTP session all requests of one owner share: its opening, and a close
// that returns once WinHTTP needs nothing more of this module.

#include "http/winhttp_handles.h"

#include "common/os_version.h"
#include "common/unique_handle.h"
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
// How long it then waits for WinHTTP to report that the session's last
// callback has returned: by then nothing is open, so it comes at once.
constexpr DWORD kLastCallbackWaitMs = 1000;

namespace {

// Keeps the module mapped for good, so the status callback stays there for
// WinHTTP's late notifications.
void PinThisModule() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinThisModule), &self);
}

}  // namespace

void CloseHttpSession(HINTERNET session) {
    if (!session) return;
    // WINHTTP_OPTION_UNLOAD_NOTIFY_EVENT (WinHTTP Option Flags): "set when
    // the last callback has completed" for the session. An exchange's
    // closing notification is the last WinHTTP sends for its handles, but
    // it is raised from inside the callback, a few instructions before the
    // callback returns; only this event says that WinHTTP's thread has left
    // this module. "The event cannot be closed until after it has been set",
    // so on every path where it was not seen set it is left open.
    UniqueEvent lastCallback(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE eventHandle = lastCallback.get();
    const bool notified = eventHandle != nullptr && WinHttpSetOption(session, WINHTTP_OPTION_UNLOAD_NOTIFY_EVENT,
                                                                     &eventHandle, sizeof(eventHandle));
    WinHttpCloseHandle(session);
    // Each exchange's closing first: the wait for it has the bounds above,
    // and an exchange still open after them (Wine 8.0 and 10.0 abort a
    // blocked receive only at its time-out, up to a minute; Windows ends it
    // at the close) would hold up the caller, and the host's PluginDestroy,
    // for that long. The module is pinned instead.
    if (OpenExchanges().WaitUntilNone(session, kSettleWaitMs, kAbandonedWaitMs) && notified &&
        WaitForSingleObject(eventHandle, kLastCallbackWaitMs) == WAIT_OBJECT_0)
        return;
    if (notified) (void)lastCallback.release();
    PinThisModule();
}

}  // namespace Nv::Http
