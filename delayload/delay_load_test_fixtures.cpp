/*
 * Supplies the delayload tests with copies of built DLLs, the registry key paths under which their
 * locations are configured, and readers for module paths and text files. JournalLines serves both
 * the libraries' journal and the probe's result file.
 */
#include "delayload/delay_load_test_fixtures.h"

#include "common/product.h"
#include "testsupport/child_process.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

namespace delayload_test {
std::wstring LibraryFolder::Add(const std::wstring& builtName, const std::wstring& asName) const {
    const std::wstring target = folder_.Child(asName.empty() ? builtName : asName);
    // FALSE lets the copy replace a file of the same name.
    if (!::CopyFileW(testsupport::BinPath(builtName).c_str(), target.c_str(), FALSE))
        throw std::runtime_error("cannot copy a built DLL into the test folder");
    return target;
}

std::wstring NamespaceKey(const std::wstring& namespaceName) {
    return Nv::NamespaceRegistryKey(namespaceName) + L"\\ZEL\\DelayLoad";
}

std::wstring ProductKey(int number) { return L"SOFTWARE\\Norvesk\\ZEL\\Delay loading\\" + std::to_wstring(number); }

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

bool SameText(const std::wstring& a, const std::wstring& b) { return ::lstrcmpiW(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> JournalLines(const std::wstring& path) {
    std::vector<std::string> lines;
    // Tells a missing file, which gives no lines, from one that must be read.
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return lines;
    std::istringstream text(testsupport::ReadFileBytes(path));
    for (std::string line; std::getline(text, line);) {
        // The file is read as raw bytes, so a "\r\n" end leaves its "\r" here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace delayload_test
