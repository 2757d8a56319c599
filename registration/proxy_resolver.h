#pragma once
// ProxyResolver: asks the product's proxy-resolver library which proxy to use
// for a server URL and tells it afterwards whether that proxy worked. The
// program keeps no proxy list of its own; which proxy is named is the
// library's business.
//
// Owns one library session (null when the open failed; every operation then
// does nothing and reports an empty proxy or false). No lock: one thread at a
// time (the agent's scheduler thread).

#include <windows.h>

#include <string>

typedef struct ZelProxyResolverSession_* ZelProxyResolverSession;

class ProxyResolver {
public:
    explicit ProxyResolver(const std::wstring& name);
    virtual ~ProxyResolver();
    ProxyResolver(const ProxyResolver&) = delete;
    ProxyResolver& operator=(const ProxyResolver&) = delete;

    // The proxy text for url (option 0); empty for a direct connection.
    virtual std::wstring GetProxy(const std::wstring& url);
    // An empty url asks the library without naming a new server.
    virtual std::wstring GetProxyEx(const std::wstring& url, int32_t option);
    // True when the library took the report; flag (if given) tells whether it
    // answered 3. A null session leaves flag untouched.
    virtual bool ProxyFailed(bool* flag = nullptr);
    virtual bool ProxySucceeded();
    virtual void Reset();

private:
    ZelProxyResolverSession session_ = nullptr;
};
