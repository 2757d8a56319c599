#pragma once
// Fixtures of the agent's tests: the log records of this process, and the
// stand-in companion libraries configured for a namespace of the test
// program's own.

#include "tasks/task_scheduler.h"
#include "testsupport/log_capture.h"
#include "testsupport/standin_settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kivo_test {

using testsupport::LogRecord;

// Starts logging for the program (namespace, product "Tessaline", component
// "registration_test", level Debug) with a size limit that never rotates
// during a run, and reads its records back.
class LogCapture {
public:
    explicit LogCapture(const std::wstring& namespaceName);
    ~LogCapture();
    // Records written since the last Mark() (or since the start).
    std::vector<LogRecord> Since() const;
    void Mark();
    // The whole log file as written so far.
    std::string Everything() const;

private:
    std::wstring file_;
    size_t mark_ = 0;
};

// The companion stand-ins built into build/bin, configured under HKLM for
// namespaceName and bound in this process, with settings of their own
// (testsupport::StandinSettings).
class StandinEnvironment {
public:
    explicit StandinEnvironment(const std::wstring& namespaceName);
    ~StandinEnvironment();

    void SetClientAuthDword(const std::wstring& name, DWORD value) const;
    void SetClientAuthString(const std::wstring& name, const std::wstring& value) const;
    void SetClientAuthMulti(const std::wstring& name, const std::vector<std::wstring>& values) const;
    void DeleteClientAuthValue(const std::wstring& name) const;
    void SetProxyResolverDword(const std::wstring& name, DWORD value) const;
    void SetProxyResolverString(const std::wstring& name, const std::wstring& value) const;
    void DeleteProxyResolverValue(const std::wstring& name) const;
    // Journal lines of both libraries since the last call.
    std::vector<std::string> TakeJournal();

private:
    void SetValue(const std::wstring& library, const std::wstring& name, DWORD type, const void* data,
                  DWORD size) const;
    void DeleteValue(const std::wstring& library, const std::wstring& name) const;

    std::wstring namespaceName_;
    testsupport::StandinSettings settings_;
    std::wstring journal_;
    size_t journalRead_ = 0;
};

// The product's own key (Config, Version) of a namespace in the 32-bit view,
// or SOFTWARE\Norvesk\Tessaline itself for an empty one; removed before and
// after.
class ProductKey {
public:
    explicit ProductKey(const std::wstring& namespaceName);
    ~ProductKey();
    void Set(const wchar_t* name, const std::wstring& value) const;

private:
    void Remove() const;
    std::wstring path_;
};

// What every test of the program shares, made once before the first: a
// namespace of its own, the log capture and the stand-ins.
class ProgramEnvironment : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    std::wstring namespaceName;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<StandinEnvironment> standins;
};
extern ProgramEnvironment* const g_env;

// What a log must never hold of a secret (UTF-8): each run of 8 of its
// characters (the secret itself when shorter) as it stands and as peers
// write it back: %-escaped (every byte, or all but unreserved characters, or
// only what an HTTP stack escapes in a URL; upper- and lower-case hex; once
// and twice), '+' for a blank and a blank for '+', JSON (\uXXXX for every
// character, or \/ and the escapes a serializer writes), HTML (decimal and
// hexadecimal references for every character, or the named ones an escaper
// writes).
std::vector<std::string> EchoFormsOf(const std::string& secret);

}  // namespace kivo_test
