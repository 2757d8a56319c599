// The DLL's version resource, read as Explorer and Windows Installer read it,
// carries the product's version.

#include "common/product.h"
#include "testsupport/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

TEST(VersionResource, CarriesTheProductVersion) {
    const std::wstring dll = testsupport::BinPath(L"tessaline_kivo_plugin.dll");
    DWORD ignored = 0;
    // A size of 0 is the failure result, so the assertion stops the test before a buffer of no
    // bytes is read.
    const DWORD size = ::GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource: " << ::GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(dll.c_str(), 0, size, info.data())) << ::GetLastError();

    // VerQueryValueW hands back pointers into info, for this block and for the strings below, so
    // info has to stay alive and unresized while they are used.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, the high word first: 0x00010002 and 0x00030000 give
    // "1.2.3".
    const std::wstring fileVersion = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                     std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                     std::to_wstring(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fileVersion, Nv::kPluginVersion);
    // The string compared above leaves out the fourth part, so it is checked here on its own.
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    struct Expected {
        const wchar_t* name;
        std::wstring value;
    };
    const Expected strings[] = {
        {L"FileVersion", Nv::kPluginVersion},        {L"ProductVersion", Nv::kPluginVersion},
        {L"ProductName", Nv::kProductName},          {L"OriginalFilename", L"tessaline_kivo_plugin.dll"},
        {L"InternalName", L"tessaline_kivo_plugin"}, {L"CompanyName", KIVO_WIDE(KIVO_MAKER_NAME_TEXT)},
    };
    for (const Expected& expected : strings) {
        SCOPED_TRACE(testing::Message() << expected.name);
        // 0409 is US English and 04b0 is code page 1200, Unicode; strings filed under another
        // language block would not be found.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + expected.name;
        wchar_t* value = nullptr;
        // A failed lookup must end the test here, because value would still be null and the next
        // line builds a string from it.
        ASSERT_TRUE(::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), expected.value);
    }
}

}  // namespace
