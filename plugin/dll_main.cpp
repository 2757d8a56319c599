// The DLL's entry point. MinGW's start-up code calls it before the run-time
// library's own detach, which runs the static destructors (the logger's).
#include "logging/nv_zel_log.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // DllMain page: at DLL_PROCESS_DETACH a non-null lpReserved means the
    // process is terminating; the other threads were killed wherever they
    // were, so cleaning up is not safe.
    if (reason == DLL_PROCESS_DETACH && reserved) NvZelLogging::LeaveLoggerAtProcessTermination();
    return TRUE;
}
