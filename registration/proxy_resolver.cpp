/*
 * Forwards to the library's C calls over one session handle: GetProxyEx names the server and then
 * asks for its proxy, while the outcome reports and Reset pass nothing but that handle.
 */
#include "registration/proxy_resolver.h"

#include "delayload/proxy_resolver_api.h"

namespace {
constexpr int32_t kOk = 0;
constexpr int32_t kFailedWithNote = 3;
}  // namespace

ProxyResolver::ProxyResolver(const std::wstring& name) : session_(ZelProxyResolver_OpenSession(name.c_str())) {}

ProxyResolver::~ProxyResolver() {
    if (session_) ZelProxyResolver_CloseSession(session_);
    session_ = nullptr;
}

std::wstring ProxyResolver::GetProxy(const std::wstring& url) { return GetProxyEx(url, 0); }

std::wstring ProxyResolver::GetProxyEx(const std::wstring& url, int32_t option) {
    std::wstring result;
    if (!session_) return result;
    // The server must be set before the query below; if the library refuses it, the result stays
    // empty.
    if (!url.empty() && ZelProxyResolver_SetServerEx(session_, url.c_str(), option) != kOk) return result;
    const wchar_t* text = nullptr;
    // The text stays the library's: copy it before anything else calls in.
    if (ZelProxyResolver_GetProxy(session_, &text) == kOk && text) result = text;
    return result;
}

bool ProxyResolver::ProxyFailed(bool* flag) {
    if (!session_) return false;
    const int32_t r = ZelProxyResolver_ProxyFailed(session_);
    // Written even when the report fails: 0 returns true with flag false, 3 true with true, 5
    // false with false.
    if (flag) *flag = (r == kFailedWithNote);
    return r == kOk || r == kFailedWithNote;
}

bool ProxyResolver::ProxySucceeded() { return session_ && ZelProxyResolver_ProxySucceeded(session_) == kOk; }

void ProxyResolver::Reset() {
    // session_ is kept, so later calls use the same handle.
    if (session_) ZelProxyResolver_Reset(session_);
}
