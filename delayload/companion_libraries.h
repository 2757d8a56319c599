#pragma once
// The companion libraries with their initialisation entries, in the order the
// plugin initialises them: the plugin and the support check walk this table.

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"

struct CompanionInitializer {
    const Nv::CompanionLibraryName* library;
    DelayLoadInitializer initialize;
};

inline constexpr CompanionInitializer kCompanionInitializers[] = {
    {&Nv::kClientAuthLibrary, &ZelClientAuth_DelayLoadInitialize},
    {&Nv::kProxyResolverLibrary, &ZelProxyResolver_DelayLoadInitialize},
    {&Nv::kCustomizationLibrary, &NvCustomization_Initialize},
};
