#include "http/proxy_resolver.h"

ProxyResolver::ProxyResolver(const std::wstring& name) : session_(ZelProxyResolver_OpenSession(name.c_str())) {}

ProxyResolver::~ProxyResolver() {
    if (session_) ZelProxyResolver_CloseSession(session_);
    session_ = nullptr;
}

std::wstring ProxyResolver::GetProxy(const std::wstring& serverUrl) { return GetProxyEx(serverUrl, 0); }

std::wstring ProxyResolver::GetProxyEx(const std::wstring& serverUrl, int32_t option) {
    std::wstring proxy;
    if (!session_) return proxy;
    if (!serverUrl.empty() && ZelProxyResolver_SetServerEx(session_, serverUrl.c_str(), option) != 0) return proxy;
    const wchar_t* text = nullptr;
    // The text stays the library's: copied at once.
    if (ZelProxyResolver_GetProxy(session_, &text) == 0 && text) proxy = text;
    return proxy;
}

bool ProxyResolver::ProxyFailed(bool* flag) {
    if (!session_) return false;
    const int32_t answer = ZelProxyResolver_ProxyFailed(session_);
    if (flag) *flag = answer == 3;
    return answer == 0 || answer == 3;
}

bool ProxyResolver::ProxySucceeded() { return session_ && ZelProxyResolver_ProxySucceeded(session_) == 0; }

void ProxyResolver::Reset() {
    if (session_) ZelProxyResolver_Reset(session_);
}
