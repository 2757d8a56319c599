#pragma once
// Entries of the customization library nv_customization_32.dll.
// Standard Windows calling convention, exported under their undecorated names.
// In the plugin these are delay-loaded forwarders (delayload/delay_load.h);
// when the library cannot be bound they return kDelayLoadEntryUnavailable and
// leave their out-parameters untouched.

#include <windows.h>

#include <cstdint>

typedef struct NvCustomizationHandle_* NvCustomizationHandle;  // opaque

extern "C" {

// Initialisation entry, for InitializeDelayLoadedLibrary.
void WINAPI NvCustomization_Initialize(void);

// Opens the settings of scope for namespaceName (both NUL-terminated UTF-16).
// 0 on success with *handle set; on failure *handle is left unchanged.
int32_t WINAPI NvCustomization_Open(const wchar_t* namespaceName, const wchar_t* scope, NvCustomizationHandle* handle);

// 0 with *value set when key exists; otherwise non-zero and *value unchanged
// (also for a null handle).
int32_t WINAPI NvCustomization_GetBool(NvCustomizationHandle handle, const wchar_t* key, bool* value);

int32_t WINAPI NvCustomization_Close(NvCustomizationHandle handle);

}  // extern "C"
