#pragma once
// Fixtures of the delayload tests: stand-in DLLs copied into a folder of the
// test's own, library paths configured under HKEY_LOCAL_MACHINE, journals.

#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"

#include <windows.h>

#include <string>
#include <vector>

namespace delayload_test {

// A temporary folder holding copies of DLLs built into build/bin.
class LibraryFolder {
public:
    // Copies build/bin\builtName into the folder as asName (builtName when
    // empty) and returns the copy's full path.
    std::wstring Add(const std::wstring& builtName, const std::wstring& asName = {}) const;
    const std::wstring& path() const { return folder_.path(); }
    std::wstring Child(const std::wstring& name) const { return folder_.Child(name); }

private:
    testsupport::TempFolder folder_;
};

using testsupport::MachineValue;

std::wstring NamespaceKey(const std::wstring& namespaceName);  // SOFTWARE\Norvesk\KR\<ns>\ZEL\DelayLoad
std::wstring ProductKey(int number);                           // SOFTWARE\Norvesk\ZEL\Delay loading\<n>

std::wstring ModulePath(HMODULE module);
bool SameText(const std::wstring& a, const std::wstring& b);  // case-insensitive

// The journal's lines, without their line ends; none when the file is missing.
std::vector<std::string> JournalLines(const std::wstring& path);

}  // namespace delayload_test
