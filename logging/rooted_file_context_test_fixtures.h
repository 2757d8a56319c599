#pragma once
// For the logging tests and their helper program: a file context set up below
// a given root without the registry, with a chosen size limit and the named
// lock the logger's first refresh would make.

#include "logging/file_context.h"
#include "logging/nv_zel_log.h"

#include <memory>
#include <string>
#include <vector>

namespace NvZelLogging {

class RootedFileContext : public FileContext {
public:
    RootedFileContext(const std::wstring& root, uint32_t maxSize, std::wstring componentName = L"comp",
                      std::wstring namespaceName = L"",
                      std::unique_ptr<FileSystem::Path> path = std::make_unique<FileSystem::Path>())
        : FileContext(std::move(path), std::move(namespaceName), L"Prod", std::move(componentName), Info, 0) {
        maxSizeBytes = maxSize;
        initialised = true;
        if (BuildBasePath(root, false)) mutex = CreateOrOpenMutex(GetMutexName(false).c_str(), false);
    }
    // Set up already; the logger's refreshes change nothing.
    bool Initialize() override { return std::exchange(firstRefresh_, false); }
    int32_t GetLogLevel() override { return Verbose; }
    bool GetDebugOutput() override { return false; }
    Refreshed Refresh() override { return {Initialize(), GetLogLevel(), GetDebugOutput()}; }
    std::wstring Log(uint32_t index = 0) { return GetFileName(index); }

private:
    bool firstRefresh_ = true;
};

// The same on a clock of the test's own, so that a test passes the retry and
// back-off periods without sleeping; counts the waits on the file lock that
// may take the full time.
class ClockedFileContext : public RootedFileContext {
public:
    using RootedFileContext::RootedFileContext;
    uint64_t now = 1000;
    int longWaits = 0;
    void PassRetryPeriod() { now += kRetryAfterFailureMs; }

protected:
    DWORD WaitForLock(DWORD timeoutMs) override {
        if (timeoutMs >= kLockWaitMs) ++longWaits;
        return RootedFileContext::WaitForLock(timeoutMs);
    }
    uint64_t TickCount() override { return now; }
};

// The lines of a log file's content without their CR LF; `endsWhole` is set
// to false when the content ends inside a line.
inline std::vector<std::string> SplitLogLines(const std::string& text, bool& endsWhole) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    endsWhole = start == text.size();
    return lines;
}

}  // namespace NvZelLogging
