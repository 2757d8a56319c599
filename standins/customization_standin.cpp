// Stand-in for nv_customization_32.dll: answers configured booleans per
// namespace, scope and key (README.md).

#include "common/product.h"
#include "delayload/customization_api.h"
#include "standins/standin_config.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct NvCustomizationHandle_ {
    std::wstring namespaceName;
    std::wstring scope;
};

namespace {

constexpr int32_t kNotFound = 1;
constexpr int32_t kInvalidArgument = 2;

standins::StandinConfig Config() { return standins::StandinConfig(Nv::kCustomizationLibrary.stem); }

std::atomic<uint32_t> openCalls{0};
std::mutex handlesLock;
std::map<NvCustomizationHandle, std::unique_ptr<NvCustomizationHandle_>> handles;

}  // namespace

extern "C" {

void WINAPI NvCustomization_Initialize(void) { Config().Journal(L"NvCustomization_Initialize"); }

int32_t WINAPI NvCustomization_Open(const wchar_t* namespaceName, const wchar_t* scope, NvCustomizationHandle* handle) {
    const standins::StandinConfig config = Config();
    int32_t code = config.Code(L"Open", openCalls++);
    if (handle == nullptr || scope == nullptr) code = kInvalidArgument;
    config.Journal(L"NvCustomization_Open namespace=" + standins::JournalText(namespaceName) + L" scope=" +
                   standins::JournalText(scope) + L" -> " + std::to_wstring(code));
    if (code != 0) return code;
    auto owned = std::make_unique<NvCustomizationHandle_>();
    owned->namespaceName = namespaceName != nullptr ? namespaceName : L"";
    owned->scope = scope;
    *handle = owned.get();
    std::lock_guard<std::mutex> guard(handlesLock);
    handles[owned.get()] = std::move(owned);
    return 0;
}

int32_t WINAPI NvCustomization_GetBool(NvCustomizationHandle handle, const wchar_t* key, bool* value) {
    const standins::StandinConfig config = Config();
    std::wstring valueName;
    {
        std::lock_guard<std::mutex> guard(handlesLock);
        const auto found = handles.find(handle);
        if (found != handles.end() && key != nullptr)
            valueName = found->second->namespaceName + L"/" + found->second->scope + L"/" + key;
    }
    int32_t code = kInvalidArgument;
    std::wstring answer;
    if (!valueName.empty() && value != nullptr) {
        const auto configured = config.Dword(valueName, L"Values");
        code = configured ? 0 : kNotFound;
        if (configured) {
            *value = *configured != 0;
            answer = *value ? L" value=true" : L" value=false";
        }
    }
    config.Journal(L"NvCustomization_GetBool handle=" + std::wstring(handle != nullptr ? L"set" : L"(null)") +
                   L" key=" + standins::JournalText(key) + L" -> " + std::to_wstring(code) + answer);
    return code;
}

int32_t WINAPI NvCustomization_Close(NvCustomizationHandle handle) {
    std::unique_ptr<NvCustomizationHandle_> closed;
    {
        std::lock_guard<std::mutex> guard(handlesLock);
        const auto found = handles.find(handle);
        if (found != handles.end()) {
            closed = std::move(found->second);
            handles.erase(found);
        }
    }
    const int32_t code = closed ? 0 : kInvalidArgument;
    Config().Journal(L"NvCustomization_Close -> " + std::to_wstring(code));
    return code;
}

void WINAPI ZelDelayLoadDependencies(const DelayLoadDependencies* dependencies) {
    standins::JournalDependencies(Config(), dependencies);
}

}  // extern "C"
