// Settings, getters and error reporting of NvHttpRequest. The exchange itself
// is in http_engine.cpp (the session in http_session.cpp, certificates in
// http_certificate.cpp, the blocking waits in http_send.cpp), URL and header
// handling in http_url.cpp.

#include "http/http_request.h"

#include "http/http_url.h"
#include "http/transaction_id.h"

#include <cwchar>
#include <limits>
#include <utility>

using Nv::Http::MakeTransactionId;
using Nv::RecursiveLock;
using Nv::Http::SplitProxyUrl;

namespace {

// Zero picks a default of one minute. Otherwise 30 gives 30000, and 2147484 would give 2147484000,
// past the int32 limit of 2147483647, so it comes back as that limit.
int32_t TimeoutMs(int32_t seconds) {
    if (seconds == 0) return 60000;
    // Seconds beyond what fits in int32 milliseconds are clamped, not wrapped.
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

// Either character alone counts, so a lone CR or a lone LF is caught as well as the pair.
bool HasLineBreak(const std::wstring& text) { return text.find_first_of(L"\r\n") != std::wstring::npos; }

// Folds only A to Z and ignores the locale, so other letters must match exactly.
bool AsciiEqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

// One spare receive area. Plain data, so that an area let go while the
// module's statics are being destroyed (at unload) finds it still usable.
struct SpareReceiveArea {
    // Guards both fields below. It is held only while they are read or swapped, never across a new
    // or delete.
    Nv::SlimLock lock;
    // Owned by this struct while set; null means no spare is parked.
    std::vector<BYTE>* area = nullptr;
    // Set once by SpareReceiveAreaRelease and never cleared; from then on KeepReceiveArea deletes
    // what it is given.
    bool closed = false;
};
SpareReceiveArea spare;

// The deleter of the pointers TakeReceiveArea hands out, run when the last reference goes. At most
// one area is parked: if two are out, the first let go is kept and the second is freed, unless the
// spare was taken again in between.
void KeepReceiveArea(std::vector<BYTE>* area) {
    bool keep = false;
    {
        const std::lock_guard<Nv::SlimLock> guard(spare.lock);
        keep = !spare.closed && !spare.area;
        if (keep) spare.area = area;
    }
    if (!keep) delete area;
}

// Frees the spare when the module's statics go.
struct SpareReceiveAreaRelease {
    // Taking the area and setting closed happen under one hold of the lock. Otherwise an area let
    // go between the two steps would be parked with nothing left to free it.
    ~SpareReceiveAreaRelease() {
        std::vector<BYTE>* area = nullptr;
        {
            const std::lock_guard<Nv::SlimLock> guard(spare.lock);
            area = std::exchange(spare.area, nullptr);
            spare.closed = true;
        }
        delete area;
    }
} spareRelease;

}  // namespace

// Reuses the parked area if there is one, else allocates. A reused area keeps the size and bytes
// its last user left, so callers must not count on zeroed contents.
std::shared_ptr<std::vector<BYTE>> Nv::Http::TakeReceiveArea() {
    std::vector<BYTE>* area = nullptr;
    {
        const std::lock_guard<Nv::SlimLock> guard(spare.lock);
        area = std::exchange(spare.area, nullptr);
    }
    if (!area) area = new std::vector<BYTE>(131072);
    // Should allocating the control block throw, shared_ptr itself calls the deleter, so the area
    // is not leaked.
    return std::shared_ptr<std::vector<BYTE>>(area, &KeepReceiveArea);
}

NvHttpRequest::NvHttpRequest(HINTERNET session) : state_(std::make_unique<RequestState>()) {
    state_->session = session;
    state_->lock->owner = this;
}

NvHttpRequest::~NvHttpRequest() {
    // A notification that delivered the completion may still hold the lock on
    // its way out; taking it lets that thread leave, and later notifications
    // of a closed exchange find no owner.
    std::lock_guard<RecursiveLock> guard(state_->lock->mutex);
    // The guard ends with this body, before the member state_ is destroyed, so the mutex is
    // released while state_ still exists.
    state_->lock->owner = nullptr;
}

// The credentials are split off the URL into their own fields. A non-empty proxy field is what
// ProxyTransportFailed later takes to mean that a proxy is set.
void NvHttpRequest::SetProxy(const std::wstring& proxyUrl, const std::wstring& bypassList) {
    RequestState& s = *state_;
    SplitProxyUrl(proxyUrl, s.proxy, s.proxyUser, s.proxyPassword);
    s.proxyBypass = bypassList;
}

void NvHttpRequest::SetHost(const std::wstring& host) { state_->host = host; }
void NvHttpRequest::SetPort(uint16_t port) { state_->port = port; }
void NvHttpRequest::SetSecure(bool secure) { state_->secure = secure; }

void NvHttpRequest::SetServer(const std::wstring& host, uint16_t port, bool secure) {
    SetHost(host);
    SetPort(port);
    SetSecure(secure);
}

bool NvHttpRequest::IsSecure() { return state_->secure; }

void NvHttpRequest::SetPath(const std::wstring& path) { state_->path = path; }
void NvHttpRequest::SetMethod(int32_t code) { state_->method = code; }

void NvHttpRequest::SetTimeouts(int32_t connectSeconds, int32_t sendSeconds, int32_t receiveSeconds) {
    RequestState& s = *state_;
    s.connectTimeoutMs = TimeoutMs(connectSeconds);
    s.sendTimeoutMs = TimeoutMs(sendSeconds);
    s.receiveTimeoutMs = TimeoutMs(receiveSeconds);
}

// The limit is inclusive and is checked chunk by chunk in AppendResponseData.
void NvHttpRequest::SetMaxResponseSize(uint32_t bytes) { state_->maxResponseSize = bytes; }

// Headers are appended, not replaced, so adding the same name twice sends two lines. A refused
// header leaves the text as it was, and headerRejected is set even if RecordError keeps an older
// error.
void NvHttpRequest::AddHeader(const std::wstring& name, const std::wstring& value) {
    RequestState& s = *state_;
    if (HasLineBreak(name) || HasLineBreak(value)) {
        // A line break would let the value start further header lines.
        s.headerRejected = true;
        RecordError(ERROR_INVALID_PARAMETER, L"AddHeader");
        return;
    }
    s.requestHeaders.append(name).append(L": ").append(value).append(L"\r\n");
}

// An object gets one id for its lifetime. False means either that it already had one or that none
// could be made; in both cases no header is added.
bool NvHttpRequest::AddTransactionId() {
    RequestState& s = *state_;
    if (!s.transactionId.empty()) return false;
    std::wstring id = MakeTransactionId();
    if (id.empty()) return false;
    s.transactionId = id;
    AddHeader(L"X-Transaction", s.transactionId);
    return true;
}

// Copies the bytes, so the caller may free its buffer on return. Null or zero length removes the
// body instead of storing an empty one.
void NvHttpRequest::SetBody(const void* bytes, size_t length) {
    if (length == 0 || bytes == nullptr)
        state_->requestBody.reset();
    else
        state_->requestBody = std::make_shared<const std::string>(static_cast<const char*>(bytes), length);
}

// The explicit temporary selects the rvalue overload; passing text itself would make this function
// call itself without end.
void NvHttpRequest::SetBody(const std::string& text) { SetBody(std::string(text)); }

void NvHttpRequest::SetBody(std::string&& text) {
    // A body an earlier exchange still shares is left to it, not changed.
    if (text.empty())
        state_->requestBody.reset();
    else
        state_->requestBody = std::make_shared<const std::string>(std::move(text));
}

// Returns the first match. A missing header and one with an empty value both give an empty string.
std::wstring NvHttpRequest::GetResponseHeader(const std::wstring& name) {
    for (const auto& [key, value] : state_->responseHeaders) {
        if (AsciiEqualIgnoringCase(key, name)) return value;
    }
    return {};
}

HeaderMap NvHttpRequest::GetResponseHeaders() { return state_->responseHeaders; }
std::wstring NvHttpRequest::GetEffectiveUrl() { return state_->effectiveUrl; }
uint32_t NvHttpRequest::GetContentLength() { return state_->contentLength; }
uint64_t NvHttpRequest::GetLastModified() { return state_->lastModified; }
std::vector<BYTE> NvHttpRequest::GetResponseBody() { return state_->responseBody; }

// Refuses a body with a byte below 0x1F other than tab, LF or CR, so ASCII text sent as UTF-16
// fails on its zero bytes. Bytes from 0x80 up pass without an encoding check. On false, out is
// empty; an empty body gives true.
bool NvHttpRequest::GetResponseText(std::string& out) {
    out.clear();
    const std::vector<BYTE>& body = state_->responseBody;
    for (BYTE b : body) {
        if (b < 0x1F && b != 0x09 && b != 0x0A && b != 0x0D) return false;
    }
    out.assign(body.begin(), body.end());
    return true;
}

// A recorded error outweighs the status. Without one, 304 is Success, while 404, or a status still
// 0, is HttpError. Codes not listed, such as the one AddHeader records for a refused header, end
// up as NetworkError.
HttpResult NvHttpRequest::GetResult() {
    const RequestState& s = *state_;
    switch (s.errorCode) {
        case 0: return s.statusCode >= 200 && s.statusCode <= 399 ? HttpResult::Success : HttpResult::HttpError;
        case ERROR_WINHTTP_SHUTDOWN:
        case ERROR_WINHTTP_OPERATION_CANCELLED: return HttpResult::Cancelled;
        case ERROR_WINHTTP_TIMEOUT: return HttpResult::Timeout;
        case ERROR_WINHTTP_SECURE_FAILURE: return HttpResult::SecureFailure;
        default: return HttpResult::NetworkError;
    }
}

uint32_t NvHttpRequest::GetErrorCode() { return state_->errorCode; }
uint32_t NvHttpRequest::GetSecureFailureFlags() { return state_->secureFailureFlags; }
uint32_t NvHttpRequest::GetStatusCode() { return state_->statusCode; }

std::wstring NvHttpRequest::GetErrorDetails() {
    const RequestState& s = *state_;
    wchar_t text[1024];
    int written;
    if (s.errorCode == ERROR_WINHTTP_SECURE_FAILURE) {
        written = std::swprintf(text, 1024, L"%ls SSL fail: %lu [0x%08x]", s.errorSource.c_str(),
                                static_cast<unsigned long>(s.errorCode), s.secureFailureFlags);
    } else if (s.errorCode == ERROR_WINHTTP_REDIRECT_FAILED && !s.refusedRedirect.empty()) {
        written = std::swprintf(text, 1024, L"Redirect to %ls refused: %lu", s.refusedRedirect.c_str(),
                                static_cast<unsigned long>(s.errorCode));
    } else if (s.errorCode != 0) {
        written = std::swprintf(text, 1024, L"%ls failed: %lu", s.errorSource.c_str(),
                                static_cast<unsigned long>(s.errorCode));
    } else {
        written = std::swprintf(text, 1024, L"HTTP %lu", static_cast<unsigned long>(s.statusCode));
    }
    // Text that does not fit yields an empty string, not a cut one. The transaction id is appended
    // afterwards, so its length does not count against the buffer.
    if (written < 0 || written >= 1024) return {};
    std::wstring details(text, static_cast<size_t>(written));
    if (!s.transactionId.empty()) details.append(L" - txid: ").append(s.transactionId);
    return details;
}

// Any status, even a 407 from the proxy itself, shows that something answered, so only a status of
// 0 counts here.
bool NvHttpRequest::ProxyTransportFailed() {
    const RequestState& s = *state_;
    return !s.proxy.empty() && s.statusCode == 0 && Nv::Http::IsTransportFailure(s.errorCode);
}

bool Nv::Http::IsTransportFailure(uint32_t error) {
    // A connection closed before any answer is 12152 (nothing to parse),
    // one reset is 12030.
    return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
           error == ERROR_WINHTTP_TIMEOUT || error == ERROR_WINHTTP_CONNECTION_ERROR ||
           error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

std::wstring NvHttpRequest::GetTransactionId() { return state_->transactionId; }

// The context is kept as a bare pointer, so it must outlive any use of the verifier. Passing a
// null verifier drops the context too.
void NvHttpRequest::SetCertificateVerifier(CertificateVerifier verifier, void* context) {
    state_->certVerifier = verifier;
    state_->certVerifierContext = verifier ? context : nullptr;
}

std::shared_ptr<Nv::CertificateInfo> NvHttpRequest::GetCertificateInfo() { return state_->certificateInfo; }
std::wstring NvHttpRequest::GetRequestHeaders() { return state_->requestHeaders; }

// Responses to HEAD and those with status 1xx, 204 or 304 carry no body in HTTP. A status of 0,
// meaning no answer yet, is also refused.
bool NvHttpRequest::ShouldReadBody() {
    const RequestState& s = *state_;
    return s.method != static_cast<int32_t>(HttpMethod::Head) && s.statusCode > 199 && s.statusCode != 204 &&
           s.statusCode != 304;
}

bool NvHttpRequest::AppendResponseData(const BYTE* bytes, DWORD length) {
    RequestState& s = *state_;
    // Widening first keeps the sum from wrapping at 32 bits. With a limit of 100 and 60 bytes
    // held, 40 more are accepted and 41 are not.
    if (static_cast<uint64_t>(length) + s.responseBody.size() <= s.maxResponseSize) {
        s.responseBody.insert(s.responseBody.end(), bytes, bytes + length);
        return true;
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do. Since the
    // size is then 0, a later small chunk would be accepted again, so the caller must stop reading
    // on false.
    std::vector<BYTE>().swap(s.responseBody);
    RecordError(ERROR_NOT_ENOUGH_MEMORY, L"AsyncReadData");
    return false;
}

void NvHttpRequest::RecordError(uint32_t code, const wchar_t* source) {
    RequestState& s = *state_;
    // The first error wins, so a follow-on failure cannot hide the cause that GetResult and
    // GetErrorDetails report.
    if (s.errorCode != 0) return;
    s.errorCode = code;
    s.errorSource = source;
}
