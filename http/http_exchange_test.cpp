// Exchanges of NvHttpRequest with the scriptable local server
// (testsupport/http_test_server.py, started by this test's wrapper).

#include "http/http_request.h"
#include "http/http_test_fixtures.h"

#include "common/unique_handle.h"
#include "testsupport/http_test_server.h"
#include "testsupport/registry_os_version.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using Nv::Http::OpenHttpSession;
using Nv::RecursiveLock;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string Base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

class HttpExchange : public HttpSessionTest {
protected:
    void SetUp() override {
        HttpSessionTest::SetUp();
        if (HasFatalFailure()) return;
        server_.Reset();
    }
    void TearDown() override { server_.ReleaseHanging(); }

    // A request to path on the local server.
    std::unique_ptr<InspectableRequest> Request(const std::string& path) {
        auto request = std::make_unique<InspectableRequest>(session_.get());
        EXPECT_TRUE(request->SetUrl(server_.Url(path)));
        return request;
    }

    static std::string Body(NvHttpRequest& request) {
        const std::vector<BYTE> body = request.GetResponseBody();
        return std::string(body.begin(), body.end());
    }

    HttpTestServer server_;
};

TEST_F(HttpExchange, PostCarriesBodyHeadersAndUserAgent) {
    server_.Script("/devices/", "status 201\nbody created");
    auto request = Request("/devices/?token=abc");
    request->AddHeader(L"X-Same", L"one");
    request->AddHeader(L"X-Same", L"two");
    ASSERT_TRUE(request->AddTransactionId());
    request->SetMethod(HttpMethod::Post);
    request->SetBody(std::string("{\"a\":1}"));

    EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(request->GetStatusCode(), 201u);
    EXPECT_EQ(Body(*request), "created");
    EXPECT_EQ(request->GetCertificateInfo(), nullptr);  // plain HTTP
    EXPECT_EQ(request->GetEffectiveUrl(), server_.Url("/devices/?token=abc"));

    const std::vector<RecordedRequest> seen = server_.Requests("/devices/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/devices/?token=abc");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    // Both lines are handed to WinHTTP; Wine's WinHTTP keeps the last of
    // equal names on the wire, Windows sends both.
    EXPECT_EQ(request->GetRequestHeaders().find(L"X-Same: one\r\nX-Same: two\r\n"), 0u);
    EXPECT_EQ(seen[0].Header("X-Same") == "two" || seen[0].HeaderCount("X-Same") == 2, true);
    EXPECT_EQ(seen[0].Header("X-Transaction"), Narrow(request->GetTransactionId()));

    EXPECT_EQ(seen[0].Header("User-Agent"), "KivoTest/1.0 " + Narrow(Nv::Http::UserAgentPlatform()));
}

// The true version, also where GetVersionEx answers 6.2.9200 to an
// executable not manifested for Windows 8.1 and later.
TEST(UserAgent, ThePlatformPartNamesTheTrueVersion) {
    std::smatch parts;
    const std::string platform = Narrow(Nv::Http::UserAgentPlatform());
    ASSERT_TRUE(std::regex_match(platform, parts, std::regex("Windows/([0-9]+[.][0-9]+[.][0-9]+) WinHTTP")))
        << platform;
    EXPECT_EQ(parts[1], testsupport::RegistryOsVersion());
}

TEST_F(HttpExchange, MethodCodesAndBodyOnlyForPutPostPatch) {
    server_.Script("/m", "body answer");
    struct Case {
        int32_t code;
        const char* verb;
        bool sendsBody;
    };
    const Case cases[] = {{0, "HEAD", false}, {1, "GET", false},    {2, "PUT", true},  {3, "POST", true},
                          {4, "PATCH", true}, {5, "DELETE", false}, {7, "GET", false}, {-1, "GET", false}};
    for (const Case& c : cases) {
        server_.Reset();
        server_.Script("/m", "body answer");
        auto request = Request("/m");
        request->SetMethod(c.code);
        request->SetBody(std::string("payload"));
        EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success) << c.code;
        EXPECT_EQ(Body(*request), c.code == 0 ? "" : "answer") << c.code;
        const std::vector<RecordedRequest> seen = server_.Requests("/m");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.verb);
        EXPECT_EQ(seen[0].body, c.sendsBody ? "payload" : "") << c.code;
    }
}

TEST_F(HttpExchange, StatusCodesAndWhenABodyIsRead) {
    struct Case {
        uint32_t status;
        HttpResult result;
        const char* body;
    };
    const Case cases[] = {
        {200, HttpResult::Success, "text"},   {204, HttpResult::Success, ""},
        {304, HttpResult::Success, ""},       {399, HttpResult::Success, "text"},
        {400, HttpResult::HttpError, "text"}, {404, HttpResult::HttpError, "text"},
        {500, HttpResult::HttpError, "text"},
    };
    for (const Case& c : cases) {
        server_.Script("/s", "status " + std::to_string(c.status) + "\nbody text");
        auto request = Request("/s");
        EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), c.result) << c.status;
        EXPECT_EQ(request->GetStatusCode(), c.status);
        EXPECT_EQ(request->GetErrorCode(), 0u);
        EXPECT_EQ(Body(*request), c.body) << c.status;
        EXPECT_EQ(request->GetErrorDetails(), L"HTTP " + std::to_wstring(c.status));
    }

    server_.Script("/s", "status 404\nbody nope");
    auto request = Request("/s");
    ASSERT_TRUE(request->AddTransactionId());
    EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::HttpError);
    EXPECT_EQ(request->GetErrorDetails(), L"HTTP 404 - txid: " + request->GetTransactionId());
}

TEST_F(HttpExchange, ResponseHeadersAndTheirFacts) {
    server_.Script("/h",
                   "header X-Rep: first\nheader X-Rep: second\nheader x-rep: lower\n"
                   "header X-Pad:    padded  \n"
                   "header Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\nbody 12345");
    auto request = Request("/h");
    ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(request->GetContentLength(), 5u);
    SYSTEMTIME modified = {2015, 10, 3, 21, 7, 28, 0, 0};
    FILETIME expected;
    ASSERT_TRUE(SystemTimeToFileTime(&modified, &expected));
    EXPECT_EQ(request->GetLastModified(),
              (static_cast<uint64_t>(expected.dwHighDateTime) << 32) | expected.dwLowDateTime);

    const HeaderMap headers = request->GetResponseHeaders();
    EXPECT_EQ(headers.at(L"X-Rep"), L"first");
    EXPECT_EQ(headers.at(L"x-rep"), L"lower");
    EXPECT_EQ(headers.at(L"X-Pad"), L"padded  ");
    EXPECT_EQ(headers.at(L"Content-Length"), L"5");
    const std::wstring either = request->GetResponseHeader(L"X-REP");
    EXPECT_TRUE(either == L"first" || either == L"lower") << Narrow(either);
    EXPECT_EQ(request->GetResponseHeader(L"content-length"), L"5");
    EXPECT_EQ(request->GetResponseHeader(L"Absent"), L"");

    server_.Script("/bare", "no-content-length\nbody streamed");
    auto bare = Request("/bare");
    ASSERT_EQ(bare->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(Body(*bare), "streamed");
    EXPECT_EQ(bare->GetContentLength(), 0xFFFFFFFFu);
    EXPECT_EQ(bare->GetLastModified(), 0u);
}

TEST_F(HttpExchange, ResponseSizeLimitAtTheBoundary) {
    for (const uint32_t size : {102400u, 102401u}) {
        server_.Script("/big", "body-repeat " + std::to_string(size) + " 61");
        auto request = Request("/big");
        const HttpResult result = request->Send(static_cast<HANDLE>(nullptr));
        if (size == 102400u) {
            EXPECT_EQ(result, HttpResult::Success);
            EXPECT_EQ(request->GetResponseBody().size(), size);
        } else {
            EXPECT_EQ(result, HttpResult::NetworkError);
            EXPECT_TRUE(request->GetResponseBody().empty());
            EXPECT_EQ(request->GetErrorCode(), 8u);
            EXPECT_EQ(request->GetErrorDetails(), L"AsyncReadData failed: 8");
        }
    }
}

TEST_F(HttpExchange, SlowBodyIsAssembledFromManyReads) {
    server_.Script("/slow", "body-hex " + std::string(3000, '7') + "\nslow 250 10");
    auto request = Request("/slow");
    ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(Body(*request), std::string(1500, '\x77'));
    std::string text;
    EXPECT_TRUE(request->GetResponseText(text));

    server_.Script("/binary", "body-hex 4f4b00ff");
    auto binary = Request("/binary");
    ASSERT_EQ(binary->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(binary->GetResponseBody().size(), 4u);
    EXPECT_FALSE(binary->GetResponseText(text));
    EXPECT_EQ(text, "");
}

TEST_F(HttpExchange, SecondRunResendsTheSameHeadersWithClearedResponse) {
    server_.Script("/again", "status 500\nheader X-First: yes\nbody bad\nnext\nbody good");
    auto request = Request("/again");
    request->AddHeader(L"X-Service", L"1");
    ASSERT_TRUE(request->AddTransactionId());
    EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::HttpError);
    EXPECT_EQ(request->GetResponseHeader(L"X-First"), L"yes");

    EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(request->GetStatusCode(), 200u);
    EXPECT_EQ(Body(*request), "good");
    EXPECT_EQ(request->GetResponseHeader(L"X-First"), L"");

    const std::vector<RecordedRequest> seen = server_.Requests("/again");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers, seen[1].headers);
    EXPECT_EQ(seen[1].Header("X-Transaction"), Narrow(request->GetTransactionId()));
}

// After a stop the agent's event stays set; a send then must not reach the
// service at all, not even with a connection.
TEST_F(HttpExchange, CancelEventAlreadySignalledSendsNothing) {
    HttpTestServer other("KIVO_TEST_OTHER_PORT");
    server_.Script("/ok", "body fine");
    Nv::UniqueEvent cancel(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Nv::UniqueHttpSession session(OpenHttpSession(L"KivoTest/1.0"));
    ASSERT_NE(session.get(), nullptr);
    {
        InspectableRequest request(session.get());
        ASSERT_TRUE(request.SetUrl(other.Url("/ok")));
        request.SetMethod(HttpMethod::Post);
        request.SetBody(std::string("{}"));
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(request.Send(cancel.get()), HttpResult::Cancelled);
            EXPECT_EQ(request.GetErrorDetails(), L"AsyncGeneric failed: 12017");
            EXPECT_EQ(request.State().request, nullptr);
        }
        // Send returned without a WinHTTP handle: nothing can follow.
        EXPECT_EQ(other.ConnectionCount(other.port()), 0u);
        // The same request goes out once the event is reset.
        ResetEvent(cancel.get());
        EXPECT_EQ(request.Send(cancel.get()), HttpResult::Success);
        ASSERT_EQ(server_.Requests("/ok").size(), 1u);
        EXPECT_EQ(server_.Requests("/ok")[0].port, other.port());
        EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    }
    session.reset();
    EXPECT_EQ(server_.Requests("/ok").size(), 2u);
}

TEST_F(HttpExchange, StopAlreadyRequestedSendsNothingAndKeepsFields) {
    server_.Script("/ok", "body fine");
    auto request = Request("/ok");
    ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    const size_t before = server_.Requests("/ok").size();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(request->Send(stop.get_token()), HttpResult::Cancelled);
    EXPECT_EQ(request->GetStatusCode(), 200u);
    EXPECT_EQ(Body(*request), "fine");
    EXPECT_EQ(server_.Requests("/ok").size(), before);
}

TEST_F(HttpExchange, CancelFromAnotherThreadEndsAHangingExchange) {
    enum Way { ByCancel, ByEvent, ByStopToken };
    for (const Way way : {ByCancel, ByEvent, ByStopToken}) {
        const std::string path = "/hang" + std::to_string(way);
        server_.Script(path, "hang");
        auto request = Request(path);
        Nv::UniqueEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::stop_source stop;
        std::thread canceller([&] {
            server_.WaitForRequests(1, path);
            if (way == ByCancel) request->Cancel();
            if (way == ByEvent) SetEvent(cancel.get());
            if (way == ByStopToken) stop.request_stop();
        });
        const HttpResult result = way == ByStopToken ? request->Send(stop.get_token())
                                                     : request->Send(way == ByEvent ? cancel.get() : nullptr);
        canceller.join();
        EXPECT_EQ(result, HttpResult::Cancelled) << way;
        EXPECT_EQ(request->GetErrorCode(), 12017u) << way;
        EXPECT_EQ(request->State().request, nullptr);
        EXPECT_EQ(request->State().connection, nullptr);
        server_.ReleaseHanging();
    }
}

// A service that trickles its answer, or never gives one, must not hold the
// attempt: the exchange ends at its deadline as a failure of its own, and
// Send returns only once it has ended.
TEST_F(HttpExchange, DeadlineEndsAnExchangeThatDoesNotEnd) {
    enum Way { NoEvent, ByEvent, ByStopToken };
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"silent", "hang"}, {"trickling", "body-repeat 2000 61\nslow 1 50"},  // 100 s for 2 KB, each byte in time
    };
    for (const Case& c : cases) {
        for (const Way way : {NoEvent, ByEvent, ByStopToken}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(way));
            server_.Reset();
            server_.Script("/late", c.script);
            auto request = Request("/late");
            ASSERT_TRUE(request->AddTransactionId());
            request->State().exchangeDeadlineMs = 300;
            Nv::UniqueEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            std::stop_source never;
            const HttpResult result = way == ByStopToken ? request->Send(never.get_token())
                                                         : request->Send(way == ByEvent ? cancel.get() : nullptr);
            EXPECT_EQ(result, HttpResult::Timeout);
            EXPECT_EQ(request->GetErrorDetails(),
                      L"ExchangeDeadline failed: 12002 - txid: " + request->GetTransactionId());
            EXPECT_EQ(request->State().request, nullptr);
            EXPECT_EQ(request->State().connection, nullptr);
            server_.ReleaseHanging();
        }
    }
}

// A cancel event that cannot be waited on must not let Send return while the
// exchange runs on (its completion would then signal a wait event that
// another send has borrowed).
TEST_F(HttpExchange, SendWithAnUnusableCancelEventReturnsAfterTheExchange) {
    server_.Script("/slow", "body-repeat 3000 61\nslow 1000 30");
    auto request = Request("/slow");
    const HANDLE unusable = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
    ASSERT_EQ(WaitForSingleObject(unusable, 0), WAIT_FAILED);
    EXPECT_EQ(request->Send(unusable), HttpResult::Success);
    EXPECT_EQ(request->GetResponseBody().size(), 3000u);
    EXPECT_EQ(request->State().request, nullptr);
    EXPECT_EQ(request->State().exchange, nullptr);
}

struct CompletionProbe {
    std::atomic<int> calls{0};
    bool handlesClosed = false;
    Nv::UniqueEvent done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    static void Complete(void* context, NvHttpRequest* request) {
        auto* probe = static_cast<CompletionProbe*>(context);
        const RequestState& s = static_cast<InspectableRequest*>(request)->State();
        probe->handlesClosed = s.request == nullptr && s.connection == nullptr;
        ++probe->calls;
        SetEvent(probe->done.get());
    }
};

TEST_F(HttpExchange, AsyncCompletionRunsOnceAfterTheHandlesClosed) {
    server_.Script("/ok", "body fine");
    auto request = Request("/ok");
    CompletionProbe probe;
    request->SendAsync(&CompletionProbe::Complete, &probe);
    ASSERT_EQ(WaitForSingleObject(probe.done.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.handlesClosed);
    EXPECT_EQ(request->GetResult(), HttpResult::Success);
}

TEST_F(HttpExchange, TheBodyIsSentFromTheRequestsOwnBuffer) {
    server_.Script("/hang", "hang");
    std::string body(64 * 1024, 'b');
    const char* buffer = body.data();
    auto request = Request("/hang");
    request->SetMethod(HttpMethod::Post);
    request->SetBody(std::move(body));
    CompletionProbe probe;
    request->SendAsync(&CompletionProbe::Complete, &probe);
    server_.WaitForRequests(1, "/hang");
    {
        std::lock_guard<RecursiveLock> guard(request->State().lock->mutex);
        // Shared with the running exchange, never copied for it.
        EXPECT_EQ(request->State().requestBody->data(), buffer);
        EXPECT_EQ(request->State().requestBody.use_count(), 2);
    }
    request->Cancel();
    ASSERT_EQ(WaitForSingleObject(probe.done.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(server_.Requests("/hang")[0].body, std::string(64 * 1024, 'b'));
}

// The session's close waits for the closing notification of its exchanges,
// which frees their contexts; one that Wine still owes (a cancelled receive
// on a silent server) may come after the close, and frees its context then.
TEST_F(HttpExchange, SessionCloseAndTheClosingsOfItsExchanges) {
    server_.Script("/ok", "body fine");
    server_.Script("/hang", "hang");
    for (const std::string path : {"/ok", "/hang"}) {
        SCOPED_TRACE(path);
        Nv::UniqueHttpSession session(OpenHttpSession(L"KivoTest/1.0"));
        ASSERT_NE(session.get(), nullptr);
        std::weak_ptr<RequestLock> contextLock;
        {
            InspectableRequest request(session.get());
            ASSERT_TRUE(request.SetUrl(server_.Url(path)));
            contextLock = request.State().lock;
            if (path == "/ok") {
                EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
            } else {
                std::thread canceller([&] {
                    server_.WaitForRequests(1, path);
                    request.Cancel();
                });
                EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Cancelled);
                canceller.join();
            }
        }
        session.reset();
        if (path == "/ok") {
            EXPECT_TRUE(contextLock.expired()) << "the close returned before the exchange's closing";
        } else {
            server_.ReleaseHanging();
            EXPECT_TRUE(testsupport::WaitUntil([&] { return contextLock.expired(); }, std::chrono::seconds(10),
                                               "the late closing to free the exchange's context"));
        }
    }
}

// Busy blocks in all of the process's heaps, by a heap walk.
size_t BusyHeapBlocks() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    size_t blocks = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry)) blocks += (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ? 1 : 0;
        HeapUnlock(heap);
    }
    return blocks;
}

// A heap checker that keeps freed blocks for a while (Wine's warn+heap)
// shows them to a walk as busy; counting blocks then says nothing.
bool HeapWalkCountsFreedBlocks() {
    void* probe = HeapAlloc(GetProcessHeap(), 0, 24);
    HeapFree(GetProcessHeap(), 0, probe);
    bool seen = false;
    if (HeapLock(GetProcessHeap())) {
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(GetProcessHeap(), &entry))
            seen = seen || (entry.lpData == probe && (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY));
        HeapUnlock(GetProcessHeap());
    }
    return seen;
}

// Each request, and each send, used to leave a lock's state behind in the
// heap; many failing uploads grew the process without limit.
TEST_F(HttpExchange, ManyExchangesLeaveNothingBehind) {
    server_.Script("/failing", "status 500\nbody {\"error\":\"internal\"}");
    Nv::UniqueEvent stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::stop_source never;
    int round = 0;
    auto exchanges = [&](int count) {
        for (int i = 0; i < count; ++i, ++round) {
            NvHttpRequest request(session_.get());
            ASSERT_TRUE(request.SetUrl(server_.Url("/failing?token=t")));
            request.SetMethod(HttpMethod::Post);
            request.SetBody(std::string(512, 'k'));
            // Each way of waiting, in turn.
            const HttpResult result = round % 3 == 0   ? request.Send(stop.get())
                                      : round % 3 == 1 ? request.Send(static_cast<HANDLE>(nullptr))
                                                       : request.Send(never.get_token());
            ASSERT_EQ(result, HttpResult::HttpError);
            ASSERT_EQ(request.GetStatusCode(), 500u);
        }
    };
    exchanges(30);  // WinHTTP's own pools and the engine's reused parts fill up first
    const size_t blocks = BusyHeapBlocks();
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    exchanges(300);
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    const size_t blocksAfter = BusyHeapBlocks();
    EXPECT_LT(handlesAfter, handles + 16) << handles << " -> " << handlesAfter;
    if (HeapWalkCountsFreedBlocks()) GTEST_SKIP() << "the heap checker keeps freed blocks; blocks not counted";
    // The platform's own caches vary a little; a leak is one block or more
    // per exchange.
    EXPECT_LT(blocksAfter, blocks + 60) << blocks << " -> " << blocksAfter;
}

TEST_F(HttpExchange, StartFailuresCompleteBeforeSendAsyncReturns) {
    InspectableRequest noHost(session_.get());
    noHost.SetPath(L"/x");
    CompletionProbe probe;
    noHost.SendAsync(&CompletionProbe::Complete, &probe);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.handlesClosed);
    EXPECT_EQ(noHost.GetErrorDetails(), L"WinHttpConnect failed: 87");
    EXPECT_EQ(noHost.GetResult(), HttpResult::NetworkError);

    InspectableRequest badUrl(session_.get());
    EXPECT_FALSE(badUrl.SetUrl(L"ftp://127.0.0.1/"));
    EXPECT_EQ(badUrl.Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    EXPECT_EQ(badUrl.State().errorSource, L"WinHttpConnect");

    // A refused header fails every start, before any traffic.
    server_.Script("/ok", "body fine");
    auto injected = Request("/ok");
    injected->AddHeader(L"X-Token", L"abc\r\nX-Injected: 1");
    for (int run = 0; run < 2; ++run) {
        CompletionProbe again;
        injected->SendAsync(&CompletionProbe::Complete, &again);
        EXPECT_EQ(again.calls, 1);
        EXPECT_EQ(injected->GetResult(), HttpResult::NetworkError);
        EXPECT_EQ(injected->GetErrorDetails(), L"AddHeader failed: 87");
    }
    EXPECT_EQ(server_.Requests("/ok").size(), 0u);
}

TEST_F(HttpExchange, NetworkFailuresAndTimeouts) {
    server_.Script("/stall", "body-repeat 20 61\nslow 10 3000");
    struct Case {
        std::wstring url;
        int receiveSeconds;
        HttpResult result;
        std::wstring details;  // empty: only the result is checked
    };
    // Nothing listens on port 1 of the loopback.
    const Case cases[] = {
        {L"http://nonexistent.invalid/x", 0, HttpResult::NetworkError, L"AsyncSendRequest failed: 12007"},
        {L"http://127.0.0.1:1/x", 0, HttpResult::NetworkError, L"AsyncSendRequest failed: 12029"},
        // Headers at once, then a body that stalls past the receive time-out
        // (Wine waits for headers without any limit of its own).
        {server_.Url("/stall"), 1, HttpResult::Timeout, L""},
    };
    for (const Case& c : cases) {
        InspectableRequest request(session_.get());
        ASSERT_TRUE(request.SetUrl(c.url));
        request.SetTimeouts(0, 0, c.receiveSeconds);
        const HttpResult result = request.Send(static_cast<HANDLE>(nullptr));
        if (c.result == HttpResult::Timeout) {
            EXPECT_TRUE(result == HttpResult::Timeout || result == HttpResult::NetworkError);
        } else {
            EXPECT_EQ(result, c.result) << Narrow(c.url);
        }
        if (!c.details.empty()) {
            EXPECT_EQ(request.GetErrorDetails(), c.details);
        }
        if (c.result == HttpResult::Timeout) {
            // Wine's WinHTTP (8.0 and 10.0) reports a receive time-out as the
            // socket's WSAETIMEDOUT (10060), which is a network error by the
            // classification; Windows reports 12002.
            const std::wstring details = request.GetErrorDetails();
            EXPECT_TRUE(details == L"AsyncReadData failed: 12002" || details == L"AsyncReadData failed: 10060")
                << Narrow(details);
        }
    }

    server_.Script("/close", "close");
    auto closed = Request("/close");
    EXPECT_EQ(closed->Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    EXPECT_NE(closed->GetErrorCode(), 0u);
}

TEST_F(HttpExchange, RedirectIsFollowedAndReported) {
    server_.Script("/from", "redirect /to");
    server_.Script("/to", "body arrived");
    auto request = Request("/from");
    ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(Body(*request), "arrived");
    EXPECT_EQ(request->GetEffectiveUrl(), server_.Url("/to"));
}

// A hostile service sends the client elsewhere: the other origin must get
// nothing (the request carries the service's secret header, query and body).
TEST_F(HttpExchange, RedirectToAnotherOriginIsRefusedBeforeItIsFollowed) {
    HttpTestServer other("KIVO_TEST_OTHER_PORT");
    const std::string otherPort = std::to_string(other.port());
    const std::string mainPort = std::to_string(server_.port());
    struct Case {
        std::string script;
        std::wstring refused;  // origin named in the error text
    };
    const std::wstring otherOrigin = L"http://127.0.0.1:" + std::to_wstring(other.port());
    // Scripts are shared by both listeners: a followed redirect would be
    // answered with success by /stolen/ on either.
    const Case cases[] = {
        {"status 307\nheader Location: http://127.0.0.1:" + otherPort + "/stolen/?token=stolen", otherOrigin},
        {"status 302\nheader Location: http://127.0.0.1:" + otherPort + "/stolen/?token=stolen", otherOrigin},
        {"status 308\nheader Location: //127.0.0.1:" + otherPort + "/stolen/?token=stolen", otherOrigin},
        {"status 303\nheader Location: /\\127.0.0.1:" + otherPort + "/stolen/", otherOrigin},
        {"status 301\nheader Location: http://localhost:" + mainPort + "/stolen/?token=stolen",
         L"http://localhost:" + std::to_wstring(server_.port())},
        {"status 307\nheader Location: https://127.0.0.1:" + mainPort + "/stolen/?token=stolen",
         L"https://127.0.0.1:" + std::to_wstring(server_.port())},
        {"status 307\nheader Location: ftp://127.0.0.1:" + otherPort + "/stolen/", L"(unreadable location)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        server_.Reset();
        server_.Script("/devices/", c.script);
        server_.Script("/stolen/", "status 201\nbody stored");
        // A session of its own: closing it returns once WinHTTP has let go of
        // every handle, so whatever it would still send has been sent.
        Nv::UniqueHttpSession session(OpenHttpSession(L"KivoTest/1.0"));
        ASSERT_NE(session.get(), nullptr);
        {
            InspectableRequest request(session.get());
            ASSERT_TRUE(request.SetUrl(server_.Url("/devices/?token=secret-token")));
            request.AddHeader(L"X-Kivo-Auth", L"secret-header");
            ASSERT_TRUE(request.AddTransactionId());
            request.SetMethod(HttpMethod::Post);
            request.SetBody(std::string("{\"secret\":\"document\"}"));
            EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
            EXPECT_EQ(request.GetErrorCode(), 12156u);
            EXPECT_EQ(request.GetErrorDetails(),
                      L"Redirect to " + c.refused + L" refused: 12156 - txid: " + request.GetTransactionId());
        }
        session.reset();
        EXPECT_EQ(server_.Requests("/devices/").size(), 1u);
        EXPECT_EQ(server_.Requests("/stolen/").size(), 0u);
        EXPECT_EQ(other.ConnectionCount(other.port()), 0u);
    }
}

// The upload must reach a store that keeps only a POST with its body: a
// 301 or 302 keeps the POST (WinHTTP would turn it into a bodiless GET, and
// its 2xx would count as the upload); a 303 says the POST was processed and
// continues as GET.
TEST_F(HttpExchange, SameOriginRedirectsKeepTheUploadUnlessTheyAre303) {
    const std::string self = "http://127.0.0.1:" + std::to_string(server_.port());
    struct Case {
        const char* status;
        std::string location;
        const char* followed;  // path of the followed request
        const char* method;    // of the followed request
        const char* body;      // sent with it
        uint32_t finalStatus;
    };
    const Case cases[] = {
        {"307", self + "/kept/", "/kept/", "POST", "{\"a\":1}", 201},
        {"308", "/kept/", "/kept/", "POST", "{\"a\":1}", 201},
        {"301", "kept/", "/dir/kept/", "POST", "{\"a\":1}", 201},  // beside /dir/start
        {"302", "/kept/", "/kept/", "POST", "{\"a\":1}", 201},
        {"303", "/seen/", "/seen/", "GET", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server_.Reset();
        server_.Script("/dir/start", std::string("status ") + c.status + "\nheader Location: " + c.location);
        server_.Script("/kept/", "post-only\nstatus 201\nbody stored");
        server_.Script("/dir/kept/", "post-only\nstatus 201\nbody stored");
        server_.Script("/seen/", "body processed");
        auto request = Request("/dir/start?token=t");
        request->AddHeader(L"X-Kivo-Auth", L"a");
        request->SetMethod(HttpMethod::Post);
        request->SetBody(std::string("{\"a\":1}"));
        ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
        EXPECT_EQ(request->GetStatusCode(), c.finalStatus);
        std::vector<RecordedRequest> followed = server_.Requests(c.followed);
        ASSERT_EQ(followed.size(), 1u);
        EXPECT_EQ(followed[0].method, c.method);
        EXPECT_EQ(followed[0].body, c.body);
        EXPECT_EQ(followed[0].Header("X-Kivo-Auth"), "a");
        EXPECT_EQ(Narrow(request->GetEffectiveUrl()), self + followed[0].target);
        // The settings stay: a second run starts from the first target again.
        ASSERT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
        EXPECT_EQ(server_.Requests("/dir/start").size(), 2u);
        EXPECT_EQ(server_.Requests("/dir/start")[1].method, "POST");
    }

    // A loop ends after ten redirects, as in WinHTTP.
    server_.Reset();
    server_.Script("/loop", "status 302\nheader Location: /loop");
    auto loop = Request("/loop");
    EXPECT_EQ(loop->Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    EXPECT_EQ(loop->GetErrorDetails(), L"Redirect failed: 12156");
    EXPECT_EQ(server_.Requests("/loop").size(), 11u);

    // Without a Location a 3xx is the final answer.
    server_.Script("/bare", "status 302\nbody no location");
    auto bare = Request("/bare");
    EXPECT_EQ(bare->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(bare->GetStatusCode(), 302u);
}

TEST_F(HttpExchange, ProxyAuthenticationAfter407) {
    const std::string credentials = "Basic " + Base64("us er:p:ss");
    // Depends on Wine ignoring request proxies: Wine routes requests
    // directly even with a proxy set, so the local server plays the proxy's
    // part of the 407 exchange. On Windows the requests would go to the
    // proxy named (nothing listens on port 9) and every case would end with
    // 12029 at the connect; a run there needs the server's own port as the
    // proxy, and would then show each request in absolute form with the
    // same Proxy-Authorization lines as here.
    struct Case {
        const char* what;
        const char* path;
        const char* script;
        const wchar_t* proxy;
        HttpResult expectedResult;
        std::optional<uint32_t> expectedStatus;
        std::optional<std::string> expectedBody;
        std::function<void(const std::vector<RecordedRequest>&)> expectSent;
    };
    const Case cases[] = {
        {"credentials in the proxy URL", "/auth", "require-proxy-auth us er:p:ss\nbody through",
         L"http://us%20er:p%3Ass@127.0.0.1:9", HttpResult::Success, std::nullopt, "through",
         [&](const std::vector<RecordedRequest>& seen) {
             // One resend by the engine. Windows sends the credentials with it; Wine
             // sends it bare and answers the second 407 itself, hence two or three.
             ASSERT_GE(seen.size(), 2u);
             ASSERT_LE(seen.size(), 3u);
             EXPECT_EQ(seen.front().Header("Proxy-Authorization"), "");
             EXPECT_EQ(seen.back().Header("Proxy-Authorization"), credentials);
         }},
        {"no credentials", "/auth", "require-proxy-auth us er:p:ss\nbody through", L"127.0.0.1:9",
         HttpResult::HttpError, 407u, std::nullopt,
         [](const std::vector<RecordedRequest>& seen) { EXPECT_EQ(seen.size(), 1u); }},
        {"credentials refused", "/always", "status 407\nheader Proxy-Authenticate: Basic realm=\"kivo\"\nbody no",
         L"http://u:p@127.0.0.1:9", HttpResult::HttpError, 407u, std::nullopt,
         [](const std::vector<RecordedRequest>& seen) {
             const size_t sent = seen.size();
             EXPECT_TRUE(sent == 2 || sent == 3) << sent;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.Reset();
        server_.Script(c.path, c.script);
        auto request = Request(c.path);
        request->SetProxy(c.proxy, L"");
        EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), c.expectedResult);
        if (c.expectedStatus) {
            EXPECT_EQ(request->GetStatusCode(), *c.expectedStatus);
        }
        if (c.expectedBody) {
            EXPECT_EQ(Body(*request), *c.expectedBody);
        }
        c.expectSent(server_.Requests(c.path));
    }
}

// Depends on Wine ignoring request proxies, as ProxyAuthenticationAfter407.
TEST_F(HttpExchange, RedirectToANewTargetAuthenticatesAgain) {
    server_.Script("/first", "require-proxy-auth u:p\nredirect /second");
    server_.Script("/second",
                   "status 407\nheader Proxy-Authenticate: Basic realm=\"kivo\"\nnext\n"
                   "require-proxy-auth u:p\nbody done");
    auto request = Request("/first");
    request->SetProxy(L"http://u:p@127.0.0.1:9", L"");
    EXPECT_EQ(request->Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    EXPECT_EQ(Body(*request), "done");
    EXPECT_EQ(request->GetEffectiveUrl(), server_.Url("/second"));
}

TEST_F(HttpExchange, TwoErrorsInOneExchangeKeepTheFirst) {
    class FailingReader : public InspectableRequest {
    public:
        using InspectableRequest::InspectableRequest;
        bool AppendResponseData(const BYTE* bytes, DWORD length) override {
            RecordError(5, L"FirstStep");
            return InspectableRequest::AppendResponseData(bytes, length);  // over the limit: records 8 too
        }
    };
    server_.Script("/two", "body more than one byte");
    FailingReader request(session_.get());
    ASSERT_TRUE(request.SetUrl(server_.Url("/two")));
    request.SetMaxResponseSize(1);
    EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    EXPECT_EQ(request.GetErrorCode(), 5u);
    EXPECT_EQ(request.GetErrorDetails(), L"FirstStep failed: 5");
    EXPECT_TRUE(request.GetResponseBody().empty());
}

}  // namespace
