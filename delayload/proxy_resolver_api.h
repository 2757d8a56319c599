#pragma once
// Entries of the proxy-resolver library zel_proxy_resolver_32.dll.
// Standard Windows calling convention, exported under their undecorated names.
// In the plugin these are delay-loaded forwarders (delayload/delay_load.h);
// when the library cannot be bound, OpenSession returns null and the others
// return kDelayLoadEntryUnavailable.

#include <windows.h>

#include <cstdint>

typedef struct ZelProxyResolverSession_* ZelProxyResolverSession;  // opaque

extern "C" {

// Initialisation entry, for InitializeDelayLoadedLibrary.
void WINAPI ZelProxyResolver_DelayLoadInitialize(void);

// name: NUL-terminated UTF-16 (the host's namespace). Null on failure.
ZelProxyResolverSession WINAPI ZelProxyResolver_OpenSession(const wchar_t* name);
int32_t WINAPI ZelProxyResolver_CloseSession(ZelProxyResolverSession session);

// 0: the proxy for serverUrl is what ZelProxyResolver_GetProxy answers next.
int32_t WINAPI ZelProxyResolver_SetServerEx(ZelProxyResolverSession session, const wchar_t* serverUrl, int32_t option);

// 0 on success with *proxy set to the proxy text, or left null for none. The
// text stays the library's; copy it at once.
int32_t WINAPI ZelProxyResolver_GetProxy(ZelProxyResolverSession session, const wchar_t** proxy);

// 0 or 3: the failure was taken; 3 carries the library's extra meaning.
int32_t WINAPI ZelProxyResolver_ProxyFailed(ZelProxyResolverSession session);
// 0: the success was taken.
int32_t WINAPI ZelProxyResolver_ProxySucceeded(ZelProxyResolverSession session);
int32_t WINAPI ZelProxyResolver_Reset(ZelProxyResolverSession session);

}  // extern "C"
