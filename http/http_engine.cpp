// The asynchronous WinHTTP engine of NvHttpRequest: one exchange from its
// start through WinHTTP's status notifications to its end, with resends,
// redirects, proxy authentication and cancellation.
//
// Lifetime in one place. The request owns its connection and request handles
// for one exchange, and each exchange has an ExchangeContext: the context
// WinHTTP hands to the status callback, set on the request handle before the
// first send. The context reaches the request only through the shared
// RequestLock, and only while the exchange is live. Every end of an exchange
// (its last read, an error, Cancel, the deadline) goes through EndExchange,
// which marks the context dead, closes the request handle and then the
// connection handle, and then delivers the completion; a refused start does
// the same in AbandonStart. WinHTTP may still report on the closed handle
// afterwards (Wine finishes a blocked receive first); such notifications find
// a dead context and do nothing. The context, with the receive area and the
// sent header block and body that WinHTTP may still use, is freed at the
// handle's closing notification, which is the last one WinHTTP sends for it;
// until then it counts as open for the session's close (open_exchanges.h).
// The session is http_session.cpp, certificates http_certificate.cpp and the
// blocking waits http_send.cpp.

#include "http/http_request.h"

#include "http/http_url.h"
#include "http/open_exchanges.h"
#include "http/redirect_policy.h"

#include <memory>
#include <utility>

using Nv::Http::ChooseProxyAuthScheme;
using Nv::Http::DecideRedirect;
using Nv::Http::IsSameOrigin;
using Nv::Http::OpenExchanges;
using Nv::Http::OriginText;
using Nv::RecursiveLock;
using Nv::Http::RedirectAction;
using Nv::Http::RedirectStep;
using Nv::Http::ResolveRedirect;
using Nv::Http::ShouldResendRequest;
using Nv::Http::TakeReceiveArea;
using Nv::Http::UrlOrigin;

namespace {

// Handle created and closing, secure failure and every completion.
constexpr DWORD kNotificationMask = WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS;
static_assert(kNotificationMask == 0x017F0C00);
constexpr DWORD kSecurityFlagsForVerifier = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                                            SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                            SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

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

}  // namespace

struct ExchangeContext {
    // Counted as open for its session until Free.
    explicit ExchangeContext(const RequestState& s) : lock(s.lock), readBuffer(s.readBuffer), session(s.session) {
        if (session) OpenExchanges().Add(session);
    }
    // Frees the context, then uncounts it: whoever waits for the session's
    // exchanges wakes only once everything of the context is gone.
    static void Free(ExchangeContext* exchange) {
        const HINTERNET session = exchange->session;
        const bool abandoned = exchange->abandoned;
        delete exchange;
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

namespace Nv::Http {

bool ShouldResendRequest(uintptr_t api, uint32_t error, uint32_t secureFailureFlags, uint32_t sendAttempts) {
    // WinHttpReceiveResponse's page lists ERROR_WINHTTP_RESEND_REQUEST too
    // ("can be retried on the same request handle"): challenge-response
    // proxies report it there.
    if (api == API_RECEIVE_RESPONSE) return error == ERROR_WINHTTP_RESEND_REQUEST && sendAttempts < 5;
    if (api != API_SEND_REQUEST) return false;
    switch (error) {
        case ERROR_WINHTTP_RESEND_REQUEST: return sendAttempts < 5;
        case ERROR_WINHTTP_SECURE_FAILURE:
            return secureFailureFlags == WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR && sendAttempts < 3;
        case static_cast<uint32_t>(SEC_E_BUFFER_TOO_SMALL): return sendAttempts < 3;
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
    return Check(s.setSessionOption(s.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)),
                 L"WinHttpSetOption[secureprotocols]");
}

bool NvHttpRequest::Check(bool succeeded, const wchar_t* source) {
    if (!succeeded) RecordError(GetLastError(), source);
    return succeeded;
}

bool NvHttpRequest::OpenRequest() {
    RequestState& s = *state_;
    DWORD flags = WINHTTP_FLAG_REFRESH;
    if (s.secure) flags |= WINHTTP_FLAG_SECURE;
    s.request = WinHttpOpenRequest(s.connection, VerbOf(s.targetMethod), s.targetPath.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!Check(s.request != nullptr, L"WinHttpOpenRequest")) return false;
    // WinHTTP would follow a redirect to any host and send it everything;
    // the engine follows them itself (FollowRedirect).
    // Wine 8.0 takes WINHTTP_OPTION_REDIRECT_POLICY (never) on a request
    // handle and follows anyway; the feature switch is documented for
    // request handles and Wine 8.0 and 10.0 honour it (the redirect tests
    // pass on both).
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!Check(WinHttpSetOption(s.request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled)),
               L"WinHttpSetOption[redirects]"))
        return false;
    if (!Check(WinHttpSetTimeouts(s.request, 0, s.connectTimeoutMs, s.sendTimeoutMs, s.receiveTimeoutMs),
               L"WinHttpSetTimeouts"))
        return false;
    // The context goes on the handle before the first send does it, so that
    // the closing notification carries it whatever WinHttpSendRequest does.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(s.exchange);
    if (!Check(WinHttpSetOption(s.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)),
               L"WinHttpSetOption[context]"))
        return false;
    if (!Check(WinHttpSetStatusCallback(s.request, &NvHttpRequest::StatusCallback, kNotificationMask, 0) !=
                   WINHTTP_INVALID_STATUS_CALLBACK,
               L"WinHttpSetStatusCallback"))
        return false;
    s.exchange->attached = true;
    if (s.secure && s.certVerifier) {
        // The verifier takes the place of these checks.
        DWORD security = kSecurityFlagsForVerifier;
        if (!Check(WinHttpSetOption(s.request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security)),
                   L"WinHttpSetOption[securityflags]"))
            return false;
    }
    if (!s.proxy.empty()) {
        WINHTTP_PROXY_INFO proxy = {};
        proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxy.lpszProxy = const_cast<wchar_t*>(s.proxy.c_str());
        proxy.lpszProxyBypass = const_cast<wchar_t*>(s.proxyBypass.c_str());
        if (!Check(WinHttpSetOption(s.request, WINHTTP_OPTION_PROXY, &proxy, sizeof(proxy)),
                   L"WinHttpSetOption[proxy]"))
            return false;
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
    if (!attached) ExchangeContext::Free(exchange);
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
    if (closing) ExchangeContext::Free(exchange);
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
            } else if (const RedirectStep step = DecideRedirect(s.statusCode, !GetResponseHeader(L"Location").empty(),
                                                                s.targetMethod, s.redirectsFollowed);
                       step.action != RedirectAction::Final) {
                FollowRedirect(GetResponseHeader(L"Location"), step);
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

void NvHttpRequest::FollowRedirect(const std::wstring& location, const RedirectStep& step) {
    RequestState& s = *state_;
    const UrlOrigin current{s.secure, s.host, s.port};
    UrlOrigin next;
    std::wstring path;
    if (!ResolveRedirect(location, current, s.targetPath, next, path) || !IsSameOrigin(next, current)) {
        // Named by origin only: the rest of the location may carry secrets.
        s.refusedRedirect = next.host.empty() ? L"(unreadable location)" : OriginText(next);
        RecordError(ERROR_WINHTTP_REDIRECT_FAILED, L"Redirect");
        Finish();
        return;
    }
    if (step.action == RedirectAction::TooMany) {
        RecordError(ERROR_WINHTTP_REDIRECT_FAILED, L"Redirect");
        Finish();
        return;
    }
    ++s.redirectsFollowed;
    s.targetMethod = step.method;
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

void NvHttpRequest::Cancel() {
    // What a notification after the close would report; the context is dead
    // from here on, so the engine records it now.
    EndWithError(ERROR_WINHTTP_OPERATION_CANCELLED, L"AsyncGeneric");
}

void NvHttpRequest::EndWithError(DWORD error, const wchar_t* source) {
    RequestState& s = *state_;
    std::lock_guard<RecursiveLock> guard(s.lock->mutex);
    if (!s.exchange || !s.request) return;  // idle, or already ending
    RecordError(error, source);
    EndExchange();
}
