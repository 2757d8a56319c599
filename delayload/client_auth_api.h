#pragma once
// Entries of the client-authentication library nv_zel_client_auth_32.dll.
// Standard Windows calling convention, exported under their undecorated names.
// In the plugin these are delay-loaded forwarders (delayload/delay_load.h).

#include <windows.h>

#include <cstdint>

struct ZelClientAuthPair {
    const wchar_t* name;   // NUL-terminated, never null in a delivered record
    const wchar_t* value;  // NUL-terminated, never null in a delivered record
};
static_assert(sizeof(ZelClientAuthPair) == 8, "ZelClientAuthPair is an 8-byte record");

// Filled by the library into the caller's memory. The caller sets size to 28
// and every other field to 0. Strings and arrays belong to the library until
// ZelClientAuth_FreeServiceInfo releases them.
struct ZelClientAuthServiceInfo {
    uint32_t size;
    const wchar_t* url;  // may be null (reads as empty)
    uint32_t headerCount;
    const ZelClientAuthPair* headers;
    uint32_t queryCount;
    const ZelClientAuthPair* queryParameters;
    uint32_t flags;  // bit 0 is the only one with a meaning
};
static_assert(sizeof(ZelClientAuthServiceInfo) == 28, "ZelClientAuthServiceInfo is a 28-byte record");

extern "C" {

// Initialisation entry, for InitializeDelayLoadedLibrary.
void WINAPI ZelClientAuth_DelayLoadInitialize(void);

// Returns 0 when info was filled; 5 while the access token is pending; 3 and 4
// when the information is unavailable but worth asking again later; any other
// code (kDelayLoadEntryUnavailable when the library cannot be bound) otherwise.
// On a non-zero code info is left as the caller prepared it.
int32_t WINAPI ZelClientAuth_GetApiServiceInfo(const wchar_t* namespaceName, const wchar_t* account, const wchar_t* sdk,
                                               const wchar_t* service, ZelClientAuthServiceInfo* info);

// Releases what a successful ZelClientAuth_GetApiServiceInfo filled into info.
void WINAPI ZelClientAuth_FreeServiceInfo(ZelClientAuthServiceInfo* info);

// A text describing code; owned by the library, never freed by the caller.
// Never null (a fixed text when the library cannot be bound).
const wchar_t* WINAPI ZelClientAuth_ErrorAsString(int32_t code);

void WINAPI ZelClientAuth_Uninitialize(void);

}  // extern "C"
