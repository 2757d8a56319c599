#include "registration/kivo_service_info.h"

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "logging/nv_zel_log.h"
#include "registry/text_conversion.h"

#include <string_view>

namespace {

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

}  // namespace

namespace Nv::Registration {

std::wstring KivoServiceInfo::BuildUrl(const std::wstring& path) const {
    if (url.empty()) return {};
    // A fragment is not part of what is requested: left where it was, the
    // path and our parameters would follow the '#' and never be sent as
    // path and query (WinHTTP under Wine sends the '#' escaped, so the
    // server would read another path or value). It is left out.
    const std::wstring_view requested = std::wstring_view(url).substr(0, url.find(L'#'));
    // A URL that already has a query keeps it: the path goes before it and
    // our parameters join it.
    const size_t queryStart = requested.find(L'?');
    const std::wstring_view base = requested.substr(0, queryStart);
    std::wstring result = std::wstring(base) + path;
    // The path must not make a host of itself ("https:/" + "/devices/"):
    // the request would go where the path names.
    if (result.find(L"://") != base.find(L"://")) return {};
    if (queryStart == std::wstring::npos && queryParameters.empty()) return result;
    result += L'?';
    bool first = true;
    if (queryStart != std::wstring::npos) {
        result.append(requested.substr(queryStart + 1));
        first = queryStart + 1 == requested.size();
    }
    // A '#' in a pair would start a fragment, and what follows (the token
    // among it) would not be sent: it goes as %23, as WinHTTP sends it there.
    const auto appendEscapingHash = [&result](const std::wstring& text) {
        for (const wchar_t c : text) c == L'#' ? result.append(L"%23") : result.append(1, c);
    };
    for (const auto& [name, value] : queryParameters) {
        if (!first) result += L'&';
        first = false;
        appendEscapingHash(name);
        result += L'=';
        appendEscapingHash(value);
    }
    return result;
}

std::vector<std::string> KivoServiceInfo::SecretTexts() const {
    std::vector<std::string> secrets;
    for (const auto* pairs : {&headers, &queryParameters}) {
        for (const auto& pair : *pairs) secrets.push_back(WideToUtf8(pair.second));
    }
    // A query of the URL's own travels in the same request line (up to a
    // fragment, which BuildUrl leaves out).
    const std::wstring_view requested = std::wstring_view(url).substr(0, url.find(L'#'));
    const size_t queryStart = requested.find(L'?');
    if (queryStart != std::wstring::npos) {
        for (size_t from = queryStart + 1; from <= requested.size();) {
            size_t end = requested.find(L'&', from);
            if (end == std::wstring::npos) end = requested.size();
            const size_t equals = requested.find(L'=', from);
            if (equals < end) secrets.push_back(WideToUtf8(requested.substr(equals + 1, end - equals - 1)));
            from = end + 1;
        }
    }
    return secrets;
}

KivoServiceInfo QueryKivoServiceInfo(const std::wstring& namespaceName, int32_t& code, bool& usable) {
    constexpr char kTag[] = "Kivo::QueryServiceInfo";
    ZelClientAuthServiceInfo record = {};
    record.size = sizeof(record);
    code = ZelClientAuth_GetApiServiceInfo(namespaceName.c_str(), Nv::kClientAuthAccount, Nv::kClientAuthSdk,
                                           Nv::kClientAuthService, &record);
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

KivoFlag ReadKivoFlag(const std::wstring& namespaceName) {
    KivoFlag flag;
    NvCustomizationHandle handle = nullptr;
    flag.openCode = NvCustomization_Open(namespaceName.c_str(), Nv::kCustomizationScope, &handle);
    flag.readCode = NvCustomization_GetBool(handle, Nv::kCustomizationKey, &flag.enabled);
    if (handle) NvCustomization_Close(handle);
    return flag;
}

}  // namespace Nv::Registration
