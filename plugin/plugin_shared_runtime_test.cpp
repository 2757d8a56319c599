// The plugin DLL in a host that loaded MinGW's shared runtime first, as any
// host module built against libgcc_s_dw2-1.dll does: an exception the plugin
// throws and catches inside an entry must stay inside the plugin, whichever
// runtime the host carries.

#include "common/unique_handle.h"
#include "plugin/hoster_plugin_api.h"
#include "testsupport/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Keeps the address space reserved, so that the next large allocation of the
// process fails; released in the destructor.
class AddressSpaceExhaustion {
public:
    AddressSpaceExhaustion() {
        for (SIZE_T size = SIZE_T{1} << 30; size >= 64 * 1024; size /= 2) {
            while (void* block = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) blocks_.push_back(block);
        }
    }
    ~AddressSpaceExhaustion() {
        for (void* block : blocks_) ::VirtualFree(block, 0, MEM_RELEASE);
    }
    AddressSpaceExhaustion(const AddressSpaceExhaustion&) = delete;
    AddressSpaceExhaustion& operator=(const AddressSpaceExhaustion&) = delete;

private:
    std::vector<void*> blocks_;
};

// A namespace name longer than any block left: the plugin's copy of it throws
// std::bad_alloc, which the entry catches.
struct LongNamespaceHost {
    static const wchar_t* __stdcall GetNamespaceName(void* userData) {
        return static_cast<LongNamespaceHost*>(userData)->name.c_str();
    }
    static void __stdcall ReleaseString(const wchar_t*) {}

    LongNamespaceHost() : name(8 * 1024 * 1024, L'n') {
        api.userData = this;
        api.getNamespaceName = &GetNamespaceName;
        api.releaseString = &ReleaseString;
    }
    std::wstring name;
    NvHosterPluginApi api = {};
};

TEST(SharedRuntimeHost, AnExceptionCaughtInsideAnEntryStaysInsideThePlugin) {
    // Its dependency, libwinpthread-1.dll, lies beside it.
    const Nv::UniqueModule sharedRuntime(::LoadLibraryExW(
        testsupport::BinPath(L"shared-runtime\\libgcc_s_dw2-1.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    ASSERT_TRUE(sharedRuntime) << "libgcc_s_dw2-1.dll: " << ::GetLastError();
    const Nv::UniqueModule plugin(::LoadLibraryW(testsupport::BinPath(L"tessaline_kivo_plugin.dll").c_str()));
    ASSERT_TRUE(plugin) << ::GetLastError();
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(plugin.get(), "_HosterPluginCreateContext@8")));
    ASSERT_NE(create, nullptr);
    NvHosterPluginFunctions table = {};
    ASSERT_NE(create(&table, sizeof table), nullptr);

    LongNamespaceHost host;
    uint32_t result = 0;
    {
        const AddressSpaceExhaustion exhaustion;
        // Before the fix the process ended here, in abort() (exit code 3).
        result = table.pluginQuery(table.context, &host.api, 1);
    }
    EXPECT_EQ(result, 1u) << "the entry reports the failure it caught";
    table.pluginDestroy(table.context);
}

}  // namespace
