// The service-information record as a hostile client-authentication library
// could fill it in, and the service URL built from it. Properties:
// - a record is copied whole (null texts read as empty) and freed exactly
//   once, or refused beyond the bounds on its counts (and freed), or, on a
//   code other than 0, neither read nor freed;
// - for any service URL, the built URL has "/devices/" at the end of the
//   path that is sent, every pair in the query that is sent, and no
//   fragment before them (under Windows, also as WinHttpCrackUrl reads it);
// - every pair value and every value of the URL's own query is among the
//   secret texts.

#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "fuzz/fuzz_input.h"
#include "logging/nv_zel_log.h"
#include "registration/kivo_service_info.h"
#include "registry/text_conversion.h"

#ifdef _WIN32
#include "fuzz/winhttp_reference.h"
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Nv::Registration::KivoServiceInfo;

// The record the library hands out for the current input.
struct LibraryAnswer {
    int32_t code = 0;
    std::wstring url;
    bool nullUrl = false;
    std::vector<std::wstring> texts;  // owns what the pairs point to
    std::vector<ZelClientAuthPair> headers, query;
    uint32_t headerCount = 0, queryCount = 0;
    bool nullHeaders = false, nullQuery = false;
    uint32_t flags = 0;
    int frees = 0;
};
LibraryAnswer* g_answer = nullptr;

std::wstring TextOf(const wchar_t* text) { return text ? text : L""; }

void CheckBuiltUrl(const KivoServiceInfo& info) {
    const std::wstring built = info.BuildUrl(L"/devices/");
    const std::string detail = WideToUtf8(info.url) + " -> " + WideToUtf8(built);
    if (info.url.empty()) {
        FUZZ_CHECK(built.empty(), detail);
        return;
    }
    const std::wstring requested = info.url.substr(0, info.url.find(L'#'));
    if (built.empty()) {
        // Refused only where the path would have made a host of its own.
        const std::wstring joined = requested.substr(0, requested.find(L'?')) + L"/devices/";
        FUZZ_CHECK(joined.find(L"://") != requested.substr(0, requested.find(L'?')).find(L"://"), detail);
        return;
    }
    // As every URL reader splits it: the fragment from the first '#', the
    // query from the first '?' before it, the host (when there is a "://",
    // else the request's default scheme goes in front) up to the first '/'.
    const size_t hash = built.find(L'#');
    FUZZ_CHECK(hash == std::wstring::npos, detail);
    const size_t question = built.find(L'?');
    const size_t schemeEnd = built.substr(0, question).find(L"://");
    const size_t hostStart = schemeEnd == std::wstring::npos ? 0 : schemeEnd + 3;
    FUZZ_CHECK(schemeEnd == requested.substr(0, requested.find(L'?')).find(L"://"), detail);
    const size_t pathStart = std::min(built.find_first_of(L"/?", hostStart), question);
    const std::wstring path = pathStart == std::wstring::npos ? L"" : built.substr(pathStart, question - pathStart);
    FUZZ_CHECK(path.size() >= 9 && path.compare(path.size() - 9, 9, L"/devices/") == 0, detail);
    const std::wstring query = question == std::wstring::npos ? L"" : built.substr(question + 1);
    FUZZ_CHECK(info.queryParameters.empty() || question != std::wstring::npos, detail);
    size_t from = 0;
    for (const auto& [name, value] : info.queryParameters) {
        std::wstring pair = name + L"=" + value;
        for (size_t at = 0; (at = pair.find(L'#', at)) != std::wstring::npos; at += 3) pair.replace(at, 1, L"%23");
        const size_t at = query.find(pair, from);
        FUZZ_CHECK(at != std::wstring::npos, detail);
        from = at + pair.size();
    }
#ifdef _WIN32
    // The engine sends what WinHTTP cracks: the path and the extra part.
    const fuzz::WinHttpCracked sent = fuzz::CrackAsWinHttp(built);
    if (sent.ok) {
        FUZZ_CHECK(sent.path.size() >= 9 && sent.path.compare(sent.path.size() - 9, 9, L"/devices/") == 0, detail);
        for (const auto& [name, value] : info.queryParameters)
            FUZZ_CHECK(name.find(L'#') != std::wstring::npos || value.find(L'#') != std::wstring::npos ||
                           sent.extra.find(name + L"=" + value) != std::wstring::npos,
                       detail);
    }
#endif
    const std::vector<std::string> secrets = info.SecretTexts();
    for (const auto& pairs : {&info.headers, &info.queryParameters})
        for (const auto& pair : *pairs)
            FUZZ_CHECK(std::find(secrets.begin(), secrets.end(), WideToUtf8(pair.second)) != secrets.end(), detail);
}

}  // namespace

// The refusal's record is not what is checked here: the logging library is
// left out, its gate passes nothing.
namespace NvZelLogging {
LevelGate processLevelGate;
bool ProcessLoggerRefreshThenPasses(int32_t) { return false; }
void WriteTaggedW(int32_t, const char*, const wchar_t*, ...) {}
}  // namespace NvZelLogging

extern "C" {

int32_t WINAPI ZelClientAuth_GetApiServiceInfo(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                                               ZelClientAuthServiceInfo* info) {
    LibraryAnswer& a = *g_answer;
    if (a.code != 0) return a.code;
    info->url = a.nullUrl ? nullptr : a.url.c_str();
    info->headerCount = a.headerCount;
    info->headers = a.nullHeaders ? nullptr : a.headers.data();
    info->queryCount = a.queryCount;
    info->queryParameters = a.nullQuery ? nullptr : a.query.data();
    info->flags = a.flags;
    return 0;
}

void WINAPI ZelClientAuth_FreeServiceInfo(ZelClientAuthServiceInfo*) { ++g_answer->frees; }

// Not called by what is fuzzed; the same file holds the flag's reading.
int32_t WINAPI NvCustomization_Open(const wchar_t*, const wchar_t*, NvCustomizationHandle*) { return 1; }
int32_t WINAPI NvCustomization_GetBool(NvCustomizationHandle, const wchar_t*, bool*) { return 1; }
int32_t WINAPI NvCustomization_Close(NvCustomizationHandle) { return 0; }

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    LibraryAnswer answer;
    g_answer = &answer;
    const uint8_t shape = in.Byte();
    answer.code = shape % 16 == 15 ? static_cast<int32_t>(in.Word()) : 0;
    answer.nullUrl = shape & 16;
    answer.nullHeaders = shape & 32;
    answer.nullQuery = shape & 64;
    answer.flags = in.Byte();
    answer.url = in.WideText(in.Count(80));
    const size_t headerCount = in.Count(6), queryCount = in.Count(6);
    answer.texts.reserve(2 * (headerCount + queryCount));
    const auto fill = [&](std::vector<ZelClientAuthPair>& pairs, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t nulls = in.Byte();
            answer.texts.push_back(in.WideText(in.Count(24)));
            const wchar_t* name = nulls & 1 ? nullptr : answer.texts.back().c_str();
            answer.texts.push_back(in.WideText(in.Count(24)));
            const wchar_t* value = nulls & 2 ? nullptr : answer.texts.back().c_str();
            pairs.push_back({name, value});
        }
    };
    fill(answer.headers, headerCount);
    fill(answer.query, queryCount);
    answer.headerCount = static_cast<uint32_t>(headerCount);
    answer.queryCount = static_cast<uint32_t>(queryCount);
    // A count beyond the array: the bound refuses it before anything is read.
    if (shape & 128) (in.Byte() & 1 ? answer.headerCount : answer.queryCount) = 4097 + in.Byte();

    int32_t code = -1;
    bool usable = true;
    const KivoServiceInfo info = Nv::Registration::QueryKivoServiceInfo(L"ns", code, usable);
    FUZZ_CHECK(code == answer.code, "code");
    if (answer.code != 0) {
        FUZZ_CHECK(!usable && answer.frees == 0 && info.url.empty(), "a refused answer is neither read nor freed");
        return 0;
    }
    FUZZ_CHECK(answer.frees == 1, "freed once");
    if (answer.headerCount > 4096 || answer.queryCount > 4096) {
        FUZZ_CHECK(!usable && info.url.empty() && info.headers.empty() && info.queryParameters.empty(), "refused");
        return 0;
    }
    FUZZ_CHECK(usable, "usable");
    FUZZ_CHECK(info.url == (answer.nullUrl ? L"" : answer.url), "url copied");
    FUZZ_CHECK(info.flag == ((answer.flags & 1) != 0), "flag");
    const auto same = [](const std::vector<std::pair<std::wstring, std::wstring>>& copy,
                         const std::vector<ZelClientAuthPair>& pairs, bool nullArray) {
        if (nullArray) return copy.empty();
        if (copy.size() != pairs.size()) return false;
        for (size_t i = 0; i < pairs.size(); ++i)
            if (copy[i].first != TextOf(pairs[i].name) || copy[i].second != TextOf(pairs[i].value)) return false;
        return true;
    };
    FUZZ_CHECK(same(info.headers, answer.headers, answer.nullHeaders), "headers copied in order");
    FUZZ_CHECK(same(info.queryParameters, answer.query, answer.nullQuery), "query copied in order");
    CheckBuiltUrl(info);
    return 0;
}

}  // extern "C"
