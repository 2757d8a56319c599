// kivo-device-data: prints the device document of this machine exactly as the
// plugin uploads it (compact), or indented with --pretty.

#include <windows.h>

#include <string>
#include <string_view>

#include "devicedata/device_data.h"
#include "registry/text_conversion.h"

using Nv::Devices::SerializeDocument;

namespace {

constexpr char kUsage[] =
    "Usage: kivo-device-data [--pretty]\n"
    "Prints the device document of this machine as the Kivo plugin uploads it:\n"
    "compact UTF-8 JSON, members in key order. Probes that fail give \"\" or [].\n"
    "\n"
    "  --pretty   indent the document for reading (same values)\n"
    "  --help     show this text\n";

// A console gets UTF-16 so that non-ASCII names show correctly whatever its
// code page; a file or pipe gets the UTF-8 bytes unchanged, as uploaded.
bool WriteText(DWORD stream, std::string_view utf8) {
    const HANDLE handle = ::GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Utf8ToWide(utf8);
        DWORD written = 0;
        return wide.empty() || ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) || written == 0)
            return false;
        utf8.remove_prefix(written);
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool pretty = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view option = argv[i];
        if (option == L"--pretty") {
            pretty = true;
        } else if (option == L"--help" || option == L"-h" || option == L"/?") {
            return WriteText(STD_OUTPUT_HANDLE, kUsage) ? 0 : 1;
        } else {
            WriteText(STD_ERROR_HANDLE, "kivo-device-data: unknown option '" + WideToUtf8(option) +
                                            "'\nRun 'kivo-device-data --help' for the options.\n");
            return 2;
        }
    }
    DeviceData data;
    const std::string text = SerializeDocument(data.BuildDocument(), pretty ? 4 : -1) + "\n";
    return WriteText(STD_OUTPUT_HANDLE, text) ? 0 : 1;
}
