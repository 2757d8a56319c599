#pragma once
// The companion libraries with their initialisation entries, in the order the
// plugin initialises them: the plugin and the support check walk this table.

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"

namespace Nv {

struct CompanionInitializer {
    const CompanionLibraryName* library;
    DelayLoadInitializer initialize;
};

inline constexpr CompanionInitializer kCompanionInitializers[] = {
    {&kClientAuthLibrary, &ZelClientAuth_DelayLoadInitialize},
    {&kProxyResolverLibrary, &ZelProxyResolver_DelayLoadInitialize},
    {&kCustomizationLibrary, &NvCustomization_Initialize},
};

}  // namespace Nv
