#pragma once
// Fixtures of the delayload tests: stand-in DLLs copied into a folder of the
// test's own, library paths configured under HKEY_LOCAL_MACHINE, journals.

#include "testsupport/temp_folder.h"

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

// One value under HKEY_LOCAL_MACHINE in the process's own view. The value,
// and keys left empty by its removal, go away with the object. Product keys
// are shared by every test that uses them: write each at most once at a time.
class MachineValue {
public:
    // data is the value's text; for REG_MULTI_SZ strings separated by L'\0'.
    MachineValue(std::wstring keyPath, std::wstring name, DWORD type, const std::wstring& data);
    ~MachineValue();
    MachineValue(const MachineValue&) = delete;
    MachineValue& operator=(const MachineValue&) = delete;

private:
    std::wstring keyPath_;
    std::wstring name_;
};

std::wstring NamespaceKey(const std::wstring& namespaceName);  // SOFTWARE\Norvesk\KR\<ns>\ZEL\DelayLoad
std::wstring ProductKey(int number);                           // SOFTWARE\Norvesk\ZEL\Delay loading\<n>
std::wstring UniqueNamespace();                                // distinct per process and call

std::wstring ModulePath(HMODULE module);
bool SameText(const std::wstring& a, const std::wstring& b);  // case-insensitive

// The journal's lines, without their line ends; none when the file is missing.
std::vector<std::string> JournalLines(const std::wstring& path);

}  // namespace delayload_test
