#pragma once
// The native fuzz build's stand-in for windef.h: the shim's types (windows.h beside it).
#include "windows.h"
