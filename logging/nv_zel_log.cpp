#include "logging/nv_zel_log.h"

// Placeholder until the logger lands: every record is dropped.
void NvZelLog_InitializeW(const wchar_t*, const wchar_t*, const wchar_t*, int32_t, uint32_t) {}
void NvZelLog_InitializeA(const char*, const char*, const char*, int32_t, uint32_t) {}
void NvZelLog_InitializeDefaultW(const wchar_t*, const wchar_t*, int32_t, uint32_t) {}
void NvZelLog_InitializeDefaultA(const char*, const char*, int32_t, uint32_t) {}
void NvZelLog_WriteTaggedW(int32_t, const char*, const wchar_t*, ...) {}
void NvZelLog_WriteTaggedA(int32_t, const char*, const char*, ...) {}
void NvZelLog_WriteW(int32_t, const wchar_t*, ...) {}
void NvZelLog_WriteA(int32_t, const char*, ...) {}
bool NvZelLog_IsEnabled(int32_t) { return false; }
void NvZelLog_Flush() {}
void NvZelLog_Uninitialize() {}
NvZelLogging::Logger* NvZelLog_GetLogger() { return nullptr; }
