// Settings, getters, classification and error texts of NvHttpRequest, without
// any network traffic.

#include "http/http_request.h"
#include "http/http_test_fixtures.h"
#include "http/redirect_policy.h"
#include "http/transaction_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Nv::Http::ChooseProxyAuthScheme;
using Nv::Http::DecideRedirect;
using Nv::Http::RedirectAction;
using Nv::Http::CloseHttpSession;
using Nv::Http::MakeTransactionId;
using Nv::Http::OpenHttpSession;
using Nv::Http::ShouldResendRequest;

// "0000-" and 16 lowercase hexadecimal digits (gtest's regex on Windows has
// no character classes).
bool IsTransactionId(const std::wstring& id) {
    // The length is checked as 5 + 16 = 21 because the search below only proves that no other
    // character follows the prefix; on its own it would accept "0000-" with no digits at all.
    if (id.size() != 21 || id.compare(0, 5, L"0000-") != 0) return false;
    return id.find_first_not_of(L"0123456789abcdef", 5) == std::wstring::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::wstring& text, const std::wstring& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Before any exchange the error and the status are both 0. That must not read as success: status 0
// lies outside 200..399, so the result is HttpError and the details say "HTTP 0".
TEST(HttpRequest, NewRequestReportsNoResponseYet) {
    InspectableRequest request;
    EXPECT_EQ(request.GetResult(), HttpResult::HttpError);
    EXPECT_EQ(request.GetStatusCode(), 0u);
    EXPECT_EQ(request.GetErrorCode(), 0u);
    // The all-ones default keeps "no length known" apart from a real length of 0.
    EXPECT_EQ(request.GetContentLength(), 0xFFFFFFFFu);
    EXPECT_EQ(request.GetLastModified(), 0u);
    // The old content shows that an empty body still overwrites the caller's string and counts as
    // text.
    std::string text = "stale";
    EXPECT_TRUE(request.GetResponseText(text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(request.GetErrorDetails(), L"HTTP 0");
    EXPECT_EQ(request.GetTransactionId(), L"");
    EXPECT_EQ(request.GetCertificateInfo(), nullptr);
    EXPECT_EQ(request.GetRequestHeaders(), L"");

    // Port, time-outs and the size limit have no getters, so their defaults are read from the
    // state itself.
    const RequestState& s = request.State();
    EXPECT_EQ(s.method, 1);
    EXPECT_TRUE(s.secure);
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.connectTimeoutMs, 60000);
    EXPECT_EQ(s.sendTimeoutMs, 60000);
    EXPECT_EQ(s.receiveTimeoutMs, 60000);
    EXPECT_EQ(s.maxResponseSize, 102400u);
    EXPECT_EQ(s.readBuffer->size(), 131072u);
}

TEST(HttpRequest, ResultFollowsErrorThenStatus) {
    struct Case {
        uint32_t error;
        uint32_t status;
        HttpResult expected;
    };
    // The rows sit on both sides of each limit (199/200 and 399/400). The rows 12012 and 8 with
    // status 200 show that a recorded error outranks a good status, as when the transfer breaks
    // after the headers have arrived.
    const Case cases[] = {
        {0, 199, HttpResult::HttpError},       {0, 200, HttpResult::Success},        {0, 304, HttpResult::Success},
        {0, 399, HttpResult::Success},         {0, 400, HttpResult::HttpError},      {0, 0, HttpResult::HttpError},
        {12012, 200, HttpResult::Cancelled},   {12017, 0, HttpResult::Cancelled},    {12002, 0, HttpResult::Timeout},
        {12175, 0, HttpResult::SecureFailure}, {12029, 0, HttpResult::NetworkError}, {8, 200, HttpResult::NetworkError},
    };
    for (const Case& c : cases) {
        // Each row needs a new request: the first recorded error sticks, so a shared object would
        // report 12012 for all the rows after it.
        InspectableRequest request;
        request.State().statusCode = c.status;
        if (c.error) request.RecordError(c.error, L"Test");
        EXPECT_EQ(request.GetResult(), c.expected) << "error " << c.error << " status " << c.status;
    }
}

TEST(HttpRequest, TimeoutsAreSecondsWithZeroMeaningSixty) {
    struct Case {
        int32_t connect, send, receive;
        int32_t connectMs, sendMs, receiveMs;
    };
    // Zero is replaced field by field, so {5, 0, 30} changes only the middle value. In the last
    // row 3000000 s would be 3000000000 ms, above the int32 maximum of 2147483647; wrapped, it
    // would turn into the negative time-out -1294967296.
    const Case cases[] = {
        {0, 0, 0, 60000, 60000, 60000},
        {5, 0, 30, 5000, 60000, 30000},
        {1, 2, 3, 1000, 2000, 3000},
        {3000000, 0, 0, 2147483647, 60000, 60000},  // clamped, not wrapped
    };
    for (const Case& c : cases) {
        InspectableRequest request;
        request.SetTimeouts(c.connect, c.send, c.receive);
        EXPECT_EQ(request.State().connectTimeoutMs, c.connectMs);
        EXPECT_EQ(request.State().sendTimeoutMs, c.sendMs);
        EXPECT_EQ(request.State().receiveTimeoutMs, c.receiveMs);
    }
}

TEST(HttpRequest, ResponseTextRejectsControlBytesBelow0x1F) {
    struct Case {
        std::string body;
        bool text;
    };
    // 0x1F passes and 0x1E fails, so the limit itself is allowed. The nul row passes its length of
    // 10 because a plain literal would end at the nul and leave the harmless "nul". The last row
    // needs an unsigned comparison: as a signed char, 0xC3 is -61 and would be refused. It also
    // shows that the text is not checked for valid UTF-8, in which 0xFF never occurs.
    const Case cases[] = {
        {"", true},
        {"plain text", true},
        {"tab\tcr\rlf\n", true},
        {std::string("unit\x1F"
                     "separator"),
         true},
        {std::string("record\x1E"
                     "separator"),
         false},
        {std::string("nul\0inside", 10), false},
        {"\xC3\xA9\x7F\xFF", true},
    };
    for (const Case& c : cases) {
        InspectableRequest request;
        request.State().responseBody.assign(c.body.begin(), c.body.end());
        std::string out = "stale";
        EXPECT_EQ(request.GetResponseText(out), c.text) << c.body;
        // A refused body must leave the string empty, neither the old content nor the part before
        // the bad byte.
        EXPECT_EQ(out, c.text ? c.body : "");
    }
}

// The limit applies to the running total, not to one chunk: 4 + 6 = 10 still fits, and one more
// byte would make 11.
TEST(HttpRequest, ResponseBodyLimitIsInclusive) {
    InspectableRequest request;
    request.SetMaxResponseSize(10);
    const BYTE bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_TRUE(request.AppendResponseData(bytes, 4));
    EXPECT_TRUE(request.AppendResponseData(bytes + 4, 6));
    EXPECT_EQ(request.GetResponseBody().size(), 10u);
    EXPECT_EQ(request.GetErrorCode(), 0u);

    // Going over the limit fails the whole response. The ten bytes already collected are dropped
    // too, so a caller never takes a cut-off body for a complete one.
    EXPECT_FALSE(request.AppendResponseData(bytes, 1));
    EXPECT_TRUE(request.GetResponseBody().empty());
    // A capacity of 0 means the memory is given back; clear() alone would empty the vector and
    // keep its allocation.
    EXPECT_EQ(request.State().responseBody.capacity(), 0u);
    EXPECT_EQ(request.GetErrorCode(), 8u);
    EXPECT_EQ(request.State().errorSource, L"AsyncReadData");
    // The overrun counts as NetworkError although the connection itself did not fail, since it has
    // no result value of its own.
    EXPECT_EQ(request.GetResult(), HttpResult::NetworkError);
}

TEST(HttpRequest, BodyIsReadOnlyForFinalAnswersThatCarryOne) {
    struct Case {
        int32_t method;
        uint32_t status;
        bool read;
    };
    // Error answers such as 404 and 500 have their body read, so the caller can see what the
    // server said. HEAD, 204 and 304 carry no body by the rules of HTTP, 1xx is not a final
    // answer, and 0 means that none came.
    const Case cases[] = {
        {1, 200, true},  {3, 404, true},  {1, 199, false}, {1, 204, false},
        {1, 304, false}, {0, 200, false}, {5, 500, true},  {1, 0, false},
    };
    for (const Case& c : cases) {
        InspectableRequest request;
        request.SetMethod(c.method);
        request.State().statusCode = c.status;
        EXPECT_EQ(request.ShouldReadBody(), c.read) << "method " << c.method << " status " << c.status;
    }
}

TEST(HttpRequest, HeadersAreAppendedAsLinesIncludingDuplicates) {
    InspectableRequest request;
    request.AddHeader(L"X-Same", L"one");
    request.AddHeader(L"X-Same", L"two");
    request.AddHeader(L"Empty", L"");
    // An empty value still gets the colon, the space and the line end, so the block stays a
    // sequence of complete lines.
    EXPECT_EQ(request.GetRequestHeaders(), L"X-Same: one\r\nX-Same: two\r\nEmpty: \r\n");
    EXPECT_EQ(request.GetErrorCode(), 0u);
}

TEST(HttpRequest, HeaderWithLineBreakIsRefusedAndRecorded) {
    // A lone CR or a lone LF is enough for refusal, and the name is checked as well as the value.
    for (const auto& [name, value] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"X-A", L"v\r\nInjected: yes"}, {L"X-B", L"v\nx"}, {L"X\rC", L"v"}}) {
        InspectableRequest request;
        request.AddHeader(L"Good", L"1");
        request.AddHeader(name, value);
        // The refused line is dropped whole and the line added before it stays as it was.
        EXPECT_EQ(request.GetRequestHeaders(), L"Good: 1\r\n");
        // The error is there right after AddHeader, before any start, so a caller can notice it
        // without sending.
        EXPECT_EQ(request.GetErrorCode(), 87u);
        EXPECT_EQ(request.GetErrorDetails(), L"AddHeader failed: 87");
    }
}

TEST(HttpRequest, TransactionIdIsAddedOnce) {
    InspectableRequest request;
    ASSERT_TRUE(request.AddTransactionId());
    const std::wstring id = request.GetTransactionId();
    EXPECT_TRUE(IsTransactionId(id)) << std::string(id.begin(), id.end());
    // The second call must change neither the identifier nor the header block. A new identifier
    // with the old header line would make the error details name a transaction the server never
    // saw.
    EXPECT_FALSE(request.AddTransactionId());
    EXPECT_EQ(request.GetTransactionId(), id);
    EXPECT_EQ(request.GetRequestHeaders(), L"X-Transaction: " + id + L"\r\n");
    EXPECT_EQ(CountOf(request.GetRequestHeaders(), L"X-Transaction"), 1u);
}

TEST(HttpRequest, TransactionIdFromRandomSource) {
    // The source returns 0 for success and fills one 32-bit half per call. A half whose call fails
    // becomes zeros, so the identifier keeps its fixed length even without random numbers.
    EXPECT_EQ(MakeTransactionId([](unsigned int*) { return 22; }), L"0000-0000000000000000");
    // A static variable can be used in a lambda without a capture, but it keeps its value between
    // calls, so it is set back to 0 before each use.
    static unsigned int next;
    next = 0;
    // The first call gives the left half. 0xABCD is padded to eight lowercase digits, "0000abcd",
    // and the second call adds "12345678".
    EXPECT_EQ(MakeTransactionId([](unsigned int* v) {
                  *v = next++ == 0 ? 0xABCDu : 0x12345678u;
                  return 0;
              }),
              L"0000-0000abcd12345678");
    next = 0;
    // The second call writes 0xFFFFFFFF and then reports failure; the zeros in the result show
    // that the return value decides, not what was written.
    EXPECT_EQ(MakeTransactionId([](unsigned int* v) {
                  *v = 0xFFFFFFFFu;
                  return next++ == 0 ? 0 : 22;  // the second half fails
              }),
              L"0000-ffffffff00000000");
    // This uses the built-in source. It would also fail if that source broke down, since two
    // all-zero identifiers are equal.
    EXPECT_NE(MakeTransactionId(), MakeTransactionId());
}

TEST(HttpRequest, ErrorDetailsInTheirThreeForms) {
    InspectableRequest status;
    status.State().statusCode = 404;
    EXPECT_EQ(status.GetErrorDetails(), L"HTTP 404");
    ASSERT_TRUE(status.AddTransactionId());
    // The identifier follows whichever form comes before it, so a logged error can be matched to
    // the X-Transaction header of its request.
    EXPECT_EQ(status.GetErrorDetails(), L"HTTP 404 - txid: " + status.GetTransactionId());

    InspectableRequest failed;
    failed.RecordError(12029, L"AsyncSendRequest");
    EXPECT_EQ(failed.GetErrorDetails(), L"AsyncSendRequest failed: 12029");

    InspectableRequest secure;
    // The flags are put into the state by hand, as no handshake takes place here. They are printed
    // with eight digits, so 0x8 becomes 0x00000008.
    secure.State().secureFailureFlags = 0x8;
    secure.RecordError(12175, L"AsyncSendRequest");
    EXPECT_EQ(secure.GetErrorDetails(), L"AsyncSendRequest SSL fail: 12175 [0x00000008]");
}

TEST(HttpRequest, FirstErrorWins) {
    InspectableRequest request;
    request.RecordError(12019, L"WinHttpQueryOption[url]");
    // The second call is dropped, code and source together, so the details never pair the code of
    // one failure with the source of another.
    request.RecordError(12030, L"WinHttpReadData");
    EXPECT_EQ(request.GetErrorCode(), 12019u);
    EXPECT_EQ(request.GetErrorDetails(), L"WinHttpQueryOption[url] failed: 12019");
}

TEST(HttpRequest, SetServerGoesThroughTheVirtualSetters) {
    class Recording : public NvHttpRequest {
    public:
        Recording() : NvHttpRequest(nullptr) {}
        // The overrides only note the call and do not pass it on. If SetServer wrote to the state
        // directly, the record would stay empty, and a derived class that overrides a setter would
        // miss changes made through SetServer.
        void SetHost(const std::wstring& host) override { calls += L"host=" + host + L";"; }
        void SetPort(uint16_t port) override { calls += L"port=" + std::to_wstring(port) + L";"; }
        void SetSecure(bool secure) override { calls += secure ? L"secure;" : L"plain;"; }
        std::wstring calls;
    } request;
    // The expected text also fixes the order: host, port, then secure.
    request.SetServer(L"example.invalid", 8080, false);
    EXPECT_EQ(request.calls, L"host=example.invalid;port=8080;plain;");
}

TEST(HttpRequest, BodyForms) {
    InspectableRequest request;
    const char bytes[] = {'a', '\0', 'b'};
    // The explicit length keeps the nul in the middle; measured as a C string the body would be
    // just "a".
    request.SetBody(bytes, 3);
    ASSERT_NE(request.State().requestBody, nullptr);
    EXPECT_EQ(*request.State().requestBody, std::string(bytes, 3));
    // An empty body is stored as null, not as an empty string, so code that uses the body must
    // test the pointer before it reads through it.
    request.SetBody(bytes, 0);
    EXPECT_EQ(request.State().requestBody, nullptr);
    const std::string text = "{\"k\":1}";
    request.SetBody(text);
    EXPECT_EQ(*request.State().requestBody, text);
    request.SetBody(std::string());
    EXPECT_EQ(request.State().requestBody, nullptr);

    // Taken over, not copied: the request holds the caller's own buffer.
    std::string large(100000, 'x');
    // The address is taken before the move, because the content of a moved-from string is
    // unspecified. The text is long on purpose: a short string lives inside the string object, and
    // moving it would copy the characters to a new address.
    const char* buffer = large.data();
    request.SetBody(std::move(large));
    EXPECT_EQ(request.State().requestBody->data(), buffer);
}

TEST(HttpRequest, ResendRules) {
    constexpr uintptr_t kSend = API_SEND_REQUEST, kReceive = API_RECEIVE_RESPONSE, kRead = API_READ_DATA;
    struct Case {
        uintptr_t api;
        uint32_t error, flags, attempts;
        bool resend;
    };
    // The attempts count the sends already made, the first included. Error 12032 is resent after 4
    // sends but not after 5, so at most 5 sends go out; the security errors stop at 3. Error 12175
    // is resent only when 0x80000000 is the sole flag: 0x80000008 adds a second problem and ends
    // the exchange. The same flag does not help another error such as 12002.
    const Case cases[] = {
        {kSend, 12032, 0, 1, true},
        {kSend, 12032, 0, 4, true},
        {kSend, 12032, 0, 5, false},
        {kSend, 12175, 0x80000000, 1, true},
        {kSend, 12175, 0x80000000, 2, true},
        {kSend, 12175, 0x80000000, 3, false},
        {kSend, 12175, 0x80000008, 1, false},
        {kSend, 12175, 0x8, 1, false},
        {kSend, 0x80090321, 0, 2, true},
        {kSend, 0x80090321, 0, 3, false},
        {kSend, 12029, 0, 1, false},
        {kSend, 12002, 0x80000000, 1, false},
        // The receive step resends for ERROR_WINHTTP_RESEND_REQUEST alone,
        // within the same limit.
        {kReceive, 12032, 0, 1, true},
        {kReceive, 12032, 0, 4, true},
        {kReceive, 12032, 0, 5, false},
        {kReceive, 12175, 0x80000000, 1, false},
        {kReceive, 0x80090321, 0, 1, false},
        {kReceive, 12002, 0, 1, false},
        // Any other step never resends.
        {kRead, 12032, 0, 1, false},
        {0, 12032, 0, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShouldResendRequest(c.api, c.error, c.flags, c.attempts), c.resend)
            << "api " << c.api << " error " << c.error << " flags " << c.flags << " after " << c.attempts;
    }
}

// A dead or unreachable proxy fails at the transport, before any answer.
TEST(HttpRequest, ProxyTransportFailureNeedsAProxyAndNoAnswer) {
    struct Case {
        bool proxy;
        uint32_t error, status;
        bool failed;
    };
    // All three conditions must hold: a proxy is set, the error is a transport failure and the
    // status is still 0. A 502 without an error is an answer, so something at the other end is
    // alive. A cancel (12017) or a TLS failure (12175) says nothing about whether the proxy can be
    // reached.
    const Case cases[] = {
        {true, 12029, 0, true},   {true, 12007, 0, true},    {true, 12002, 0, true},
        {true, 12030, 0, true},   {true, 12030, 200, false},  // an answer came through the proxy
        {true, 12152, 0, true},   {true, 12152, 407, false}, {true, 12017, 0, false},
        {true, 12175, 0, false},  {true, 0, 502, false},     {false, 12029, 0, false},
        {false, 12007, 0, false}, {false, 12002, 0, false},  {false, 12030, 0, false},
    };
    for (const Case& c : cases) {
        InspectableRequest request;
        // Nothing connects to this address. The text has no scheme and must still be accepted,
        // because unusable text leaves the proxy empty and the rows that expect true would fail.
        if (c.proxy) request.SetProxy(L"127.0.0.1:9", L"");
        request.State().statusCode = c.status;
        if (c.error) request.RecordError(c.error, L"AsyncSendRequest");
        EXPECT_EQ(request.ProxyTransportFailed(), c.failed)
            << (c.proxy ? "proxy" : "direct") << " error " << c.error << " status " << c.status;
    }
}

TEST(HttpRequest, RedirectPolicy) {
    constexpr int32_t kHead = 0, kGet = 1, kPut = 2, kPost = 3, kDelete = 5;
    constexpr RedirectAction kFinal = RedirectAction::Final, kFollow = RedirectAction::Follow,
                             kTooMany = RedirectAction::TooMany;
    struct Case {
        uint32_t status;
        bool location;
        int32_t method;
        uint32_t followed;
        RedirectAction action;
        int32_t next;
    };
    // The count is of redirects already followed: with 9 the tenth is still followed, with 10 the
    // next one fails. The last row shows that a missing Location is checked before the count, so
    // such an answer stays final even at the limit.
    const Case cases[] = {
        // The followed statuses keep the method; a 303 turns all but HEAD into GET.
        {301, true, kPost, 0, kFollow, kPost},
        {302, true, kPost, 0, kFollow, kPost},
        {307, true, kPost, 0, kFollow, kPost},
        {308, true, kPost, 0, kFollow, kPost},
        {303, true, kPost, 0, kFollow, kGet},
        {303, true, kPut, 0, kFollow, kGet},
        {303, true, kDelete, 0, kFollow, kGet},
        {303, true, kHead, 0, kFollow, kHead},
        {301, true, kHead, 0, kFollow, kHead},
        {302, true, kGet, 0, kFollow, kGet},
        // Without a Location, or any other status: the final answer.
        {302, false, kPost, 0, kFinal, kPost},
        {300, true, kPost, 0, kFinal, kPost},
        {304, true, kGet, 0, kFinal, kGet},
        {305, true, kGet, 0, kFinal, kGet},
        {200, true, kPost, 0, kFinal, kPost},
        {404, true, kPost, 0, kFinal, kPost},
        // Ten in a row, as WinHTTP; past that the exchange fails.
        {302, true, kPost, 9, kFollow, kPost},
        {302, true, kPost, 10, kTooMany, kPost},
        {303, true, kPost, 10, kTooMany, kPost},
        {302, false, kPost, 10, kFinal, kPost},
    };
    for (const Case& c : cases) {
        const auto step = DecideRedirect(c.status, c.location, c.method, c.followed);
        EXPECT_EQ(step.action, c.action) << c.status << " location " << c.location << " method " << c.method
                                         << " after " << c.followed;
        // The method is checked for every action. It changes only when a redirect is really
        // followed: a 303 to a POST past the limit still reports POST.
        EXPECT_EQ(step.method, c.next) << c.status << " method " << c.method;
    }
}

TEST(HttpRequest, ProxySchemeOrder) {
    EXPECT_EQ(ChooseProxyAuthScheme(0), 0u);
    EXPECT_EQ(ChooseProxyAuthScheme(WINHTTP_AUTH_SCHEME_BASIC), WINHTTP_AUTH_SCHEME_BASIC);
    EXPECT_EQ(ChooseProxyAuthScheme(WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST),
              WINHTTP_AUTH_SCHEME_DIGEST);
    // The order is a fixed preference, not the highest bit. Passport (4) is weaker in number than
    // Digest (8) yet comes before it, and so does NTLM (2) in the case below.
    EXPECT_EQ(ChooseProxyAuthScheme(WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_PASSPORT),
              WINHTTP_AUTH_SCHEME_PASSPORT);
    EXPECT_EQ(ChooseProxyAuthScheme(WINHTTP_AUTH_SCHEME_DIGEST | WINHTTP_AUTH_SCHEME_NTLM), WINHTTP_AUTH_SCHEME_NTLM);
    // 0x1F sets all five known scheme bits, so the first choice, Negotiate, wins.
    EXPECT_EQ(ChooseProxyAuthScheme(0x1F), WINHTTP_AUTH_SCHEME_NEGOTIATE);
    EXPECT_EQ(ChooseProxyAuthScheme(0x20), 0u);  // an unknown scheme bit alone
}

TEST(HttpSession, OpensAndClosesAndAcceptsNull) {
    // Closing null must do nothing, so clean-up code can call it even when opening the session
    // failed.
    CloseHttpSession(nullptr);
    HINTERNET session = OpenHttpSession(L"KivoTest/1.0");
    ASSERT_NE(session, nullptr);
    CloseHttpSession(session);
}

TEST(HttpSession, NullSessionFailsAtConnect) {
    InspectableRequest request;
    request.SetUrl(L"http://127.0.0.1:9/");
    // The start fails at once and still delivers its completion, so the blocking form returns
    // instead of waiting for its deadline.
    EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    // As the first error wins, this source also proves that no step before the connect recorded a
    // failure.
    EXPECT_EQ(request.State().errorSource, L"WinHttpConnect");
    // The code comes from the system, so the test asks only that it is not 0; with 0 the failure
    // would look like a plain HTTP status.
    EXPECT_NE(request.GetErrorCode(), 0u);
}

}  // namespace
