#pragma once
// The product's fixed names, shared by the plugin, the agent, the support tool
// and the test support, so that none of them can drift from the others. The
// product's other parts and the service know the plugin by these.

// The plugin's version, as the start-up record, the User-Agent and the
// version resource of every shipped image show it. The resource compiler
// reads this header too (RC_INVOKED), so only macros stand above the C++ part.
#define KIVO_VERSION_MAJOR 1
#define KIVO_VERSION_MINOR 0
#define KIVO_VERSION_PATCH 44
#define KIVO_PRODUCT_NAME_TEXT "Tessaline"
#define KIVO_MAKER_NAME_TEXT "Norvesk"

#define KIVO_DOTTED_(major, minor, patch) major##.##minor##.##patch
#define KIVO_DOTTED(major, minor, patch) KIVO_DOTTED_(major, minor, patch)
#define KIVO_TEXT_(x) #x
#define KIVO_TEXT(x) KIVO_TEXT_(x)
#define KIVO_WIDE_(text) L##text
#define KIVO_WIDE(text) KIVO_WIDE_(text)
// "1.0.44"
#define KIVO_PLUGIN_VERSION_TEXT KIVO_TEXT(KIVO_DOTTED(KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR, KIVO_VERSION_PATCH))
#define KIVO_PLUGIN_VERSION KIVO_WIDE(KIVO_PLUGIN_VERSION_TEXT)

#ifndef RC_INVOKED
#include <string>

namespace Nv {

inline constexpr wchar_t kProductName[] = KIVO_WIDE(KIVO_PRODUCT_NAME_TEXT);
// The plugin's log component: the name of its log file.
inline constexpr wchar_t kLogComponentName[] = L"tessaline_kivo_plugin";
inline constexpr wchar_t kPluginVersion[] = KIVO_PLUGIN_VERSION;
// Follows the product's own part of the User-Agent.
inline constexpr wchar_t kUserAgentSuffix[] = L" TESSALINE-KIVO/" KIVO_PLUGIN_VERSION;

// The product's registry key of a namespace (below HKLM): the companion
// libraries' locations and the product's Config and Version live under it.
inline std::wstring NamespaceRegistryKey(const std::wstring& namespaceName) {
    return L"SOFTWARE\\Norvesk\\KR\\" + namespaceName;
}

// The customization flag that switches the feature on.
inline constexpr wchar_t kCustomizationScope[] = L"pex_service";
inline constexpr wchar_t kCustomizationKey[] = L"Pex.UnifiedKinwarden.Enabled";

// Whom the service information is asked for: the local system account, the
// SDK and the service of the client-authentication library.
inline constexpr wchar_t kClientAuthAccount[] = L"S-1-5-18";
inline constexpr wchar_t kClientAuthSdk[] = L"tavisdk";
inline constexpr wchar_t kClientAuthService[] = L"kivo_epp";
// Where the device document goes, below the service URL.
inline constexpr wchar_t kDevicesPath[] = L"/devices/";

// A companion library of the product, by the names each user needs. The
// libraries in the order they are initialised: delayload/companion_libraries.h.
struct CompanionLibraryName {
    const char* fileName;         // as the import names it, and its location's registry value name
    const wchar_t* wideFileName;  // the same
    const wchar_t* stem;          // without ".dll": the stand-in's configuration key
};

#define KIVO_COMPANION_LIBRARY(stem) \
    { stem ".dll", L"" stem ".dll", L"" stem }
inline constexpr CompanionLibraryName kClientAuthLibrary = KIVO_COMPANION_LIBRARY("nv_zel_client_auth_32");
inline constexpr CompanionLibraryName kProxyResolverLibrary = KIVO_COMPANION_LIBRARY("zel_proxy_resolver_32");
inline constexpr CompanionLibraryName kCustomizationLibrary = KIVO_COMPANION_LIBRARY("nv_customization_32");
#undef KIVO_COMPANION_LIBRARY

}  // namespace Nv
#endif  // RC_INVOKED
