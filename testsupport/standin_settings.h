#pragma once
// The stand-in companion libraries' settings: a registry key of the test's
// own that KIVO_STANDINS_KEY names while the object lives, for the stand-ins
// loaded in this process and in the child processes it starts. Values go
// below it per library, e.g. SetString(L"nv_zel_client_auth_32", L"Journal", path).

#include "testsupport/test_registry_key.h"

#include <windows.h>

namespace testsupport {

class StandinSettings : public TestRegistryKey {
public:
    StandinSettings() { ::SetEnvironmentVariableW(L"KIVO_STANDINS_KEY", path().c_str()); }
    ~StandinSettings() { ::SetEnvironmentVariableW(L"KIVO_STANDINS_KEY", nullptr); }
};

}  // namespace testsupport
