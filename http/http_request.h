#pragma once
// NvHttpRequest: one HTTP request over WinHTTP in asynchronous mode, and the
// outcome of its last exchange.
//
// Threads:
//  - The owner's thread configures the request, calls Send or SendAsync, and
//    reads the getters once the completion has been delivered. Setters and
//    getters take no lock: they must not run while an exchange is in progress.
//  - Cancel may be called from any thread while an exchange runs.
//  - WinHTTP's worker threads run the status callback. WinHTTP may also call it
//    on a thread that is inside a WinHTTP call made by the engine (the closing
//    notification inside WinHttpCloseHandle), which is why the request lock is
//    recursive.
//
// Ordering and lifetime:
//  - Each start (Send or SendAsync) delivers the completion exactly once,
//    after the exchange's connection and request handles are both closed. A
//    start that fails at once delivers it before SendAsync returns; Cancel
//    delivers it before Cancel returns.
//  - The completion and the certificate verifier run with the request lock
//    held. They must not wait for anything that needs this request's lock, and
//    the completion must not destroy the request; destroy it afterwards.
//  - Only one exchange at a time per object. The request never destroys
//    itself; its owner destroys it only while idle.
//  - WinHTTP may still report on a closed exchange (Wine, for one, finishes a
//    blocked receive first). Those late notifications reach a per-exchange
//    context that no longer leads to the request, and the buffers WinHTTP may
//    still use belong to that context, so the request can be reused or
//    destroyed at once.
//  - Redirects are followed by the engine, not by WinHTTP, and only within
//    the request's scheme, host and port: another origin would receive the
//    header block and the body, which carry the service's secrets. A redirect
//    elsewhere ends the exchange before anything is sent there, with 12156
//    (ERROR_WINHTTP_REDIRECT_FAILED). Like WinHTTP, the engine follows 301,
//    302, 303, 307 and 308 with a Location, at most 10 in a row. Unlike
//    WinHTTP, 301 and 302 keep the method and body (a POST stays the
//    upload); only 303 continues as GET without a body. Any other 3xx is the
//    final response.
//  - The session handle is not owned and must outlive the request;
//    CloseHttpSession waits (up to 0.5 s) for the closing notification of
//    every exchange of the session.
//
// The client writes no log records and never writes the request URL anywhere.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "common/platform_locks.h"
#include "http/winhttp_handles.h"  // the session: OpenHttpSession, CloseHttpSession

#include <cstdint>
#include <memory>
#include <mutex>  // std::lock_guard over RecursiveLock
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace Nv {

// Facts of the server certificate of the last TLS connection.
struct CertificateInfo {
    int64_t validFrom = 0;  // seconds since 1970-01-01 UTC
    int64_t validTo = 0;    // seconds since 1970-01-01 UTC
    std::wstring subject;   // as WinHTTP formats it
    std::wstring issuer;    // as WinHTTP formats it
    uint32_t keySize = 0;   // bits, as WinHTTP reports it
};

}  // namespace Nv

enum class HttpResult : int32_t {
    Success = 0,        // no error, status 200..399
    Cancelled = 1,      // 12012 or 12017
    HttpError = 2,      // no error, status outside 200..399 (also 0)
    NetworkError = 3,   // any other error
    Timeout = 4,        // 12002
    SecureFailure = 5,  // 12175
};

// Method codes; SetMethod takes any int32 and sends "GET" for unknown codes.
enum class HttpMethod : int32_t { Head = 0, Get = 1, Put = 2, Post = 3, Patch = 4, Delete = 5 };

// Response headers by name exactly as received (the first occurrence wins).
using HeaderMap = std::unordered_map<std::wstring, std::wstring>;

namespace Nv::Http {

// A receive area of 131072 bytes for a request. The area of a request whose
// last holder let go is kept for the next one: allocating and clearing
// 128 KB costs more than the rest of a request's set-up (about 34 us under
// Wine). A kept area holds the bytes of an earlier response.
std::shared_ptr<std::vector<BYTE>> TakeReceiveArea();

}  // namespace Nv::Http

class NvHttpRequest;
struct ExchangeContext;  // the engine's per-exchange context (http_engine.cpp)
namespace Nv::Http {
struct RedirectStep;  // http/redirect_policy.h
}

// The request lock. It outlives the request while WinHTTP may still call into
// an exchange context, which reaches the request only through owner.
struct RequestLock {
    Nv::RecursiveLock mutex;
    NvHttpRequest* owner = nullptr;  // null once the request is destroyed
};

// Called once per start with (context, the request); see the header comment.
using CompletionCallback = void (*)(void* context, NvHttpRequest* request);
// Returns nonzero to accept the DER-encoded server certificate.
using CertificateVerifier = int (*)(void* context, const BYTE* certificate, DWORD length);

struct RequestState {
    int32_t method = static_cast<int32_t>(HttpMethod::Get);
    bool secure = true;
    std::wstring host;
    uint16_t port = 443;
    std::wstring path;   // path followed by query (and fragment)
    std::wstring proxy;  // proxy URL without credentials; empty: none
    std::wstring proxyUser;
    std::wstring proxyPassword;
    std::wstring proxyBypass;
    uint32_t proxyAuthScheme = 0;
    int32_t connectTimeoutMs = 60000;
    int32_t sendTimeoutMs = 60000;
    int32_t receiveTimeoutMs = 60000;
    // Body bytes, shared read-only with the exchanges that send them: set
    // once by SetBody, never copied per send or resend. Null when empty.
    std::shared_ptr<const std::string> requestBody;
    std::wstring requestHeaders;  // "Name: value\r\n" per AddHeader
    uint32_t maxResponseSize = 102400;
    std::wstring transactionId;
    uint32_t errorCode = 0;
    std::wstring errorSource;
    uint32_t statusCode = 0;
    uint32_t secureFailureFlags = 0;
    uint32_t contentLength = 0xFFFFFFFF;
    uint64_t lastModified = 0;  // FILETIME units; 0 when absent
    std::vector<BYTE> responseBody;
    HeaderMap responseHeaders;
    // Receive area, shared with the exchange context reading into it; see
    // TakeReceiveArea.
    std::shared_ptr<std::vector<BYTE>> readBuffer = Nv::Http::TakeReceiveArea();
    CompletionCallback completion = nullptr;
    void* completionContext = nullptr;
    uint32_t sendAttempts = 0;
    HINTERNET session = nullptr;     // not owned
    HINTERNET connection = nullptr;  // owned during an exchange
    HINTERNET request = nullptr;     // owned during an exchange
    std::shared_ptr<RequestLock> lock = std::make_shared<RequestLock>();
    CertificateVerifier certVerifier = nullptr;
    void* certVerifierContext = nullptr;
    std::wstring effectiveUrl;
    std::shared_ptr<Nv::CertificateInfo> certificateInfo;

    // Sets a session option: WinHttpSetOption, or a test's stand-in for
    // what only some Windows versions refuse.
    BOOL(WINAPI* setSessionOption)(HINTERNET, DWORD, LPVOID, DWORD) = &WinHttpSetOption;

    // Engine bookkeeping beyond the fields above.
    ExchangeContext* exchange = nullptr;  // context of the running exchange; freed at its handle's closing
    bool headerRejected = false;          // AddHeader refused a line; every start fails
    std::wstring refusedRedirect;         // origin of a refused redirect ("scheme://host:port")
    std::wstring targetPath;              // path of the running exchange, moved by redirects
    int32_t targetMethod = 0;             // verb of the running exchange (a 303 turns it into GET)
    uint32_t redirectsFollowed = 0;       // within the running exchange
    // How long a blocking Send lets one exchange run, redirects and resends
    // included. Each WinHTTP step has a time-out of its own, but a server
    // that trickles its answer, or floods it with headers, restarts them
    // endlessly. 90 s leaves one step its full 60 s time-out and 30 s for
    // the rest: TLS, a 2 KB document and a 100 KB answer take under 25 s
    // even at 40 kbit/s.
    uint32_t exchangeDeadlineMs = 90000;
};

class NvHttpRequest {
public:
    explicit NvHttpRequest(HINTERNET session);
    // Waits for a status notification still inside the request's critical
    // section to leave it; closes no WinHTTP handle. Call only while idle.
    virtual ~NvHttpRequest();
    NvHttpRequest(const NvHttpRequest&) = delete;
    NvHttpRequest& operator=(const NvHttpRequest&) = delete;

    // Splits proxyUrl into proxy, user and password; an unusable text leaves
    // all three empty. The bypass list is stored unchanged.
    virtual void SetProxy(const std::wstring& proxyUrl, const std::wstring& bypassList);
    virtual void SetHost(const std::wstring& host);
    virtual void SetPort(uint16_t port);
    virtual void SetSecure(bool secure);
    virtual void SetServer(const std::wstring& host, uint16_t port, bool secure);
    virtual void SetPath(const std::wstring& path);
    // Sets host, port, secure and path; a URL without "://" is read as http.
    // Failure empties host and path and keeps port and secure.
    virtual bool SetUrl(const std::wstring& url);
    // Whether the target is https, as SetUrl cracked it (or SetSecure set it).
    virtual bool IsSecure();
    virtual void SetMethod(int32_t code);
    void SetMethod(HttpMethod method) { SetMethod(static_cast<int32_t>(method)); }
    // Seconds each; 0 means 60 s.
    virtual void SetTimeouts(int32_t connectSeconds, int32_t sendSeconds, int32_t receiveSeconds);
    virtual void SetMaxResponseSize(uint32_t bytes);
    // Appends "name: value\r\n"; duplicates are sent as they are. A name or
    // value containing CR or LF is not added (it could inject header lines):
    // the request records (87, "AddHeader") and every later start fails.
    virtual void AddHeader(const std::wstring& name, const std::wstring& value);
    // Adds "X-Transaction" with a fresh identifier; false when one is set.
    virtual bool AddTransactionId();
    // The body is sent only for Put, Post and Patch. The request keeps its
    // own bytes (taken over from an rvalue string without a copy) and every
    // send of it, resends included, uses them in place.
    virtual void SetBody(const void* bytes, size_t length);
    virtual void SetBody(const std::string& text);
    virtual void SetBody(std::string&& text);
    // Blocking forms: run the exchange and wait for its completion; they
    // return only after the exchange has ended. A stop already requested, or
    // a cancel event already signalled, returns Cancelled without touching
    // the network; the stop token leaves the previous outcome in place, the
    // cancel event records 12017 ("AsyncGeneric"). An exchange still running
    // at the deadline (RequestState::exchangeDeadlineMs) is cancelled with
    // 12002 ("ExchangeDeadline"), a Timeout. A cancel event that cannot be
    // waited on is ignored. Without a cancel event nothing but a condition
    // variable is waited on; with one, Send borrows a wait event that the
    // process keeps for reuse.
    virtual HttpResult Send(std::stop_token stopToken);
    virtual HttpResult Send(HANDLE cancelEvent);  // may be null
    virtual void SendAsync(CompletionCallback completion, void* context);
    // Any thread: closes the request handle of an exchange in progress.
    virtual void Cancel();
    // First header whose name equals name ignoring ASCII case; empty if none.
    virtual std::wstring GetResponseHeader(const std::wstring& name);
    virtual HeaderMap GetResponseHeaders();
    virtual std::wstring GetEffectiveUrl();
    virtual uint32_t GetContentLength();
    virtual uint64_t GetLastModified();
    virtual std::vector<BYTE> GetResponseBody();
    // False (out empty) when the body holds a byte below 0x1F other than
    // tab, LF and CR.
    virtual bool GetResponseText(std::string& out);
    virtual HttpResult GetResult();
    virtual uint32_t GetErrorCode();
    virtual uint32_t GetSecureFailureFlags();
    virtual uint32_t GetStatusCode();
    // "<source> failed: <code>", "<source> SSL fail: <code> [0x<flags>]",
    // "Redirect to <scheme://host:port> refused: <code>" or "HTTP <status>",
    // then " - txid: <id>" when an identifier is set.
    virtual std::wstring GetErrorDetails();
    // True when the last exchange went through a proxy and failed at the
    // transport before any answer (IsTransportFailure): the proxy may be
    // dead or unreachable.
    virtual bool ProxyTransportFailed();
    virtual std::wstring GetTransactionId();
    // A null verifier removes it. With a verifier, an https exchange ignores
    // unknown CA, wrong usage, name and date problems and asks the verifier.
    virtual void SetCertificateVerifier(CertificateVerifier verifier, void* context);
    // Null until an exchange has seen a server certificate.
    virtual std::shared_ptr<Nv::CertificateInfo> GetCertificateInfo();
    virtual std::wstring GetRequestHeaders();
    // Used by the engine.
    virtual bool ShouldReadBody();
    virtual bool AppendResponseData(const BYTE* bytes, DWORD length);

protected:
    RequestState& State() { return *state_; }
    // First error of an exchange wins; later ones are dropped.
    void RecordError(uint32_t code, const wchar_t* source);

private:
    static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                        DWORD length);
    void OnStatus(DWORD status, LPVOID information, DWORD length);
    void ResetResponseState();
    // Requires TLS 1.2 only on the session; false (recorded) when refused.
    bool RequireTls12();
    // Records (last error, source) when a set-up call did not succeed;
    // returns succeeded.
    bool Check(bool succeeded, const wchar_t* source);
    bool OpenRequest();
    bool SendRequest();
    // Resends when the resend rules allow it; otherwise records (error,
    // source) and finishes.
    void ResendOrFinish(uintptr_t api, DWORD error, const wchar_t* source);
    void ReadNext();
    void FollowRedirect(const std::wstring& location, const Nv::Http::RedirectStep& step);
    void Finish();
    void EndExchange();
    // Ends an exchange in progress with (error, source), from any thread.
    void EndWithError(DWORD error, const wchar_t* source);
    void ExpireDeadline();
    void AbandonStart();
    void DeliverCompletion();
    bool VerifyCertificate();
    void CaptureCertificateInfo();
    bool TryProxyAuthentication();
    void UpdateEffectiveUrl();
    bool ProcessResponseHeaders();

    std::unique_ptr<RequestState> state_;
};

namespace Nv::Http {

// The resend rules of a failed send or receive step (api: the WinHTTP
// operation, API_SEND_REQUEST or API_RECEIVE_RESPONSE): true when the send
// should be made again on the same request handle after sendAttempts sends.
// ERROR_WINHTTP_RESEND_REQUEST resends from either step, the security
// errors from the send step only.
bool ShouldResendRequest(uintptr_t api, uint32_t error, uint32_t secureFailureFlags, uint32_t sendAttempts);
// The transport failures a dead or unreachable proxy causes: cannot connect,
// name not resolved, time-out, connection reset or closed unanswered.
bool IsTransportFailure(uint32_t error);
// The proxy authentication scheme to use from the supported set, in the order
// Negotiate, NTLM, Passport, Digest, Basic; 0 when none is offered.
uint32_t ChooseProxyAuthScheme(uint32_t supportedSchemes);

}  // namespace Nv::Http
