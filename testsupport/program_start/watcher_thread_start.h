#pragma once

#include <windows.h>

#include <set>

namespace testsupport {

// The ids of this process's threads (a Toolhelp snapshot).
std::set<DWORD> ThreadsOfThisProcess();

}  // namespace testsupport
