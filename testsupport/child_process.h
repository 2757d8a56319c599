#pragma once
// A real child process started from a command line, waited on or killed.

#include "common/unique_handle.h"

#include <string>

namespace testsupport {

class ChildProcess {
public:
    // Starts commandLine (first token is the program); throws on failure.
    explicit ChildProcess(const std::wstring& commandLine);
    ~ChildProcess();  // kills the child if it still runs

    // Waits up to timeoutMs; returns the exit code, or STILL_ACTIVE on time-out.
    DWORD Wait(DWORD timeoutMs = INFINITE);
    void Kill();
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_.get(); }

private:
    Nv::UniqueKernelHandle process_;
    DWORD id_ = 0;
};

// Full path of a program in the build's bin folder (beside the running test).
std::wstring BinPath(const std::wstring& fileName);

}  // namespace testsupport
