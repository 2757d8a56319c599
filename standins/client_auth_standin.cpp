// Stand-in for nv_zel_client_auth_32.dll: answers from its registry
// configuration (README.md). Header and query values are secrets of the real
// library and never reach the journal.

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "standins/standin_config.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t kInvalidArgument = 2;

standins::StandinConfig Config() { return standins::StandinConfig(Nv::kClientAuthLibrary.stem); }

// What one delivered record points into; kept until FreeServiceInfo.
struct DeliveredInfo {
    std::wstring url;
    std::vector<std::pair<std::wstring, std::wstring>> headerTexts;
    std::vector<std::pair<std::wstring, std::wstring>> queryTexts;
    std::vector<ZelClientAuthPair> headers;
    std::vector<ZelClientAuthPair> queryParameters;
};

std::mutex deliveredLock;
std::map<const ZelClientAuthServiceInfo*, std::unique_ptr<DeliveredInfo>> delivered;
std::atomic<uint32_t> serviceInfoCalls{0};

std::vector<ZelClientAuthPair> PointInto(const std::vector<std::pair<std::wstring, std::wstring>>& texts) {
    std::vector<ZelClientAuthPair> pairs;
    for (const auto& [name, value] : texts) pairs.push_back({name.c_str(), value.c_str()});
    return pairs;
}

std::wstring DefaultErrorText(int32_t code) {
    switch (code) {
        case 0: return L"Success";
        case 2: return L"Invalid argument";
        case 3: return L"Service information unavailable";
        case 4: return L"Service temporarily unavailable";
        case 5: return L"Token pending";
        default: return L"Client-authentication error " + std::to_wstring(code);
    }
}

}  // namespace

extern "C" {

void WINAPI ZelClientAuth_DelayLoadInitialize(void) { Config().Journal(L"ZelClientAuth_DelayLoadInitialize"); }

int32_t WINAPI ZelClientAuth_GetApiServiceInfo(const wchar_t* namespaceName, const wchar_t* account, const wchar_t* sdk,
                                               const wchar_t* service, ZelClientAuthServiceInfo* info) {
    const standins::StandinConfig config = Config();
    int32_t code = config.Code(L"Codes", serviceInfoCalls++);
    if (info == nullptr || info->size != sizeof(ZelClientAuthServiceInfo)) code = kInvalidArgument;
    config.Journal(L"ZelClientAuth_GetApiServiceInfo namespace=" + standins::JournalText(namespaceName) + L" account=" +
                   standins::JournalText(account) + L" sdk=" + standins::JournalText(sdk) + L" service=" +
                   standins::JournalText(service) + L" -> " + std::to_wstring(code));
    if (code != 0) return code;

    auto storage = std::make_unique<DeliveredInfo>();
    const auto url = config.String(L"Url");
    if (url) storage->url = *url;
    storage->headerTexts = config.Pairs(L"Headers");
    storage->queryTexts = config.Pairs(L"QueryParameters");
    storage->headers = PointInto(storage->headerTexts);
    storage->queryParameters = PointInto(storage->queryTexts);

    info->url = url ? storage->url.c_str() : nullptr;
    info->headerCount = static_cast<uint32_t>(storage->headers.size());
    info->headers = storage->headers.empty() ? nullptr : storage->headers.data();
    info->queryCount = static_cast<uint32_t>(storage->queryParameters.size());
    info->queryParameters = storage->queryParameters.empty() ? nullptr : storage->queryParameters.data();
    info->flags = config.Dword(L"Flags").value_or(0);
    // Counts that disagree with the arrays: what a corrupt library could report.
    if (const auto count = config.Dword(L"HeaderCount")) info->headerCount = *count;
    if (const auto count = config.Dword(L"QueryCount")) info->queryCount = *count;

    std::lock_guard<std::mutex> guard(deliveredLock);
    delivered[info] = std::move(storage);
    return 0;
}

void WINAPI ZelClientAuth_FreeServiceInfo(ZelClientAuthServiceInfo* info) {
    std::unique_ptr<DeliveredInfo> released;
    {
        std::lock_guard<std::mutex> guard(deliveredLock);
        const auto found = delivered.find(info);
        if (found != delivered.end()) {
            released = std::move(found->second);
            delivered.erase(found);
        }
    }
    if (released && info != nullptr) {
        info->url = nullptr;
        info->headerCount = 0;
        info->headers = nullptr;
        info->queryCount = 0;
        info->queryParameters = nullptr;
    }
    Config().Journal(released ? L"ZelClientAuth_FreeServiceInfo" : L"ZelClientAuth_FreeServiceInfo unknown-record");
}

const wchar_t* WINAPI ZelClientAuth_ErrorAsString(int32_t code) {
    const standins::StandinConfig config = Config();
    config.Journal(L"ZelClientAuth_ErrorAsString code=" + std::to_wstring(code));
    std::wstring text = DefaultErrorText(code);
    for (const auto& [configuredCode, configuredText] : config.Pairs(L"ErrorTexts"))
        if (configuredCode == std::to_wstring(code)) text = configuredText;
    // Interned for the life of the library: callers keep the pointer and never free it.
    static std::mutex textsLock;
    static std::set<std::wstring> texts;
    std::lock_guard<std::mutex> guard(textsLock);
    return texts.insert(std::move(text)).first->c_str();
}

void WINAPI ZelClientAuth_Uninitialize(void) { Config().Journal(L"ZelClientAuth_Uninitialize"); }

void WINAPI ZelDelayLoadDependencies(const DelayLoadDependencies* dependencies) {
    standins::JournalDependencies(Config(), dependencies);
}

}  // extern "C"
