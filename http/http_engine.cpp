// The asynchronous WinHTTP engine of NvHttpRequest: session, start, status
// notifications, resends, proxy authentication, certificates, waiting and
// cancellation.
//
// Lifetime in one place. The request owns its connection and request handles
// for one exchange, and each exchange has an ExchangeContext: the context
// WinHTTP hands to the status callback. The context reaches the request only
// through the shared RequestLock, and only while the exchange is live. Every
// end of an exchange (its last read, an error, Cancel, a refused start) goes
// through EndExchange, which marks the context dead, closes the request
// handle and then the connection handle, and then delivers the completion.
// WinHTTP may still report on the closed handle afterwards (Wine finishes a
// blocked receive first); such notifications find a dead context and do
// nothing. The context, with the receive area and the sent header block and
// body that WinHTTP may still use, is freed at the handle's closing
// notification, which is the last one WinHTTP sends for it.

#include "http/http_request.h"

#include "common/os_version.h"
#include "common/unique_handle.h"
#include "http/http_url.h"

#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <utility>

using Nv::Http::ChooseProxyAuthScheme;
using Nv::Http::IsSameOrigin;
using Nv::Http::OriginText;
using Nv::Http::ResolveRedirect;
using Nv::Http::ShouldResendRequest;
using Nv::Http::TakeReceiveArea;
using Nv::Http::UrlOrigin;

namespace {

constexpr DWORD kNotificationMask = 0x017F0C00;
constexpr DWORD kSecurityFlagsForVerifier = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                                            SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                            SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
constexpr DWORD kResendRequest = 12032;              // ERROR_WINHTTP_RESEND_REQUEST
constexpr DWORD kSecureFailure = 12175;              // ERROR_WINHTTP_SECURE_FAILURE
constexpr DWORD kBufferTooSmall = 0x80090321;        // SEC_E_BUFFER_TOO_SMALL
constexpr DWORD kOperationCancelled = 12017;         // ERROR_WINHTTP_OPERATION_CANCELLED
constexpr DWORD kTimeout = 12002;                    // ERROR_WINHTTP_TIMEOUT
constexpr DWORD kIncorrectHandleState = 12019;       // ERROR_WINHTTP_INCORRECT_HANDLE_STATE
constexpr DWORD kSecurityChannelError = 0x80000000;  // WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR
constexpr DWORD kRedirectFailed = 12156;             // ERROR_WINHTTP_REDIRECT_FAILED
constexpr uint32_t kMaxRedirects = 10;               // WinHTTP's own default limit

bool IsFollowedRedirect(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const wchar_t* VerbOf(int32_t method) {
    switch (static_cast<HttpMethod>(method)) {
        case HttpMethod::Head: return L"HEAD";
        case HttpMethod::Get: return L"GET";
        case HttpMethod::Put: return L"PUT";
        case HttpMethod::Post: return L"POST";
        case HttpMethod::Patch: return L"PATCH";
        case HttpMethod::Delete: return L"DELETE";
    }
    return L"GET";
}

bool MethodSendsBody(int32_t method) {
    return method == static_cast<int32_t>(HttpMethod::Put) || method == static_cast<int32_t>(HttpMethod::Post) ||
           method == static_cast<int32_t>(HttpMethod::Patch);
}

const wchar_t* SourceOfAsyncApi(DWORD_PTR api) {
    switch (api) {
        case API_RECEIVE_RESPONSE: return L"AsyncReceiveResponse";
        case API_QUERY_DATA_AVAILABLE: return L"AsyncQueryDataAvailable";
        case API_READ_DATA: return L"AsyncReadData";
        case API_WRITE_DATA: return L"AsyncWriteData";
        case API_SEND_REQUEST: return L"AsyncSendRequest";
    }
    return L"AsyncGeneric";
}

int64_t FileTimeToUnixSeconds(const FILETIME& time) {
    const uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(units / 10000000ULL) - 11644473600LL;
}

}  // namespace

namespace {

// Holds a slim lock for one scope.
class SlimGuard {
public:
    explicit SlimGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~SlimGuard() { ReleaseSRWLockExclusive(&lock_); }
    SlimGuard(const SlimGuard&) = delete;
    SlimGuard& operator=(const SlimGuard&) = delete;

private:
    SRWLOCK& lock_;
};

// The exchange contexts of each session that WinHTTP may still call the
// status callback with: what CloseHttpSession waits for. A context closed
// while a WinHTTP operation of its handle was still outstanding (a cancel, a
// deadline) is counted apart: its closing waits for that operation, which
// Wine (8.0 and 10.0) ends only at its time-out.
class OpenExchangeCounts {
public:
    void Add(HINTERNET session) {
        SlimGuard guard(lock_);
        if (Counts* counts = Find(session)) {
            ++counts->open;
            return;
        }
        open_.push_back({session, 1, 0});
    }
    void MarkAbandoned(HINTERNET session) {
        SlimGuard guard(lock_);
        if (Counts* counts = Find(session)) ++counts->abandoned;
        WakeAllConditionVariable(&changed_);
    }
    void Remove(HINTERNET session, bool abandoned) {
        SlimGuard guard(lock_);
        for (auto entry = open_.begin(); entry != open_.end(); ++entry) {
            if (entry->session != session) continue;
            if (abandoned) --entry->abandoned;
            if (--entry->open == 0) open_.erase(entry);
            break;
        }
        WakeAllConditionVariable(&changed_);
    }
    // True once session has none open; false after settleMs, or after
    // abandonedMs when only abandoned ones are left.
    bool WaitUntilNone(HINTERNET session, DWORD settleMs, DWORD abandonedMs) {
        const ULONGLONG start = GetTickCount64();
        SlimGuard guard(lock_);
        for (const Counts* counts = Find(session); counts; counts = Find(session)) {
            const DWORD limit = counts->open == counts->abandoned ? abandonedMs : settleMs;
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= limit) return false;
            SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(limit - spent), 0);
        }
        return true;
    }

private:
    struct Counts {
        HINTERNET session;
        uint32_t open;
        uint32_t abandoned;
    };
    Counts* Find(HINTERNET session) {
        for (Counts& counts : open_) {
            if (counts.session == session) return &counts;
        }
        return nullptr;
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::vector<Counts> open_;  // one entry per session with contexts
};

OpenExchangeCounts& OpenExchanges() {
    static OpenExchangeCounts counts;
    return counts;
}

}  // namespace

struct ExchangeContext {
    ExchangeContext(const RequestState& s) : lock(s.lock), readBuffer(s.readBuffer), session(s.session) {
        if (session) OpenExchanges().Add(session);
    }
    ~ExchangeContext() {
        if (session) OpenExchanges().Remove(session, abandoned);
    }
    ExchangeContext(const ExchangeContext&) = delete;
    ExchangeContext& operator=(const ExchangeContext&) = delete;

    std::shared_ptr<RequestLock> lock;
    std::shared_ptr<std::vector<BYTE>> readBuffer;
    std::wstring headers;                     // header block of the latest send
    std::shared_ptr<const std::string> body;  // body of the latest send, shared with the request
    const HINTERNET session;                  // not owned; only counted
    bool live = true;                         // false once the exchange has ended
    bool pending = false;                     // a WinHTTP operation of the handle is outstanding
    bool abandoned = false;                   // closed while one was (counted apart)
    // Set as the context of a request handle that has the status callback:
    // freed at that handle's closing notification, like every context
    // WinHTTP has seen. Otherwise freed by the start that gave up.
    bool attached = false;
};

namespace {

void SignalEvent(void* context, NvHttpRequest*) { SetEvent(static_cast<HANDLE>(context)); }

// Set under its lock: the waiter cannot return and destroy the flag before
// this thread has let go of it.
void SetDoneFlag(void* context, NvHttpRequest*) { static_cast<DoneFlag*>(context)->Set(); }

}  // namespace

namespace Nv::Http {

bool ShouldResendRequest(uintptr_t api, uint32_t error, uint32_t secureFailureFlags, uint32_t sendAttempts) {
    // WinHttpReceiveResponse's page lists ERROR_WINHTTP_RESEND_REQUEST too
    // ("can be retried on the same request handle"): challenge-response
    // proxies report it there.
    if (api == API_RECEIVE_RESPONSE) return error == kResendRequest && sendAttempts < 5;
    if (api != API_SEND_REQUEST) return false;
    switch (error) {
        case kResendRequest: return sendAttempts < 5;
        case kSecureFailure: return secureFailureFlags == kSecurityChannelError && sendAttempts < 3;
        case kBufferTooSmall: return sendAttempts < 3;
    }
    return false;
}

uint32_t ChooseProxyAuthScheme(uint32_t supportedSchemes) {
    for (uint32_t scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
                            WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
        if (supportedSchemes & scheme) return scheme;
    }
    return 0;
}

HINTERNET OpenHttpSession(const std::wstring& userAgentPrefix) {
    // Both version queries failing leaves zeros, as an unfilled record would.
    const std::string known = Nv::OsVersionText();
    const std::string version = known.empty() ? "0.0.0" : known;
    const std::wstring userAgent = userAgentPrefix + L" Windows/" + std::wstring(version.begin(), version.end()) +
                                   L" WinHTTP";

    HINTERNET session = WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session) {
        // A preference: a WinHTTP that refuses it (Wine 8.0 and 10.0 do)
        // still serves the session. TLS 1.2 is no preference: each secure
        // exchange requires it (RequireTls12).
        DWORD http2 = 1;  // WINHTTP_PROTOCOL_FLAG_HTTP2
        WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2));
    }
    return session;
}

// How long CloseHttpSession waits for the closing of exchanges still open:
// one that ended at a notification gets its closing as soon as WinHTTP's
// thread has left the callback (a bound for a loaded machine); one closed
// while an operation was outstanding only 0.5 s, since Wine ends a blocked
// receive only at its time-out (Windows ends it at the close).
constexpr DWORD kSettleWaitMs = 5000;
constexpr DWORD kAbandonedWaitMs = 500;

void CloseHttpSession(HINTERNET session) {
    if (!session) return;
    WinHttpCloseHandle(session);
    // WinHTTP calls into this module only through the status callback of
    // the request handles, and a handle's closing notification is the last
    // it sends for it: once each exchange of the session has seen its own,
    // the session needs nothing more of this module.
    if (OpenExchanges().WaitUntilNone(session, kSettleWaitMs, kAbandonedWaitMs)) return;

    // Wine (8.0 and 10.0) aborts a blocked receive only at its time-out (up to
    // a minute; Windows ends it at the close), so a cancelled exchange with a
    // silent server would hold up the caller, and the host's PluginDestroy,
    // for that long. Instead this module is pinned, so the status callback
    // stays mapped for WinHTTP's late notifications.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CloseHttpSession), &self);
}

}  // namespace Nv::Http

void NvHttpRequest::ResetResponseState() {
    RequestState& s = *state_;
    s.errorCode = 0;
    s.errorSource.clear();
    s.statusCode = 0;
    s.secureFailureFlags = 0;
    s.contentLength = 0xFFFFFFFF;
    s.responseBody.clear();
    s.responseHeaders.clear();
    s.sendAttempts = 0;
    s.proxyAuthScheme = 0;
    s.certificateInfo.reset();
    s.refusedRedirect.clear();
}

void NvHttpRequest::SendAsync(CompletionCallback completion, void* context) {
    RequestState& s = *state_;
    std::lock_guard<RecursiveLock> guard(s.lock->mutex);
    ResetResponseState();
    s.completion = completion;
    s.completionContext = context;
    s.targetPath = s.path;
    s.targetMethod = s.method;
    s.redirectsFollowed = 0;
    // A closed earlier exchange may still be finishing a read into the
    // receive area; then this exchange gets an area of its own.
    if (s.readBuffer.use_count() > 1) s.readBuffer = TakeReceiveArea();
    s.exchange = new ExchangeContext(s);

    if (s.headerRejected) {
        RecordError(ERROR_INVALID_PARAMETER, L"AddHeader");
        AbandonStart();
        return;
    }
    if (s.secure && s.session && !RequireTls12()) {
        AbandonStart();
        return;
    }
    // Wine's WinHttpConnect (8.0 and 10.0) takes an empty host that Windows
    // refuses; both fail here, with Windows's code.
    s.connection = s.host.empty() ? nullptr : WinHttpConnect(s.session, s.host.c_str(), s.port, 0);
    if (!s.connection) {
        RecordError(s.host.empty() ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : GetLastError(), L"WinHttpConnect");
        AbandonStart();
        return;
    }
    if (!OpenRequest() || !SendRequest()) AbandonStart();
}

bool NvHttpRequest::RequireTls12() {
    RequestState& s = *state_;
    // Windows 7 without KB3140245 refuses the option, and the session then
    // keeps its default of SSL 3 and TLS 1.0 (the option flags page): the
    // secrets would travel over those. The option can be set on a session
    // at any time but not queried, so each secure exchange sets it again and
    // sends nothing when that fails.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (s.setSessionOption(s.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return true;
    RecordError(GetLastError(), L"WinHttpSetOption[secureprotocols]");
    return false;
}

bool NvHttpRequest::OpenRequest() {
    RequestState& s = *state_;
    DWORD flags = WINHTTP_FLAG_REFRESH;
    if (s.secure) flags |= WINHTTP_FLAG_SECURE;
    s.request = WinHttpOpenRequest(s.connection, VerbOf(s.targetMethod), s.targetPath.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!s.request) {
        RecordError(GetLastError(), L"WinHttpOpenRequest");
        return false;
    }
    // WinHTTP would follow a redirect to any host and send it everything;
    // the engine follows them itself (FollowRedirect).
    // Wine 8.0 takes WINHTTP_OPTION_REDIRECT_POLICY (never) on a request
    // handle and follows anyway; the feature switch is documented for
    // request handles and Wine 8.0 and 10.0 honour it (the redirect tests
    // pass on both).
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(s.request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled))) {
        RecordError(GetLastError(), L"WinHttpSetOption[redirects]");
        return false;
    }
    if (!WinHttpSetTimeouts(s.request, 0, s.connectTimeoutMs, s.sendTimeoutMs, s.receiveTimeoutMs)) {
        RecordError(GetLastError(), L"WinHttpSetTimeouts");
        return false;
    }
    // The context goes on the handle before the first send does it, so that
    // the closing notification carries it whatever WinHttpSendRequest does.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(s.exchange);
    if (!WinHttpSetOption(s.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        RecordError(GetLastError(), L"WinHttpSetOption[context]");
        return false;
    }
    if (WinHttpSetStatusCallback(s.request, &NvHttpRequest::StatusCallback, kNotificationMask, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        RecordError(GetLastError(), L"WinHttpSetStatusCallback");
        return false;
    }
    s.exchange->attached = true;
    if (s.secure && s.certVerifier) {
        // The verifier takes the place of these checks.
        DWORD security = kSecurityFlagsForVerifier;
        if (!WinHttpSetOption(s.request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security))) {
            RecordError(GetLastError(), L"WinHttpSetOption[securityflags]");
            return false;
        }
    }
    if (!s.proxy.empty()) {
        WINHTTP_PROXY_INFO proxy = {};
        proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxy.lpszProxy = const_cast<wchar_t*>(s.proxy.c_str());
        proxy.lpszProxyBypass = const_cast<wchar_t*>(s.proxyBypass.c_str());
        if (!WinHttpSetOption(s.request, WINHTTP_OPTION_PROXY, &proxy, sizeof(proxy))) {
            RecordError(GetLastError(), L"WinHttpSetOption[proxy]");
            return false;
        }
    }
    return true;
}

bool NvHttpRequest::SendRequest() {
    RequestState& s = *state_;
    ExchangeContext& exchange = *s.exchange;
    ++s.sendAttempts;
    // Held by the context: WinHTTP may read them until the handle closes,
    // which can be after the request is gone.
    exchange.headers = GetRequestHeaders();
    if (s.requestBody && MethodSendsBody(s.targetMethod))
        exchange.body = s.requestBody;
    else
        exchange.body.reset();
    const wchar_t* headers = exchange.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : exchange.headers.c_str();
    void* body = exchange.body ? const_cast<char*>(exchange.body->data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD bodyLength = exchange.body ? static_cast<DWORD>(exchange.body->size()) : 0;
    if (s.proxyAuthScheme != 0) {
        WinHttpSetCredentials(s.request, WINHTTP_AUTH_TARGET_PROXY, s.proxyAuthScheme, s.proxyUser.c_str(),
                              s.proxyPassword.c_str(), nullptr);
    }
    // Marked before the call: its completion may run, and end the exchange,
    // on this thread before the call returns.
    exchange.pending = true;
    if (!WinHttpSendRequest(s.request, headers, static_cast<DWORD>(exchange.headers.size()), body, bodyLength,
                            bodyLength, reinterpret_cast<DWORD_PTR>(&exchange))) {
        exchange.pending = false;
        RecordError(GetLastError(), L"WinHttpSendRequest");
        return false;
    }
    return true;
}

void NvHttpRequest::AbandonStart() {
    RequestState& s = *state_;
    ExchangeContext* exchange = std::exchange(s.exchange, nullptr);
    // Read before the close, whose closing notification may free it on this
    // very thread.
    const bool attached = exchange->attached;
    exchange->live = false;
    if (HINTERNET request = std::exchange(s.request, nullptr)) WinHttpCloseHandle(request);
    if (HINTERNET connection = std::exchange(s.connection, nullptr)) WinHttpCloseHandle(connection);
    // No handle with the callback holds this context: nothing else frees it.
    if (!attached) delete exchange;
    DeliverCompletion();
}

void NvHttpRequest::EndExchange() {
    RequestState& s = *state_;
    ExchangeContext* exchange = std::exchange(s.exchange, nullptr);
    if (!exchange) return;  // already ended
    // Dead before the close: the close may report the closing on this very
    // thread, and that notification then frees the context.
    exchange->live = false;
    if (exchange->pending) {
        exchange->abandoned = true;
        if (exchange->session) OpenExchanges().MarkAbandoned(exchange->session);
    }
    if (HINTERNET request = std::exchange(s.request, nullptr)) WinHttpCloseHandle(request);
    if (HINTERNET connection = std::exchange(s.connection, nullptr)) WinHttpCloseHandle(connection);
    DeliverCompletion();
}

void NvHttpRequest::DeliverCompletion() {
    RequestState& s = *state_;
    CompletionCallback completion = std::exchange(s.completion, nullptr);
    void* context = std::exchange(s.completionContext, nullptr);
    if (completion) completion(context, this);
}

void CALLBACK NvHttpRequest::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                                            DWORD length) {
    auto* exchange = reinterpret_cast<ExchangeContext*>(context);
    if (!exchange) return;
    const bool closing = status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
    {
        // Held here: the lock must outlive a request destroyed while this
        // notification waited for it.
        const std::shared_ptr<RequestLock> lock = exchange->lock;
        std::lock_guard<RecursiveLock> guard(lock->mutex);
        if (exchange->live && lock->owner) {
            if (closing) {
                // Closed by someone other than the engine: end the exchange
                // without closing that handle again.
                lock->owner->state_->request = nullptr;
                lock->owner->EndExchange();
            } else {
                lock->owner->OnStatus(status, information, length);
            }
        }
    }
    // The last thing this module does for the handle: once the context is
    // gone, CloseHttpSession may return and the module be unloaded.
    if (closing) delete exchange;
}

void NvHttpRequest::OnStatus(DWORD status, LPVOID information, DWORD length) {
    RequestState& s = *state_;
    // The completions of the operations the engine starts (a secure failure
    // only announces the request error that completes the send).
    if (status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE || status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE ||
        status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE || status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE ||
        status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        s.exchange->pending = false;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            // The request error that follows decides the outcome.
            if (length == sizeof(DWORD) && information) s.secureFailureFlags = *static_cast<DWORD*>(information);
            CaptureCertificateInfo();
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!VerifyCertificate()) {
                Finish();
                break;
            }
            // The certificate belongs to the connection, which a resend or a
            // redirect of the same origin keeps (or replaces by one to the
            // same server): its facts are read once per exchange. A plain
            // connection has none.
            if (s.secure && !s.certificateInfo) CaptureCertificateInfo();
            s.exchange->pending = true;  // before the call, as in SendRequest
            if (!WinHttpReceiveResponse(s.request, nullptr)) {
                s.exchange->pending = false;
                ResendOrFinish(API_RECEIVE_RESPONSE, GetLastError(), L"WinHttpReceiveResponse");
            }
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            UpdateEffectiveUrl();
            if (!ProcessResponseHeaders()) {
                Finish();
            } else if (IsFollowedRedirect(s.statusCode) && !GetResponseHeader(L"Location").empty()) {
                FollowRedirect(GetResponseHeader(L"Location"));
            } else if (!ShouldReadBody()) {
                Finish();
            } else {
                ReadNext();
            }
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // A body that has reached its Content-Length is complete: asking
            // WinHTTP for the empty read that says so costs one more trip
            // through its worker threads.
            if (length == 0 || !AppendResponseData(s.exchange->readBuffer->data(), length) ||
                s.responseBody.size() == s.contentLength)
                Finish();
            else
                ReadNext();
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            // The engine never asks for data availability.
            RecordError(ERROR_NOT_SUPPORTED, L"AsyncQueryDataAvailable");
            Finish();
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
            const DWORD_PTR api = result ? result->dwResult : 0;
            const DWORD error = result ? result->dwError : ERROR_INVALID_PARAMETER;
            ResendOrFinish(api, error, SourceOfAsyncApi(api));
            break;
        }
        default: break;
    }
}

void NvHttpRequest::ResendOrFinish(uintptr_t api, DWORD error, const wchar_t* source) {
    RequestState& s = *state_;
    if (ShouldResendRequest(api, error, s.secureFailureFlags, s.sendAttempts)) {
        if (!SendRequest()) Finish();
        return;
    }
    RecordError(error, source);
    Finish();
}

void NvHttpRequest::ReadNext() {
    RequestState& s = *state_;
    std::vector<BYTE>& area = *s.exchange->readBuffer;
    s.exchange->pending = true;  // before the call, as in SendRequest
    if (!WinHttpReadData(s.request, area.data(), static_cast<DWORD>(area.size()), nullptr)) {
        s.exchange->pending = false;
        RecordError(GetLastError(), L"WinHttpReadData");
        Finish();
    }
}

void NvHttpRequest::FollowRedirect(const std::wstring& location) {
    RequestState& s = *state_;
    const UrlOrigin current{s.secure, s.host, s.port};
    UrlOrigin next;
    std::wstring path;
    if (!ResolveRedirect(location, current, s.targetPath, next, path) || !IsSameOrigin(next, current)) {
        // Named by origin only: the rest of the location may carry secrets.
        s.refusedRedirect = next.host.empty() ? L"(unreadable location)" : OriginText(next);
        RecordError(kRedirectFailed, L"Redirect");
        Finish();
        return;
    }
    if (s.redirectsFollowed >= kMaxRedirects) {
        RecordError(kRedirectFailed, L"Redirect");
        Finish();
        return;
    }
    ++s.redirectsFollowed;
    // Only a 303 changes the method: it says the request was processed and
    // the answer is elsewhere. A 301 or 302 keeps it (RFC 9110 allows both):
    // WinHTTP would turn a POST into a GET without a body, whose 2xx would
    // count as the upload that never reached the service.
    const bool head = s.targetMethod == static_cast<int32_t>(HttpMethod::Head);
    if (s.statusCode == 303 && !head) s.targetMethod = static_cast<int32_t>(HttpMethod::Get);
    s.targetPath = std::move(path);

    // The redirect's own request handle ends here and its context dies with
    // it (WinHTTP frees it at the closing); the connection serves the next
    // request, which gets a context of its own. No read is pending on the old
    // handle, so the receive area can stay shared.
    ExchangeContext* previous = std::exchange(s.exchange, nullptr);
    previous->live = false;
    s.exchange = new ExchangeContext(s);
    if (HINTERNET request = std::exchange(s.request, nullptr)) WinHttpCloseHandle(request);
    s.sendAttempts = 0;
    if (!OpenRequest() || !SendRequest()) AbandonStart();
}

void NvHttpRequest::Finish() {
    if (GetResult() == HttpResult::HttpError && GetStatusCode() == 407 && TryProxyAuthentication()) return;
    EndExchange();
}

bool NvHttpRequest::TryProxyAuthentication() {
    RequestState& s = *state_;
    if (!s.request || s.proxyUser.empty() || s.proxyAuthScheme != 0) return false;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(s.request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY)
        return false;
    const uint32_t scheme = ChooseProxyAuthScheme(supported);
    if (scheme == 0) return false;
    ResetResponseState();
    s.proxyAuthScheme = scheme;
    return SendRequest();
}

bool NvHttpRequest::VerifyCertificate() {
    RequestState& s = *state_;
    if (!s.secure || !s.certVerifier) return true;
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (WinHttpQueryOption(s.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size)) {
        const bool accepted = s.certVerifier(s.certVerifierContext, certificate->pbCertEncoded,
                                             certificate->cbCertEncoded) != 0;
        CertFreeCertificateContext(certificate);
        if (accepted) return true;
        RecordError(kSecureFailure, L"CertVerifierCallback");
        return false;
    }
    const DWORD error = GetLastError();
    // Through a proxy WinHTTP may not have the server certificate yet.
    if (!s.proxy.empty() && error == kIncorrectHandleState) return true;
    RecordError(error, L"WinHttpQueryOption");
    return false;
}

namespace {

// The facts of the last server certificate read, by its encoded bytes:
// requests over one pooled connection (or over new connections to the same
// server) see the same certificate, and reading its facts makes WinHTTP
// format the names anew each time, where fetching the certificate itself
// only shares it. The key size is the one WinHTTP reported with the first
// read; the client offers one protocol and one set of ciphers, so a server
// showing the same certificate agrees on the same one.
class CertificateFactsCache {
public:
    bool Find(const CERT_CONTEXT& certificate, std::shared_ptr<Nv::CertificateInfo>& facts) {
        SlimGuard guard(lock_);
        if (!valid_ || !SameCertificate(certificate)) return false;
        facts = std::make_shared<Nv::CertificateInfo>(facts_);  // each holder keeps its own
        return true;
    }
    void Store(const CERT_CONTEXT& certificate, const Nv::CertificateInfo& facts) {
        SlimGuard guard(lock_);
        encoded_.assign(certificate.pbCertEncoded, certificate.pbCertEncoded + certificate.cbCertEncoded);
        facts_ = facts;
        valid_ = true;
    }

private:
    bool SameCertificate(const CERT_CONTEXT& certificate) const {
        return certificate.cbCertEncoded == encoded_.size() &&
               std::memcmp(certificate.pbCertEncoded, encoded_.data(), encoded_.size()) == 0;
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    bool valid_ = false;
    std::vector<BYTE> encoded_;
    Nv::CertificateInfo facts_;
};

CertificateFactsCache& CertificateFacts() {
    static CertificateFactsCache cache;
    return cache;
}

// Owns a certificate context WinHTTP handed out.
struct CertificateContextOwner {
    PCCERT_CONTEXT context = nullptr;
    ~CertificateContextOwner() {
        if (context) CertFreeCertificateContext(context);
    }
};

}  // namespace

void NvHttpRequest::CaptureCertificateInfo() {
    RequestState& s = *state_;
    CertificateContextOwner certificate;
    DWORD certificateSize = sizeof(certificate.context);
    if (!WinHttpQueryOption(s.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate.context, &certificateSize))
        certificate.context = nullptr;
    if (certificate.context && CertificateFacts().Find(*certificate.context, s.certificateInfo)) return;

    WINHTTP_CERTIFICATE_INFO info = {};
    DWORD size = sizeof(info);
    if (!WinHttpQueryOption(s.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) return;
    Nv::UniqueLocal subject(info.lpszSubjectInfo), issuer(info.lpszIssuerInfo);
    Nv::UniqueLocal protocol(info.lpszProtocolName), signature(info.lpszSignatureAlgName),
        encryption(info.lpszEncryptionAlgName);
    auto facts = std::make_shared<Nv::CertificateInfo>();
    facts->validFrom = FileTimeToUnixSeconds(info.ftStart);
    facts->validTo = FileTimeToUnixSeconds(info.ftExpiry);
    if (info.lpszSubjectInfo) facts->subject = info.lpszSubjectInfo;
    if (info.lpszIssuerInfo) facts->issuer = info.lpszIssuerInfo;
    facts->keySize = info.dwKeySize;
    if (certificate.context) CertificateFacts().Store(*certificate.context, *facts);
    s.certificateInfo = std::move(facts);
}

void NvHttpRequest::Cancel() {
    // What a notification after the close would report; the context is dead
    // from here on, so the engine records it now.
    EndWithError(kOperationCancelled, L"AsyncGeneric");
}

void NvHttpRequest::EndWithError(DWORD error, const wchar_t* source) {
    RequestState& s = *state_;
    std::lock_guard<RecursiveLock> guard(s.lock->mutex);
    if (!s.exchange || !s.request) return;  // idle, or already ending
    RecordError(error, source);
    EndExchange();
}

namespace {

// Events for Send to wait on beside a cancel event. Creating one costs a
// trip to the kernel (to wineserver under Wine) per send, so they are kept:
// a Send borrows one and gives it back once its wait has consumed the
// completion's signal (they reset themselves as a wait ends), after which
// nothing signals it again. As many exist as sends ever ran at once; they are
// closed when the module is unloaded.
class WaitEventPool {
public:
    ~WaitEventPool() {
        for (HANDLE event : free_) CloseHandle(event);
    }
    HANDLE Borrow() {
        {
            SlimGuard guard(lock_);
            if (!free_.empty()) {
                HANDLE event = free_.back();
                free_.pop_back();
                return event;
            }
        }
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void GiveBack(HANDLE event) {
        SlimGuard guard(lock_);
        free_.push_back(event);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::vector<HANDLE> free_;
};

WaitEventPool& WaitEvents() {
    static WaitEventPool pool;
    return pool;
}

}  // namespace

HttpResult NvHttpRequest::Send(HANDLE cancelEvent) {
    RequestState& s = *state_;
    const DWORD deadlineMs = s.exchangeDeadlineMs;
    if (!cancelEvent) {
        DoneFlag done;
        SendAsync(&SetDoneFlag, &done);
        if (!done.Wait(false, deadlineMs)) {
            ExpireDeadline();
            done.Wait(false);
        }
        return GetResult();
    }
    // A stop that came first: the service must not see a request it would
    // only have cancelled (after PluginStop the agent's event stays set).
    if (WaitForSingleObject(cancelEvent, 0) == WAIT_OBJECT_0) {
        std::lock_guard<RecursiveLock> guard(s.lock->mutex);
        ResetResponseState();
        RecordError(kOperationCancelled, L"AsyncGeneric");
        return GetResult();
    }
    HANDLE done = WaitEvents().Borrow();
    if (!done) {
        // Nothing to wait on: fail the exchange the way a refused start does.
        const DWORD error = GetLastError();
        std::lock_guard<RecursiveLock> guard(s.lock->mutex);
        ResetResponseState();
        RecordError(error, L"CreateEventW");
        return GetResult();
    }
    SendAsync(&SignalEvent, done);
    // When both are signalled the wait reports the cancel event and leaves
    // done signalled; the Cancel below then finds the exchange over and does
    // nothing, and the last wait takes the signal.
    HANDLE handles[2] = {cancelEvent, done};
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, deadlineMs);
    if (waited == WAIT_FAILED) {
        // An unusable cancel event (the wait fails at once) cannot end the
        // exchange; the deadline still does, and Send returns only after the
        // exchange has ended.
        waited = WaitForSingleObject(done, deadlineMs) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT;
    }
    if (waited != WAIT_OBJECT_0 + 1) {
        if (waited == WAIT_TIMEOUT)
            ExpireDeadline();
        else
            Cancel();  // the cancel event, or an abandoned mutex passed as one
        WaitForSingleObject(done, INFINITE);
    }
    WaitEvents().GiveBack(done);
    return GetResult();
}

HttpResult NvHttpRequest::Send(std::stop_token stopToken) {
    if (stopToken.stop_requested()) return HttpResult::Cancelled;
    DoneFlag done;
    SendAsync(&SetDoneFlag, &done);
    {
        // Its destructor waits for a wake-up in progress, so the flag outlives it.
        std::stop_callback onStop(stopToken, [&] { done.Wake(); });
        // Cancel may deliver the completion on this thread: no lock is held.
        if (!done.Wait(true, state_->exchangeDeadlineMs)) {
            if (stopToken.stop_requested())
                Cancel();
            else
                ExpireDeadline();
        }
    }
    done.Wait(false);
    return GetResult();
}

void NvHttpRequest::ExpireDeadline() { EndWithError(kTimeout, L"ExchangeDeadline"); }
