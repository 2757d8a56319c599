/* A minimal DLL for the start-up peer: no runtime library, no imports; what
   loading any library costs the platform. */
#include <windows.h>

BOOL WINAPI MinimalEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) int WINAPI KivoStartMinimal(void) { return 0; }
