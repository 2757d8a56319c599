// The registry's typed reads over crafted values: any type and any bytes,
// written into a volatile key of the process's own (HKCU\Software\KivoFuzz\ID,
// ID the process id), read back through every getter of Win32Registry.
// Properties: every getter accepts exactly its types and sizes, gives what
// the data holds (one trailing NUL of a string removed, a list split as
// SplitMultiString splits it), leaves its output as it was on failure where
// it says so, and reads and writes nothing outside its buffers (the replay
// runs under Wine's full heap checking).

#include "common/multi_string.h"
#include "fuzz/fuzz_input.h"
#include "registry/text_conversion.h"
#include "registry/win32_registry.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const DWORD kTypes[] = {REG_NONE,     REG_SZ,    REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                        REG_MULTI_SZ, REG_QWORD, REG_LINK,      0x12345678};

const std::wstring& FuzzKey() {
    static const std::wstring key = [] {
        const std::wstring path = L"Software\\KivoFuzz\\" + std::to_wstring(GetCurrentProcessId());
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr) != ERROR_SUCCESS)
            fuzz::Fail("the fuzz key cannot be created");
        RegCloseKey(handle);
        std::atexit([] {
            const std::wstring own = L"Software\\KivoFuzz\\" + std::to_wstring(GetCurrentProcessId());
            RegDeleteTreeW(HKEY_CURRENT_USER, own.c_str());
            RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KivoFuzz");  // only when empty
        });
        return path;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const DWORD type = kTypes[in.Byte() % std::size(kTypes)];
    const uint8_t sizeChoice = in.Byte();
    std::vector<uint8_t> bytes(sizeChoice < 0xF0 ? sizeChoice % 40 : 4096 + sizeChoice);
    const std::string_view rest = in.Rest();
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = rest.empty() ? 'A' : static_cast<uint8_t>(rest[i % rest.size()]);

    const std::wstring& key = FuzzKey();
    HKEY handle = nullptr;
    FUZZ_CHECK(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &handle) == ERROR_SUCCESS, "open");
    // String data without its terminator is what is crafted here; the
    // platform adds one when the unit after the data is zero (it reads
    // there), so that unit is not.
    std::vector<uint8_t> written = bytes;
    written.insert(written.end(), {0xFF, 0xFF});
    FUZZ_CHECK(RegSetValueExW(handle, L"v", 0, type, written.data(), static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS,
               "write");
    RegCloseKey(handle);

    const std::string detail = "type " + std::to_string(type) + ", " + std::to_string(bytes.size()) + " bytes";
    Win32Registry registry(HKEY_CURRENT_USER);
    std::vector<uint8_t> read;
    DWORD readType = 0;
    const bool readBack = registry.GetValue(key, L"v", read, readType);
    FUZZ_CHECK(readBack && read == bytes && readType == type, detail + ", read " + std::to_string(read.size()));
    FUZZ_CHECK(registry.GetValueType(key, L"v") == type, detail);

    const bool isString = type == REG_SZ || type == REG_EXPAND_SZ;
    std::wstring text = L"before";
    FUZZ_CHECK(registry.GetString(key, L"v", text) == isString, detail);
    if (isString) {
        std::wstring expected(bytes.size() / 2, L'\0');
        std::memcpy(expected.data(), bytes.data(), expected.size() * sizeof(wchar_t));
        if (!expected.empty() && expected.back() == L'\0') expected.pop_back();
        FUZZ_CHECK(text == expected, detail);
        std::string utf8;
        FUZZ_CHECK(registry.GetString(key, L"v", utf8) && utf8 == WideToUtf8(expected), detail);
    } else {
        FUZZ_CHECK(text.empty(), detail);
    }

    uint32_t dword = 7;
    const bool dwordFits = (type == REG_DWORD || type == REG_NONE) && bytes.size() == 4;
    FUZZ_CHECK(registry.GetDword(key, L"v", dword) == dwordFits, detail);
    if (dwordFits)
        FUZZ_CHECK(std::memcmp(&dword, bytes.data(), 4) == 0, detail);
    else
        FUZZ_CHECK(dword == 7, detail);
    uint64_t qword = 7;
    const bool qwordFits = (type == REG_QWORD || type == REG_NONE) && bytes.size() == 8;
    FUZZ_CHECK(registry.GetQword(key, L"v", qword) == qwordFits, detail);
    if (qwordFits)
        FUZZ_CHECK(std::memcmp(&qword, bytes.data(), 8) == 0, detail);
    else
        FUZZ_CHECK(qword == 7, detail);

    std::vector<uint8_t> binary = {1};
    FUZZ_CHECK(registry.GetBinary(key, L"v", binary) == (type == REG_BINARY), detail);
    FUZZ_CHECK(binary == (type == REG_BINARY ? bytes : std::vector<uint8_t>{1}), detail);

    std::vector<std::wstring> strings = {L"before"};
    FUZZ_CHECK(registry.GetMultiString(key, L"v", strings) == (type == REG_MULTI_SZ), detail);
    if (type == REG_MULTI_SZ && !bytes.empty()) {
        std::vector<wchar_t> units(bytes.size() / 2);
        std::memcpy(units.data(), bytes.data(), units.size() * sizeof(wchar_t));
        FUZZ_CHECK(strings == Nv::SplitMultiString(units.data(), units.size()), detail);
    } else {
        FUZZ_CHECK(strings == std::vector<std::wstring>{L"before"}, detail);
    }
    return 0;
}
