// The companion entries as the plugin sees them: each binds its library entry
// at its first call and forwards to it.

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/companion_binding.h"
#include "delayload/customization_api.h"
#include "delayload/proxy_resolver_api.h"

namespace {

// These objects are shared by every wrapper below, and each entry names the library it belongs to
// by address. constinit makes the compiler refuse any initialiser that would have to run at
// start-up, so a wrapper called from another file's static constructor already finds them set up.
constinit Nv::CompanionLibrary clientAuth{Nv::kClientAuthLibrary.fileName};
constinit Nv::CompanionLibrary proxyResolver{Nv::kProxyResolverLibrary.fileName};
constinit Nv::CompanionLibrary customization{Nv::kCustomizationLibrary.fileName};

// The export name is plain text that the compiler can't compare with the wrapper using it. The
// call type comes from the function named in the wrapper's template argument, so an entry paired
// with the wrong wrapper would compile and then call through the wrong signature.
constinit Nv::CompanionEntry clientAuthInitialize{&clientAuth, "ZelClientAuth_DelayLoadInitialize"};
constinit Nv::CompanionEntry clientAuthGetApiServiceInfo{&clientAuth, "ZelClientAuth_GetApiServiceInfo"};
constinit Nv::CompanionEntry clientAuthFreeServiceInfo{&clientAuth, "ZelClientAuth_FreeServiceInfo"};
constinit Nv::CompanionEntry clientAuthErrorAsString{&clientAuth, "ZelClientAuth_ErrorAsString"};
constinit Nv::CompanionEntry clientAuthUninitialize{&clientAuth, "ZelClientAuth_Uninitialize"};

constinit Nv::CompanionEntry proxyInitialize{&proxyResolver, "ZelProxyResolver_DelayLoadInitialize"};
constinit Nv::CompanionEntry proxyOpenSession{&proxyResolver, "ZelProxyResolver_OpenSession"};
constinit Nv::CompanionEntry proxyCloseSession{&proxyResolver, "ZelProxyResolver_CloseSession"};
constinit Nv::CompanionEntry proxySetServerEx{&proxyResolver, "ZelProxyResolver_SetServerEx"};
constinit Nv::CompanionEntry proxyGetProxy{&proxyResolver, "ZelProxyResolver_GetProxy"};
constinit Nv::CompanionEntry proxyFailed{&proxyResolver, "ZelProxyResolver_ProxyFailed"};
constinit Nv::CompanionEntry proxySucceeded{&proxyResolver, "ZelProxyResolver_ProxySucceeded"};
constinit Nv::CompanionEntry proxyReset{&proxyResolver, "ZelProxyResolver_Reset"};

// This library's initialiser is named without the "DelayLoad" part the other two have, so the
// names can't be built from one pattern.
constinit Nv::CompanionEntry customizationInitialize{&customization, "NvCustomization_Initialize"};
constinit Nv::CompanionEntry customizationOpen{&customization, "NvCustomization_Open"};
constinit Nv::CompanionEntry customizationGetBool{&customization, "NvCustomization_GetBool"};
constinit Nv::CompanionEntry customizationClose{&customization, "NvCustomization_Close"};

// Static storage keeps this text valid after ZelClientAuth_ErrorAsString has returned a pointer to
// it.
const wchar_t kUnavailableText[] = L"The client-authentication library is not available.";

// Calls the bound entry, or answers `unavailable` when it cannot be bound.
template <auto& Declared, typename Result, typename... Args>
Result Forward(Nv::CompanionEntry& entry, Result unavailable, Args... args) {
    // Declared supplies only a type here: its parameters and calling convention shape the bound
    // pointer. A wrapper can therefore pass its own name without calling itself, and a changed
    // declaration in the header changes this type with it.
    const auto bound = Nv::BindCompanionEntry<decltype(&Declared)>(entry);
    // Result is deduced from the fallback argument alone, so the fallback must have the type the
    // wrapper returns. Arguments are passed on as they came, null pointers included.
    return bound != nullptr ? bound(args...) : unavailable;
}

// A void entry has no result to carry a fallback, so when binding gives null the call does nothing
// and returns.
template <auto& Declared, typename... Args>
void ForwardVoid(Nv::CompanionEntry& entry, Args... args) {
    const auto bound = Nv::BindCompanionEntry<decltype(&Declared)>(entry);
    if (bound != nullptr) bound(args...);
}

}  // namespace

extern "C" {

void WINAPI ZelClientAuth_DelayLoadInitialize(void) {
    ForwardVoid<ZelClientAuth_DelayLoadInitialize>(clientAuthInitialize);
}

int32_t WINAPI ZelClientAuth_GetApiServiceInfo(const wchar_t* namespaceName, const wchar_t* account, const wchar_t* sdk,
                                               const wchar_t* service, ZelClientAuthServiceInfo* info) {
    // When the entry is unavailable, info is not written, so the caller must look at the result
    // before reading it.
    return Forward<ZelClientAuth_GetApiServiceInfo>(clientAuthGetApiServiceInfo, kDelayLoadEntryUnavailable,
                                                    namespaceName, account, sdk, service, info);
}

void WINAPI ZelClientAuth_FreeServiceInfo(ZelClientAuthServiceInfo* info) {
    ForwardVoid<ZelClientAuth_FreeServiceInfo>(clientAuthFreeServiceInfo, info);
}

const wchar_t* WINAPI ZelClientAuth_ErrorAsString(int32_t code) {
    // There are two ways to the fallback text: Forward returns it when the entry can't be bound,
    // and the check below replaces a null that the library itself returned for code. Callers can
    // print the result without a null check.
    const wchar_t* text = Forward<ZelClientAuth_ErrorAsString>(clientAuthErrorAsString,
                                                               static_cast<const wchar_t*>(kUnavailableText), code);
    return text != nullptr ? text : kUnavailableText;
}

void WINAPI ZelClientAuth_Uninitialize(void) { ForwardVoid<ZelClientAuth_Uninitialize>(clientAuthUninitialize); }

void WINAPI ZelProxyResolver_DelayLoadInitialize(void) {
    ForwardVoid<ZelProxyResolver_DelayLoadInitialize>(proxyInitialize);
}

ZelProxyResolverSession WINAPI ZelProxyResolver_OpenSession(const wchar_t* name) {
    // The fallback is spelled as a typed session because a bare nullptr would make Forward deduce
    // nullptr_t as its result. A caller sees an unavailable library as a null session.
    return Forward<ZelProxyResolver_OpenSession>(proxyOpenSession, ZelProxyResolverSession{nullptr}, name);
}

int32_t WINAPI ZelProxyResolver_CloseSession(ZelProxyResolverSession session) {
    // The session is not examined here, so the null one from a failed open is forwarded too if
    // this entry binds.
    return Forward<ZelProxyResolver_CloseSession>(proxyCloseSession, kDelayLoadEntryUnavailable, session);
}

int32_t WINAPI ZelProxyResolver_SetServerEx(ZelProxyResolverSession session, const wchar_t* serverUrl, int32_t option) {
    return Forward<ZelProxyResolver_SetServerEx>(proxySetServerEx, kDelayLoadEntryUnavailable, session, serverUrl,
                                                 option);
}

int32_t WINAPI ZelProxyResolver_GetProxy(ZelProxyResolverSession session, const wchar_t** proxy) {
    // On kDelayLoadEntryUnavailable, *proxy keeps whatever the caller had in it.
    return Forward<ZelProxyResolver_GetProxy>(proxyGetProxy, kDelayLoadEntryUnavailable, session, proxy);
}

int32_t WINAPI ZelProxyResolver_ProxyFailed(ZelProxyResolverSession session) {
    return Forward<ZelProxyResolver_ProxyFailed>(proxyFailed, kDelayLoadEntryUnavailable, session);
}

int32_t WINAPI ZelProxyResolver_ProxySucceeded(ZelProxyResolverSession session) {
    return Forward<ZelProxyResolver_ProxySucceeded>(proxySucceeded, kDelayLoadEntryUnavailable, session);
}

int32_t WINAPI ZelProxyResolver_Reset(ZelProxyResolverSession session) {
    return Forward<ZelProxyResolver_Reset>(proxyReset, kDelayLoadEntryUnavailable, session);
}

void WINAPI NvCustomization_Initialize(void) { ForwardVoid<NvCustomization_Initialize>(customizationInitialize); }

int32_t WINAPI NvCustomization_Open(const wchar_t* namespaceName, const wchar_t* scope, NvCustomizationHandle* handle) {
    // The handle is filled in only by the library; when the entry is unavailable, it stays as the
    // caller left it.
    return Forward<NvCustomization_Open>(customizationOpen, kDelayLoadEntryUnavailable, namespaceName, scope, handle);
}

int32_t WINAPI NvCustomization_GetBool(NvCustomizationHandle handle, const wchar_t* key, bool* value) {
    // A missing library and a setting that is false are told apart by the result alone: *value is
    // not touched when the entry can't be bound.
    return Forward<NvCustomization_GetBool>(customizationGetBool, kDelayLoadEntryUnavailable, handle, key, value);
}

int32_t WINAPI NvCustomization_Close(NvCustomizationHandle handle) {
    return Forward<NvCustomization_Close>(customizationClose, kDelayLoadEntryUnavailable, handle);
}

}  // extern "C"
