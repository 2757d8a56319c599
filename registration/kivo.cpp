#include "registration/kivo.h"

#include "common/product.h"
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

using Nv::Devices::SerializeDocument;
using Nv::Registration::GetProductVersionString;
using Nv::Registration::KivoServiceInfo;
using Nv::Registration::MaskedText;
using Nv::Registration::QueryKivoServiceInfo;
using Nv::Registration::RandomBackoff;
using Nv::Registration::ResponseExcerpt;
using Nv::Registration::StopEventFactory;
using Nv::Registration::kBackoffBaseSeconds;
using Nv::Registration::kBackoffCeilingSeconds;
using Nv::Registration::kServiceInfoOk;

namespace {

// The agent's one (unique) task: an upload attempt.
constexpr char kAttemptTaskName[] = "GetKivoServiceInfo";
constexpr int64_t kFirstAttemptDelayMs = 0;
constexpr int64_t kNetworkUpDelayMs = 10'000;

constexpr int32_t kServiceUnavailable = 3;
constexpr int32_t kServiceTemporarilyUnavailable = 4;
constexpr int32_t kTokenPending = 5;

// Longer than any Config or Version a product writes, and far below what
// makes the User-Agent line too long for a record or a request.
constexpr size_t kMaxProductValueLength = 256;

// C0 and C1 controls, and what makes a reader see a line end or the text in
// another order: U+2028, U+2029 and the bidirectional controls.
bool HasControlCharacters(const std::wstring& text) {
    return std::any_of(text.begin(), text.end(), [](wchar_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    });
}

}  // namespace

namespace Nv::Registration {

std::wstring GetProductVersionString(const std::wstring& namespaceName) {
    constexpr char kTag[] = "GetProductVersionString";
    std::wstring key = namespaceName.empty() ? L"SOFTWARE\\Norvesk" : Nv::NamespaceRegistryKey(namespaceName);
    key += L"\\";
    key += Nv::kProductName;

    Win32Registry registry(HKEY_LOCAL_MACHINE);
    registry.SetAccessFlags(KEY_WOW64_32KEY);  // the product installs its values in the 32-bit view
    std::wstring result = Nv::kProductName;
    // A control character would end the User-Agent header and start another
    // one (CR LF), and a huge value would make the record and the request
    // too long, so such a value is left out entirely, separator included.
    const auto append = [&](const wchar_t* name, const wchar_t* separator) {
        std::wstring value;
        if (!registry.GetString(key, name, value)) return;
        if (value.size() > kMaxProductValueLength) {
            NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag,
                                  L"The product value '%ls' is longer than %u characters; left out of the User-Agent",
                                  name, static_cast<unsigned>(kMaxProductValueLength));
            return;
        }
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
      proxyResolver_(std::make_unique<ProxyResolver>(namespaceName)),
      scheduler_(std::move(scheduler)),
      deviceData_(std::make_unique<DeviceData>()) {
    constexpr char kTag[] = "Kivo::Kivo";
    const std::wstring userAgent = GetProductVersionString(namespaceName_) + Nv::kUserAgentSuffix;
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"User-Agent:'%ls'", userAgent.c_str());
    httpSession_.reset(Nv::Http::OpenHttpSession(userAgent));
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
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Network connected : %d", connected ? 1 : 0);
    const bool wasConnected = networkConnected_.exchange(connected);
    if (!wasConnected && connected) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Network is available. Schedule send.");
        ScheduleSendData(kNetworkUpDelayMs);
    }
}

void Kivo::ScheduleSendData(const int64_t& delayMs) {
    scheduler_->Schedule(std::make_unique<Nv::UniqueFuncTask>(kAttemptTaskName, true, [this] { GetKivoServiceInfo(); }),
                         delayMs, 0);
}

void Kivo::Stop() {
    if (stopEvent_) ::SetEvent(stopEvent_.get());
}

void Kivo::CancelAttempts() { scheduler_->Cancel(kAttemptTaskName, 0); }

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
    const KivoServiceInfo info = QueryKivoServiceInfo(namespaceName_, code, usable);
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
                              Nv::kClientAuthService, text ? text : L"");
        if (code == kServiceUnavailable || code == kServiceTemporarilyUnavailable) {
            NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Retrying.");
            ScheduleSendData(GetServiceErrorDelay());
        }
    }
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
    const std::wstring url = info.BuildUrl(Nv::kDevicesPath);
    NvHttpRequest request(httpSession_.get());
    // The upload carries the service's secrets, so it goes over TLS or not
    // at all; the scheme is the one the request cracked from the URL.
    if (!url.empty() && !(request.SetUrl(url) && request.IsSecure())) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag,
                              L"The service URL is not an https URL; nothing is sent, the upload carries secrets");
        RecordFailedUpload(false);
        return;
    }
    if (!url.empty()) {
        for (const auto& [name, value] : info.headers) request.AddHeader(name, value);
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
        const std::vector<std::string> secrets = info.SecretTexts();
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Send failed. Error %d", static_cast<int>(result));
        // The origin of a refused redirect is the peer's text.
        const std::string details = MaskedText(WideToUtf8(request.GetErrorDetails()), secrets);
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error details: %hs", details.c_str());
        if (request.GetResponseText(responseText)) {
            NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Error data: %hs",
                                  ResponseExcerpt(responseText, secrets).c_str());
        }
        // An error status, and (through a proxy) a transport failure before
        // any answer: a dead proxy must not stay the resolver's choice.
        RecordFailedUpload(result == HttpResult::HttpError || request.ProxyTransportFailed());
        return;
    }
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Data succesfully sent");
    // The excerpt is work for the Debug record alone.
    if (NvZelLog_IsEnabled(NvZelLogging::Debug) && request.GetResponseText(responseText)) {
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
