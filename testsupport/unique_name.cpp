/*
 * Appends the process id and an atomic counter, so process 1234 turns L"t" into L"t1234_0" first.
 */
#include "testsupport/unique_name.h"

#include <windows.h>

#include <atomic>

namespace testsupport {

std::wstring UniqueName(const std::wstring& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(counter++);
}

}  // namespace testsupport
