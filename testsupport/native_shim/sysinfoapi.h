#pragma once
// The native fuzz build's stand-in for sysinfoapi.h: the tick count that the
// logging front end's inline level check reads.
#include "windows.h"

DWORD WINAPI GetTickCount();
