// Stand-in for zel_proxy_resolver_32.dll: names the configured proxy and
// answers the configured code of each entry (README.md).

#include "common/product.h"
#include "delayload/proxy_resolver_api.h"
#include "standins/standin_config.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ZelProxyResolverSession_ {
    uint32_t id;
    std::wstring proxy;  // what the last GetProxy pointed at
};

namespace {

constexpr int32_t kInvalidSession = 6;

standins::StandinConfig Config() { return standins::StandinConfig(Nv::kProxyResolverLibrary.stem); }

enum Entry { kSetServerEx, kGetProxy, kProxyFailed, kProxySucceeded, kReset, kCloseSession, kEntryCount };
const wchar_t* const kEntryNames[kEntryCount] = {L"SetServerEx",    L"GetProxy", L"ProxyFailed",
                                                 L"ProxySucceeded", L"Reset",    L"CloseSession"};
std::atomic<uint32_t> calls[kEntryCount];
std::atomic<uint32_t> nextSessionId{1};

std::mutex sessionsLock;
std::map<ZelProxyResolverSession, std::unique_ptr<ZelProxyResolverSession_>> sessions;

bool IsOpen(ZelProxyResolverSession session) {
    std::lock_guard<std::mutex> guard(sessionsLock);
    return sessions.count(session) != 0;
}

std::wstring SessionText(ZelProxyResolverSession session) {
    if (session == nullptr) return L"(null)";
    std::lock_guard<std::mutex> guard(sessionsLock);
    const auto found = sessions.find(session);
    return found != sessions.end() ? std::to_wstring(found->second->id) : std::wstring(L"unknown");
}

// The configured code of entry, or kInvalidSession for a session not open;
// journals "ZelProxyResolver_<entry> session=<id><details> -> <code>".
int32_t Answer(Entry entry, ZelProxyResolverSession session, const std::wstring& details = {}) {
    const standins::StandinConfig config = Config();
    const int32_t code = IsOpen(session) ? config.Code(kEntryNames[entry], calls[entry]++) : kInvalidSession;
    config.Journal(std::wstring(L"ZelProxyResolver_") + kEntryNames[entry] + L" session=" + SessionText(session) +
                   details + L" -> " + std::to_wstring(code));
    return code;
}

// The URL without its query: the query may carry an access token.
std::wstring WithoutQuery(const wchar_t* url) {
    std::wstring text = standins::JournalText(url);
    const size_t query = text.find(L'?');
    if (query != std::wstring::npos) text.resize(query);
    return text;
}

}  // namespace

extern "C" {

void WINAPI ZelProxyResolver_DelayLoadInitialize(void) { Config().Journal(L"ZelProxyResolver_DelayLoadInitialize"); }

ZelProxyResolverSession WINAPI ZelProxyResolver_OpenSession(const wchar_t* name) {
    const standins::StandinConfig config = Config();
    ZelProxyResolverSession session = nullptr;
    if (config.Code(L"OpenSession", 0) == 0) {
        auto owned = std::make_unique<ZelProxyResolverSession_>();
        owned->id = nextSessionId++;
        session = owned.get();
        std::lock_guard<std::mutex> guard(sessionsLock);
        sessions[session] = std::move(owned);
    }
    config.Journal(L"ZelProxyResolver_OpenSession name=" + standins::JournalText(name) + L" -> " +
                   (session != nullptr ? L"session=" + SessionText(session) : std::wstring(L"(null)")));
    return session;
}

int32_t WINAPI ZelProxyResolver_CloseSession(ZelProxyResolverSession session) {
    const int32_t code = Answer(kCloseSession, session);
    std::lock_guard<std::mutex> guard(sessionsLock);
    sessions.erase(session);
    return code;
}

int32_t WINAPI ZelProxyResolver_SetServerEx(ZelProxyResolverSession session, const wchar_t* serverUrl, int32_t option) {
    return Answer(kSetServerEx, session, L" url=" + WithoutQuery(serverUrl) + L" option=" + std::to_wstring(option));
}

int32_t WINAPI ZelProxyResolver_GetProxy(ZelProxyResolverSession session, const wchar_t** proxy) {
    const auto configured = Config().String(L"Proxy");
    // The proxy text may hold a password: the journal only says whether one was named.
    const int32_t code = Answer(kGetProxy, session, configured ? L" proxy=named" : L" proxy=(null)");
    if (code != 0 || proxy == nullptr) return code;
    if (!configured) {
        *proxy = nullptr;
        return code;
    }
    std::lock_guard<std::mutex> guard(sessionsLock);
    const auto found = sessions.find(session);
    if (found == sessions.end()) return kInvalidSession;  // closed meanwhile
    found->second->proxy = *configured;
    *proxy = found->second->proxy.c_str();
    return code;
}

int32_t WINAPI ZelProxyResolver_ProxyFailed(ZelProxyResolverSession session) { return Answer(kProxyFailed, session); }

int32_t WINAPI ZelProxyResolver_ProxySucceeded(ZelProxyResolverSession session) {
    return Answer(kProxySucceeded, session);
}

int32_t WINAPI ZelProxyResolver_Reset(ZelProxyResolverSession session) { return Answer(kReset, session); }

void WINAPI ZelDelayLoadDependencies(const DelayLoadDependencies* dependencies) {
    standins::JournalDependencies(Config(), dependencies);
}

}  // extern "C"
