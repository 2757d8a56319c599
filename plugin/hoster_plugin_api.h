#pragma once
// The records and functions exchanged between the plugin host and a plugin.
// Layouts are those of the 32-bit build; every function that crosses the
// boundary, in either direction, uses the standard Windows calling convention.

#include <cstdint>

extern "C" {

enum NvHosterPluginApiError : int32_t {
    NvHosterPluginApiError_Success = 0,
    NvHosterPluginApiError_Failed = 1,
    NvHosterPluginApiError_NotInUse = 2,
};

// Event callback the plugin registers: (context, event identifier, value, data).
typedef void(__stdcall* NvHosterEventCallback)(void* context, uint32_t eventId, uint32_t value, void* data);

typedef const wchar_t*(__stdcall* NvHosterGetNamespaceName)(void* userData);
typedef void(__stdcall* NvHosterReleaseString)(const wchar_t* text);
typedef void(__stdcall* NvHosterSubscribeEvent)(void* userData, uint32_t eventId, NvHosterEventCallback callback,
                                                void* context);

// Host services, owned by the host; the plugin keeps the pointer.
struct NvHosterPluginApi {
    uint32_t reserved0;  // not read by the plugin
    void* userData;      // first argument of the host functions
    NvHosterGetNamespaceName getNamespaceName;
    void* reserved12;                       // not read by the plugin
    void* reserved16;                       // not read by the plugin
    NvHosterReleaseString releaseString;    // gives back getNamespaceName's string
    NvHosterSubscribeEvent subscribeEvent;  // may be null
};

typedef int32_t(__stdcall* NvPluginInitializeEntry)(void* context, NvHosterPluginApi* api);
typedef int32_t(__stdcall* NvPluginMainEntry)(void* context, void* ignored);
typedef void(__stdcall* NvPluginStopEntry)(void* context);
typedef void(__stdcall* NvPluginNotifyEntry)(void* context, void* ignored);
typedef void(__stdcall* NvPluginDestroyEntry)(void* context);
typedef uint32_t(__stdcall* NvPluginQueryEntry)(void* context, NvHosterPluginApi* api, uint32_t flag);

// The entry table the plugin fills into host memory: seven slots, 28 bytes.
struct NvHosterPluginFunctions {
    void* context;
    NvPluginInitializeEntry pluginInitialize;
    NvPluginMainEntry pluginMain;
    NvPluginStopEntry pluginStop;
    NvPluginNotifyEntry pluginNotify;
    NvPluginDestroyEntry pluginDestroy;
    NvPluginQueryEntry pluginQuery;
};

// The plugin's one export, "_HosterPluginCreateContext@8": creates a plugin
// object, copies min(tableSize, 28) bytes of its entry table to table and
// returns table.
typedef void*(__stdcall* HosterPluginCreateContextFn)(void* table, uint32_t tableSize);

}  // extern "C"

static_assert(sizeof(NvHosterPluginApi) == 28, "host-services record layout");
static_assert(sizeof(NvHosterPluginFunctions) == 28, "entry table layout");

inline constexpr uint32_t kNetworkEventId = 5;
