/*
 * Starts a program with CreateProcessW and keeps its process handle for waiting and killing; a
 * child that outlives its object is terminated. BinPath is independent of that and builds a path
 * from the running executable's own folder.
 */
#include "testsupport/child_process.h"

#include <stdexcept>
#include <vector>

namespace testsupport {

ChildProcess::ChildProcess(const std::wstring& commandLine) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line buffer, so it gets a writable,
    // null-terminated copy.
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    if (!::CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("CreateProcessW failed");
    const Nv::UniqueKernelHandle thread(info.hThread);  // not needed
    process_.reset(info.hProcess);
    id_ = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
    // A zero timeout only polls: WAIT_TIMEOUT means the child is still running.
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) Kill();
}

DWORD ChildProcess::Wait(DWORD timeoutMs) {
    if (::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ChildProcess::Kill() {
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), 5000);
}

std::wstring BinPath(const std::wstring& fileName) {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    const size_t slash = dir.find_last_of(L"\\/");
    // Without a separator in the module path, the current directory is used.
    dir = slash == std::wstring::npos ? L"." : dir.substr(0, slash);
    return dir + L"\\" + fileName;
}

}  // namespace testsupport
