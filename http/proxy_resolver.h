#pragma once
// ProxyResolver: asks the product's proxy-resolver library which proxy to use
// for a server URL and reports back whether it worked. Which proxy is named,
// and what a report changes, is the library's business; the program keeps no
// proxy list of its own.
//
// Owns one library session for its lifetime. A session that could not be
// opened is accepted: every operation then does nothing and answers an empty
// proxy or false. Not thread-safe: the owner calls it from one thread (the
// agent's scheduler thread). Writes no log records.

#include "delayload/proxy_resolver_api.h"

#include <cstdint>
#include <string>

class ProxyResolver {
public:
    // name: the host's namespace, passed to the library unchanged.
    explicit ProxyResolver(const std::wstring& name);
    virtual ~ProxyResolver();
    ProxyResolver(const ProxyResolver&) = delete;
    ProxyResolver& operator=(const ProxyResolver&) = delete;

    // GetProxyEx(serverUrl, 0).
    virtual std::wstring GetProxy(const std::wstring& serverUrl);
    // The proxy text for serverUrl (an empty URL asks without naming a new
    // server); empty means a direct connection.
    virtual std::wstring GetProxyEx(const std::wstring& serverUrl, int32_t option);
    // Reports a failed proxy. True when the library took it (answers 0 or 3);
    // *flag, when given and the session is open, is set to (answer == 3).
    virtual bool ProxyFailed(bool* flag = nullptr);
    // Reports a working proxy; true when the library answers 0.
    virtual bool ProxySucceeded();
    virtual void Reset();

private:
    ZelProxyResolverSession session_ = nullptr;
};
