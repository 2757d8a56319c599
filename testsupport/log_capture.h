#pragma once
// Captures the log records a test causes. Header-only, so a test that uses it
// needs nothing more than the `logging` library it links anyway.
//
// A LogCapture picks a namespace of its own ("kivotest_<pid>_<n>"), so its
// records land in a fresh folder <log root>\Norvesk\KR\<namespace>\Log\<product>
// that no other test writes to and that needs no registry change. Either
//   - call Start() to initialise this process's logging with that namespace, or
//   - pass namespaceName() where the code under test starts logging (for
//     example in the host-services record given to the plugin DLL).
// Lines() reads the current file and its rotated predecessors, oldest first.
// The destructor ends logging if Start() began it and removes the folder.
//
// The log root itself ("RootPath" under SOFTWARE\Norvesk\ZEL\Logging, 32-bit
// view, HKLM for administrator processes, which every Wine process is) is
// shared by all tests. A test that changes it holds a LogRootGuard while the
// value differs; LogCapture holds one while it reads the root and during
// Start(). A test whose logging starts elsewhere (the plugin DLL's own
// initialisation) may hold one around that call.

#include "common/product.h"
#include "logging/file_context.h"
#include "logging/nv_zel_log.h"
#include "testsupport/machine_turn.h"
#include "testsupport/temp_folder.h"
#include "testsupport/unique_name.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace testsupport {

// One record line split into its parts.
struct LogRecord {
    std::string line;     // the whole record line, without CR LF
    std::string letters;  // level letters, e.g. " D", ".W"; "" for a line not in record form
    std::string text;     // all after the letters and their ": " (tag and message as written)
    std::string tag;      // "Class::Function" without its ": ", or ""
    std::string message;
};

// Splits "<date> <time> [pid.tid] LL: tag: message". Tags name a member
// function (they hold "::", never ": "); text before the first ": " that holds
// no "::" (a free function's tag, "Binary version: ...") stays in the message.
inline LogRecord ParseLogLine(const std::string& line) {
    LogRecord record;
    record.line = line;
    const size_t bracket = line.find("] ");
    if (bracket == std::string::npos || line.size() < bracket + 6) return record;
    record.letters = line.substr(bracket + 2, 2);
    const std::string rest = line.substr(bracket + 6);
    record.text = rest;
    const size_t colon = rest.find(": ");
    const size_t scope = rest.find("::");
    if (colon == std::string::npos || scope == std::string::npos || scope > colon) {
        record.message = rest;
    } else {
        record.tag = rest.substr(0, colon);
        record.message = rest.substr(colon + 2);
    }
    return record;
}

class LogRootGuard : public MachineTurn {
public:
    LogRootGuard() : MachineTurn(L"Local\\KivoTestsLogRoot") {}
};

class LogCapture {
public:
    explicit LogCapture(std::wstring productName = Nv::kProductName, std::wstring componentName = Nv::kLogComponentName,
                        uint32_t flags = 0)
        : productName_(std::move(productName)), componentName_(std::move(componentName)), flags_(flags) {
        namespaceName_ = UniqueName(L"kivotest_");
        const LogRootGuard guard;
        fileName_ = NvZelLogging::LogFileNameFor(namespaceName_, productName_, componentName_, flags_);
        const std::wstring marker = L"\\Norvesk\\KR\\" + namespaceName_;
        namespaceFolder_ = fileName_.substr(0, fileName_.find(marker) + marker.size());
        RemoveTree(namespaceFolder_);
    }
    ~LogCapture() {
        if (started_) NvZelLog_Uninitialize();
        RemoveTree(namespaceFolder_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Starts this process's logging in the capture's namespace.
    void Start(int32_t level = NvZelLogging::Verbose) {
        const LogRootGuard guard;
        NvZelLog_InitializeW(namespaceName_.c_str(), productName_.c_str(), componentName_.c_str(), level, flags_);
        started_ = true;
    }

    const std::wstring& namespaceName() const { return namespaceName_; }
    // The current log file, "...\<component>.log".
    const std::wstring& fileName() const { return fileName_; }

    // Every line of .2.log, .1.log and .log in this order, without CR LF.
    std::vector<std::string> Lines() const {
        const std::wstring base = fileName_.substr(0, fileName_.size() - 4);
        const std::string text = ReadFileBytes(base + L".2.log") + ReadFileBytes(base + L".1.log") +
                                 ReadFileBytes(fileName_);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // Waits until a line holds `fragment`; false when none does within
    // `timeoutMs`. Only a bound against a hang: a test waits on the record
    // that shows the event, never on time.
    bool WaitForLine(const std::string& fragment, DWORD timeoutMs = 60000) const {
        const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
        for (;;) {
            for (const std::string& line : Lines())
                if (line.find(fragment) != std::string::npos) return true;
            if (::GetTickCount64() >= deadline) return false;
            ::Sleep(10);
        }
    }

private:
    std::wstring productName_;
    std::wstring componentName_;
    uint32_t flags_;
    std::wstring namespaceName_;
    std::wstring fileName_;
    std::wstring namespaceFolder_;
    bool started_ = false;
};

// The records a test causes, read back from a real log file: starts this
// process's logging at Verbose in a namespace of its own and ends it when it
// goes away, so records of one test never reach another's.
class LogRecords {
public:
    LogRecords() { capture_.Start(NvZelLogging::Verbose); }

    // The records written since construction, without the logger's own
    // session lines.
    std::vector<LogRecord> Read() const {
        NvZelLog_Flush();
        std::vector<LogRecord> records;
        for (const std::string& line : capture_.Lines()) {
            if (line.empty()) continue;
            LogRecord record = ParseLogLine(line);
            if (record.tag.empty() && record.message.rfind("***", 0) == 0) continue;
            records.push_back(std::move(record));
        }
        return records;
    }

private:
    LogCapture capture_;
};

}  // namespace testsupport
