#include "registration/kivo.h"

#include "delayload/client_auth_api.h"
#include "devicedata/device_data.h"
#include "http/http_request.h"
#include "http/proxy_resolver.h"
#include "logging/nv_zel_log.h"
#include "registry/win32_registry.h"
#include "tasks/task_scheduler.h"

#include <stdlib.h>

namespace {

constexpr wchar_t kUserAgentSuffix[] = L" TESSALINE-KIVO/1.0.44";
constexpr int64_t kFirstAttemptDelayMs = 0;
constexpr int64_t kNetworkUpDelayMs = 10'000;

constexpr wchar_t kSystemSid[] = L"S-1-5-18";
constexpr wchar_t kClientAuthSdk[] = L"tavisdk";
constexpr wchar_t kClientAuthService[] = L"kivo_epp";
constexpr wchar_t kDevicesPath[] = L"/devices/";

constexpr int32_t kServiceInfoOk = 0;
constexpr int32_t kServiceUnavailable = 3;
constexpr int32_t kServiceTemporarilyUnavailable = 4;
constexpr int32_t kTokenPending = 5;

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

Pairs CopyPairs(const ZelClientAuthPair* pairs, uint32_t count) {
    Pairs copy;
    if (!pairs) return copy;  // a count without an array delivers nothing to read
    copy.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        copy.emplace_back(pairs[i].name ? pairs[i].name : L"", pairs[i].value ? pairs[i].value : L"");
    }
    return copy;
}

}  // namespace

std::wstring KivoServiceInfo::BuildUrl(const std::wstring& path) const {
    if (url.empty()) return {};
    std::wstring result = url + path;
    if (queryParameters.empty()) return result;
    result += L'?';
    for (size_t i = 0; i < queryParameters.size(); ++i) {
        if (i != 0) result += L'&';
        result += queryParameters[i].first;
        result += L'=';
        result += queryParameters[i].second;
    }
    return result;
}

std::wstring GetProductVersionString(const std::wstring& namespaceName) {
    std::wstring key = namespaceName.empty() ? L"SOFTWARE\\Norvesk" : L"SOFTWARE\\Norvesk\\KR\\" + namespaceName;
    key += L"\\Tessaline";

    Win32Registry registry(HKEY_LOCAL_MACHINE);
    registry.SetAccessFlags(KEY_WOW64_32KEY);  // the product installs its values in the 32-bit view
    std::wstring result = L"Tessaline";
    std::wstring config;
    if (registry.GetString(key, L"Config", config)) result += L"-" + config;
    std::wstring version;
    if (registry.GetString(key, L"Version", version)) result += L"/" + version;
    return result;
}

Kivo::Kivo(const std::wstring& namespaceName, std::shared_ptr<Nv::TaskScheduler> scheduler)
    : namespaceName_(namespaceName),
      systemSid_(kSystemSid),
      proxyResolver_(std::make_unique<ProxyResolver>(namespaceName)),
      scheduler_(std::move(scheduler)),
      deviceData_(std::make_unique<DeviceData>()) {
    const std::wstring userAgent = GetProductVersionString(namespaceName_) + kUserAgentSuffix;
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::Kivo", L"User-Agent:'%ls'", userAgent.c_str());
    httpSession_ = OpenHttpSession(userAgent);
    stopEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScheduleSendData(kFirstAttemptDelayMs);
}

Kivo::~Kivo() {
    // The session goes first: WinHTTP may still hold references to it until it
    // has released it, and nothing else of the agent is needed for that.
    CloseHttpSession(httpSession_);
    httpSession_ = nullptr;
    stopEvent_.reset();
    // The remaining members go in reverse declaration order: last document,
    // collector, scheduler reference, proxy resolver, strings.
}

int64_t Kivo::GetTokenPendingDelay() { return 10'000; }

int64_t Kivo::GetServiceErrorDelay() { return 3'600'000; }

int64_t Kivo::GetSendRetryDelay() {
    const uint32_t count = failureCount_ < 0 ? 0 : static_cast<uint32_t>(failureCount_);
    return static_cast<int64_t>(RandomBackoff(count, kBackoffCeilingSeconds, kBackoffBaseSeconds)) * 1000;
}

void Kivo::SetNetworkConnected(bool connected) {
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::SetNetworkConnected", L"Network connected : %d",
                          connected ? 1 : 0);
    const bool wasConnected = networkConnected_.exchange(connected);
    if (!wasConnected && connected) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::SetNetworkConnected", L"Network is available. Schedule send.");
        ScheduleSendData(kNetworkUpDelayMs);
    }
}

void Kivo::ScheduleSendData(const int64_t& delayMs) {
    scheduler_->Schedule(std::make_unique<Nv::UniqueFuncTask>(kKivoAttemptTaskName, true, [this] { GetKivoServiceInfo(); }),
                         delayMs, 0);
}

void Kivo::GetKivoServiceInfo() {
    constexpr char kTag[] = "Kivo::GetKivoServiceInfo";
    if (!networkConnected_.load()) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Network is not available. Skipping send.");
        return;
    }
    const nlohmann::json document = deviceData_->BuildDocument();
    if (!HasDataChanged(document)) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Data has not changed. No need to send.");
        return;
    }
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Getting Kivo service information");

    int32_t code = 0;
    const KivoServiceInfo info = QueryServiceInfo(code);
    if (code == kServiceInfoOk) {
        SendDeviceData(info, document);
    } else if (code == kTokenPending) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Token pending. Retry.");
        ScheduleSendData(GetTokenPendingDelay());
    } else {
        const wchar_t* text = ZelClientAuth_ErrorAsString(code);
        NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag, L"Failed to get service information for '%ls', error '%ls'",
                              kClientAuthService, text ? text : L"");
        if (code == kServiceUnavailable || code == kServiceTemporarilyUnavailable) {
            NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Retrying.");
            ScheduleSendData(GetServiceErrorDelay());
        }
    }
}

KivoServiceInfo Kivo::QueryServiceInfo(int32_t& code) {
    ZelClientAuthServiceInfo record = {};
    record.size = sizeof(record);
    code = ZelClientAuth_GetApiServiceInfo(namespaceName_.c_str(), systemSid_.c_str(), kClientAuthSdk,
                                           kClientAuthService, &record);
    KivoServiceInfo info;
    if (code != kServiceInfoOk) return info;  // nothing was filled in, so nothing is freed

    info.url = record.url ? record.url : L"";
    info.headers = CopyPairs(record.headers, record.headerCount);
    info.queryParameters = CopyPairs(record.queryParameters, record.queryCount);
    info.flag = (record.flags & 1) != 0;
    ZelClientAuth_FreeServiceInfo(&record);
    return info;
}

bool Kivo::HasDataChanged(const nlohmann::json& document) {
    if (lastSentData_.empty()) return true;
    if (document == lastSentData_) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::HasDataChanged", L"Data has not changed, no need to send data.");
        return false;
    }
    return true;
}

void Kivo::SendDeviceData(const KivoServiceInfo& info, const nlohmann::json& document) {
    constexpr char kTag[] = "Kivo::SendDeviceData";
    NvHttpRequest request(httpSession_);
    const std::wstring url = info.BuildUrl(kDevicesPath);
    if (!url.empty()) {
        for (const auto& [name, value] : info.headers) request.AddHeader(name, value);
        request.SetUrl(url);
    }
    request.SetProxy(proxyResolver_->GetProxy(info.url), std::wstring());
    request.AddTransactionId();
    request.SetMethod(HttpMethod::Post);
    const std::string body = SerializeDocument(document);
    request.SetBody(body);
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Json data:%hs", body.c_str());
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Sending device data");

    const HttpResult result = request.Send(stopEvent_.get());
    std::string responseText;
    if (result != HttpResult::Success) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Send failed. Error %d", static_cast<int>(result));
        const std::wstring details = request.GetErrorDetails();
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error details: %ls", details.c_str());
        if (request.GetResponseText(responseText)) {
            NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error data: %hs", responseText.c_str());
        }
        ++failureCount_;
        if (result == HttpResult::HttpError) proxyResolver_->ProxyFailed();
        ScheduleSendData(GetSendRetryDelay());
        return;
    }
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Data succesfully sent");
    if (request.GetResponseText(responseText)) {
        NvZelLog_WriteTaggedW(NvZelLogging::Debug, kTag, L"Response data: %hs", responseText.c_str());
    }
    failureCount_ = 0;
    lastSentData_ = document;
    proxyResolver_->ProxySucceeded();
}
