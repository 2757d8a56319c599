#include "registration/kivo.h"

#include "delayload/client_auth_api.h"
#include "devicedata/device_data.h"
#include "http/http_request.h"
#include "http/proxy_resolver.h"
#include "logging/nv_zel_log.h"
#include "registration/response_excerpt.h"
#include "registry/text_conversion.h"
#include "registry/win32_registry.h"
#include "tasks/task_scheduler.h"

#include <stdlib.h>

#include <algorithm>
#include <cwctype>

using Nv::Devices::SerializeDocument;
using Nv::Registration::GetProductVersionString;
using Nv::Registration::RandomBackoff;
using Nv::Registration::ResponseExcerpt;
using Nv::Registration::StopEventFactory;
using Nv::Registration::kBackoffBaseSeconds;
using Nv::Registration::kBackoffCeilingSeconds;
using Nv::Registration::kKivoAttemptTaskName;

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

// Far beyond what a service asks a request to carry, and small enough that a
// corrupt count cannot make the copy exhaust memory or the container's size.
constexpr uint32_t kMaxServiceInfoPairs = 4096;

Pairs CopyPairs(const ZelClientAuthPair* pairs, uint32_t count) {
    Pairs copy;
    if (!pairs) return copy;  // a count without an array delivers nothing to read
    copy.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        copy.emplace_back(pairs[i].name ? pairs[i].name : L"", pairs[i].value ? pairs[i].value : L"");
    }
    return copy;
}

bool HasControlCharacters(const std::wstring& text) {
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// The upload carries the service's secrets, so it goes over TLS or not at all.
bool IsHttpsUrl(const std::wstring& url) {
    constexpr wchar_t kScheme[] = L"https://";
    constexpr size_t kLength = sizeof(kScheme) / sizeof(kScheme[0]) - 1;
    if (url.size() < kLength) return false;
    for (size_t i = 0; i < kLength; ++i) {
        if (std::towlower(url[i]) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

std::wstring KivoServiceInfo::BuildUrl(const std::wstring& path) const {
    if (url.empty()) return {};
    // A URL that already has a query keeps it: the path goes before it and
    // our parameters join it.
    const size_t queryStart = url.find(L'?');
    std::wstring result = url.substr(0, queryStart) + path;
    if (queryStart == std::wstring::npos && queryParameters.empty()) return result;
    result += L'?';
    bool first = true;
    if (queryStart != std::wstring::npos) {
        result.append(url, queryStart + 1, std::wstring::npos);
        first = queryStart + 1 == url.size();
    }
    for (const auto& [name, value] : queryParameters) {
        if (!first) result += L'&';
        first = false;
        result += name;
        result += L'=';
        result += value;
    }
    return result;
}

std::vector<std::string> KivoServiceInfo::SecretTexts() const {
    std::vector<std::string> secrets;
    for (const auto* pairs : {&headers, &queryParameters}) {
        for (const auto& pair : *pairs) secrets.push_back(WideToUtf8(pair.second));
    }
    // A query of the URL's own travels in the same request line.
    const size_t queryStart = url.find(L'?');
    if (queryStart != std::wstring::npos) {
        for (size_t from = queryStart + 1; from <= url.size();) {
            size_t end = url.find(L'&', from);
            if (end == std::wstring::npos) end = url.size();
            const size_t equals = url.find(L'=', from);
            if (equals < end) secrets.push_back(WideToUtf8(std::wstring_view(url).substr(equals + 1, end - equals - 1)));
            from = end + 1;
        }
    }
    return secrets;
}

namespace Nv::Registration {

std::wstring GetProductVersionString(const std::wstring& namespaceName) {
    constexpr char kTag[] = "GetProductVersionString";
    std::wstring key = namespaceName.empty() ? L"SOFTWARE\\Norvesk" : L"SOFTWARE\\Norvesk\\KR\\" + namespaceName;
    key += L"\\Tessaline";

    Win32Registry registry(HKEY_LOCAL_MACHINE);
    registry.SetAccessFlags(KEY_WOW64_32KEY);  // the product installs its values in the 32-bit view
    std::wstring result = L"Tessaline";
    // A control character would end the User-Agent header and start another
    // one (CR LF), so such a value is left out entirely, separator included.
    const auto append = [&](const wchar_t* name, const wchar_t* separator) {
        std::wstring value;
        if (!registry.GetString(key, name, value)) return;
        if (HasControlCharacters(value)) {
            NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag,
                                  L"The product value '%ls' holds control characters; left out of the User-Agent",
                                  name);
            return;
        }
        result += separator + value;
    };
    append(L"Config", L"-");
    append(L"Version", L"/");
    return result;
}

HANDLE CreateStopEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace Nv::Registration

Kivo::Kivo(const std::wstring& namespaceName, std::shared_ptr<Nv::TaskScheduler> scheduler,
           StopEventFactory createStopEvent)
    : namespaceName_(namespaceName),
      systemSid_(kSystemSid),
      proxyResolver_(std::make_unique<ProxyResolver>(namespaceName)),
      scheduler_(std::move(scheduler)),
      deviceData_(std::make_unique<DeviceData>()) {
    constexpr char kTag[] = "Kivo::Kivo";
    const std::wstring userAgent = GetProductVersionString(namespaceName_) + kUserAgentSuffix;
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"User-Agent:'%ls'", userAgent.c_str());
    httpSession_.reset(OpenHttpSession(userAgent));
    stopEvent_.reset(createStopEvent());
    ScheduleSendData(kFirstAttemptDelayMs);
}

Kivo::~Kivo() {
    // The session goes first: WinHTTP may still hold references to it until it
    // has released it, and nothing else of the agent is needed for that.
    httpSession_.reset();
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
    constexpr char kTag[] = "Kivo::SetNetworkConnected";
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Network connected : %d",
                          connected ? 1 : 0);
    const bool wasConnected = networkConnected_.exchange(connected);
    if (!wasConnected && connected) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Network is available. Schedule send.");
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
    bool usable = false;
    const KivoServiceInfo info = QueryServiceInfo(code, usable);
    if (code == kServiceInfoOk && !usable) {
        RecordFailedUpload(false);
    } else if (code == kServiceInfoOk) {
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

KivoServiceInfo Kivo::QueryServiceInfo(int32_t& code, bool& usable) {
    constexpr char kTag[] = "Kivo::QueryServiceInfo";
    ZelClientAuthServiceInfo record = {};
    record.size = sizeof(record);
    code = ZelClientAuth_GetApiServiceInfo(namespaceName_.c_str(), systemSid_.c_str(), kClientAuthSdk,
                                           kClientAuthService, &record);
    KivoServiceInfo info;
    usable = false;
    if (code != kServiceInfoOk) return info;  // nothing was filled in, so nothing is freed

    if (record.headerCount > kMaxServiceInfoPairs || record.queryCount > kMaxServiceInfoPairs) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag,
                              L"Service information refused: %u headers and %u query parameters, at most %u of each",
                              static_cast<unsigned>(record.headerCount), static_cast<unsigned>(record.queryCount),
                              static_cast<unsigned>(kMaxServiceInfoPairs));
        ZelClientAuth_FreeServiceInfo(&record);
        return info;
    }
    usable = true;
    info.url = record.url ? record.url : L"";
    info.headers = CopyPairs(record.headers, record.headerCount);
    info.queryParameters = CopyPairs(record.queryParameters, record.queryCount);
    info.flag = (record.flags & 1) != 0;
    ZelClientAuth_FreeServiceInfo(&record);
    return info;
}

bool Kivo::HasDataChanged(const nlohmann::json& document) {
    constexpr char kTag[] = "Kivo::HasDataChanged";
    if (lastSentData_.empty()) return true;
    if (document == lastSentData_) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Data has not changed, no need to send data.");
        return false;
    }
    return true;
}

void Kivo::SendDeviceData(const KivoServiceInfo& info, const nlohmann::json& document) {
    constexpr char kTag[] = "Kivo::SendDeviceData";
    const std::wstring url = info.BuildUrl(kDevicesPath);
    if (!url.empty() && !IsHttpsUrl(url)) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag,
                              L"The service URL is not an https URL; nothing is sent, the upload carries secrets");
        RecordFailedUpload(false);
        return;
    }
    NvHttpRequest request(httpSession_.get());
    if (!url.empty()) {
        for (const auto& [name, value] : info.headers) request.AddHeader(name, value);
        request.SetUrl(url);
    }
    request.SetProxy(proxyResolver_->GetProxy(info.url), std::wstring());
    request.AddTransactionId();
    request.SetMethod(HttpMethod::Post);
    std::string body = SerializeDocument(document);
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Json data:%hs", body.c_str());
    request.SetBody(std::move(body));  // the request sends from this buffer
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Sending device data");

    const HttpResult result = request.Send(stopEvent_.get());
    std::string responseText;
    if (result != HttpResult::Success) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Send failed. Error %d", static_cast<int>(result));
        const std::wstring details = request.GetErrorDetails();
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error details: %ls", details.c_str());
        if (request.GetResponseText(responseText)) {
            NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error data: %hs",
                                  ResponseExcerpt(responseText, info.SecretTexts()).c_str());
        }
        RecordFailedUpload(result == HttpResult::HttpError);
        return;
    }
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Data succesfully sent");
    if (request.GetResponseText(responseText)) {
        NvZelLog_WriteTaggedW(NvZelLogging::Debug, kTag, L"Response data: %hs",
                              ResponseExcerpt(responseText, info.SecretTexts()).c_str());
    }
    failureCount_ = 0;
    lastSentData_ = document;
    proxyResolver_->ProxySucceeded();
}

void Kivo::RecordFailedUpload(bool proxyFailed) {
    ++failureCount_;
    if (proxyFailed) proxyResolver_->ProxyFailed();
    ScheduleSendData(GetSendRetryDelay());
}
