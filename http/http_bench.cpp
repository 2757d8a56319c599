// Figures of the HTTP client under Wine against the local test server, run by
// http/run_bench.sh (HTTPS through the test CA's mount namespace):
//   - POSTs of 1 KB, 64 KB and 1 MB over HTTPS through NvHttpRequest::Send
//     with a cancel event, as the agent sends them, beside a minimal
//     asynchronous WinHTTP exchange doing the same work by the shortest path
//     (target at 1 KB: within 1.1 times), and beside the bare synchronous
//     WinHTTP sequence (target at 1 MB: within 1.3 times; other sizes for
//     information);
//   - the time from signalling the cancel event to Send returning while the
//     server hangs (target: median under 50 ms);
//   - the growth of private bytes over many exchanges answered 500, beside
//     the same exchanges made by the minimal asynchronous peer.
// Every timed figure is the median of kRounds (11) rounds that alternate the
// sides (and their order), with the minimum and maximum over the rounds; the
// ratio is the median of the rounds' own ratios, with their range.
// One line per figure:
//   BENCH|<figure>|<value>|<unit>|<peer or limit name>|<peer value>|<ratio>|<target text>

#include "http/http_request.h"

#include "http/winhttp_handles.h"
#include "testsupport/http_test_server.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 11;

double Now() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart / frequency;
}

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string Text(const Spread& s, int decimals) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
    return text;
}

void Line(const std::string& figure, const Spread& value, const char* unit, const std::string& peer,
          const Spread& peerValue, const Spread& ratio, const char* target) {
    std::printf("BENCH|%s|%s|%s|%s|%s|%s|%s\n", figure.c_str(), Text(value, 1).c_str(), unit, peer.c_str(),
                Text(peerValue, 1).c_str(), Text(ratio, 2).c_str(), target);
    std::fflush(stdout);
}

const wchar_t kHeaders[] = L"Content-Type: application/json\r\n";

// The plugin's way: one request object per upload, the agent's stop event
// passed to Send.
bool PostWithRequest(HINTERNET session, const std::wstring& url, const std::string& body, HANDLE stopEvent) {
    NvHttpRequest request(session);
    request.SetUrl(url);
    request.SetMethod(HttpMethod::Post);
    request.AddHeader(L"Content-Type", L"application/json");
    request.SetBody(body);
    return request.Send(stopEvent) == HttpResult::Success && request.GetResponseBody().size() == 2;
}

// The same exchange with no engine: one synchronous WinHTTP sequence.
bool PostBare(HINTERNET session, uint16_t port, const std::string& body) {
    Nv::UniqueInternet connection(WinHttpConnect(session, L"127.0.0.1", port, 0));
    Nv::UniqueInternet request(WinHttpOpenRequest(connection.get(), L"POST", L"/bench", nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_SECURE));
    const DWORD length = static_cast<DWORD>(body.size());
    if (!request ||
        !WinHttpSendRequest(request.get(), kHeaders, static_cast<DWORD>(wcslen(kHeaders)),
                            const_cast<char*>(body.data()), length, length, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return false;
    DWORD status = 0, size = sizeof(status);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    char buffer[4096];
    size_t received = 0;
    DWORD read = 0;
    while (WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) && read > 0) received += read;
    return status == 200 && received == 2;
}

// A minimal asynchronous exchange: the steps every asynchronous WinHTTP
// client takes (send, receive, status, read to the end, close), one event
// reused for every exchange, nothing else.
class MinimalAsync {
public:
    MinimalAsync() : done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        session_.reset(WinHttpOpen(L"KivoBench/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }

    // Returns the status (0 on failure) once both handles are closed.
    DWORD Post(uint16_t port, const std::string& body, const wchar_t* path = L"/bench") {
        status_ = 0;
        failed_ = false;
        closing_ = false;
        connection_ = WinHttpConnect(session_.get(), L"127.0.0.1", port, 0);
        request_ = WinHttpOpenRequest(connection_, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_SECURE);
        WinHttpSetStatusCallback(request_, &Callback,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
        const DWORD length = static_cast<DWORD>(body.size());
        if (!WinHttpSendRequest(request_, kHeaders, static_cast<DWORD>(wcslen(kHeaders)),
                                const_cast<char*>(body.data()), length, length, reinterpret_cast<DWORD_PTR>(this))) {
            WinHttpCloseHandle(request_);
            WinHttpCloseHandle(connection_);
            return 0;
        }
        WaitForSingleObject(done_.get(), INFINITE);
        return failed_ ? 0 : status_;
    }

private:
    static void CALLBACK Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
        auto* self = reinterpret_cast<MinimalAsync*>(context);
        if (!self) return;
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                if (!WinHttpReceiveResponse(self->request_, nullptr)) self->End(true);
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
                DWORD size = sizeof(self->status_);
                WinHttpQueryHeaders(self->request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &self->status_, &size, WINHTTP_NO_HEADER_INDEX);
                self->Read();
                break;
            }
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                if (length == 0)
                    self->End(false);
                else
                    self->Read();
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: self->End(true); break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                if (self->closing_) SetEvent(self->done_.get());
                break;
            default: (void)information; break;
        }
    }
    void Read() {
        if (!WinHttpReadData(request_, buffer_, sizeof(buffer_), nullptr)) End(true);
    }
    void End(bool failed) {
        failed_ = failed;
        closing_ = true;
        WinHttpCloseHandle(request_);
        WinHttpCloseHandle(connection_);
    }

    Nv::UniqueEvent done_;
    Nv::UniqueHttpSession session_;  // waits for WinHTTP to let go, as the agent's does
    HINTERNET connection_ = nullptr;
    HINTERNET request_ = nullptr;
    DWORD status_ = 0;
    bool failed_ = false;
    bool closing_ = false;
    char buffer_[4096];
};

// Seconds per exchange of count exchanges; exits on a failed one.
double Time(int count, const std::function<bool()>& exchange) {
    const double start = Now();
    for (int i = 0; i < count; ++i) {
        if (!exchange()) {
            std::fprintf(stderr, "exchange failed\n");
            std::exit(1);
        }
    }
    return (Now() - start) / count;
}

// What this process holds: committed private memory (GetProcessMemoryInfo
// reports no private bytes for the calling process under Wine), and the
// bytes and number of busy blocks in all of its heaps, by a heap walk.
struct MemoryUse {
    double privateKb = 0;
    double heapKb = 0;
    double heapBlocks = 0;
};

MemoryUse MeasureMemory() {
    MemoryUse use;
    MEMORY_BASIC_INFORMATION region;
    for (auto* address = static_cast<BYTE*>(nullptr); VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) use.privateKb += region.RegionSize / 1024.0;
        if (static_cast<BYTE*>(region.BaseAddress) + region.RegionSize < address) break;  // wrapped
    }
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                use.heapKb += entry.cbData / 1024.0;
                ++use.heapBlocks;
            }
        }
        HeapUnlock(heap);
    }
    return use;
}

const char kFailingScript[] = "status 500\nbody {\"error\":\"internal\",\"detail\":\"the service failed\"}";

void PostRows(testsupport::HttpTestServer& server, HINTERNET session, HINTERNET bare, MinimalAsync& minimal,
              uint16_t port, const std::wstring& url) {
    Nv::UniqueEvent stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Size {
        const char* name;
        size_t bytes;
        int perRound;
    };
    for (const Size& size : {Size{"1k", 1024, 100}, Size{"64k", 64 * 1024, 30}, Size{"1m", 1024 * 1024, 6}}) {
        const std::string body(size.bytes, 'k');
        const std::function<bool()> ours = [&] { return PostWithRequest(session, url, body, stop.get()); };
        const std::function<bool()> async = [&] { return minimal.Post(port, body) == 200; };
        const std::function<bool()> sync = [&] { return PostBare(bare, port, body); };
        Time(3, ours), Time(3, async), Time(3, sync);  // warm the pooled connections
        std::vector<double> engine, peerAsync, peerSync, toAsync, toSync;
        for (int round = 0; round < kRounds; ++round) {
            double e, a, s;
            if (round % 2 == 0) {
                e = Time(size.perRound, ours), a = Time(size.perRound, async), s = Time(size.perRound, sync);
            } else {
                s = Time(size.perRound, sync), a = Time(size.perRound, async), e = Time(size.perRound, ours);
            }
            engine.push_back(e * 1e6), peerAsync.push_back(a * 1e6), peerSync.push_back(s * 1e6);
            toAsync.push_back(e / a), toSync.push_back(e / s);
        }
        const std::string figure = std::string("post_https_") + size.name + "_send_event";
        const bool small = size.bytes == 1024, large = size.bytes == 1024 * 1024;
        Line(figure, SpreadOf(engine), "us", "minimal async WinHTTP exchange", SpreadOf(peerAsync), SpreadOf(toAsync),
             small ? "<= 1.1" : "for information");
        Line(figure, SpreadOf(engine), "us", "bare synchronous WinHTTP", SpreadOf(peerSync), SpreadOf(toSync),
             large ? "<= 1.3" : "for information");
        server.Reset();  // the server records every body
        server.Script("/bench", "body ok");
        server.Script("/failing", kFailingScript);
    }
}

void CancelRow(testsupport::HttpTestServer& server, HINTERNET session) {
    std::vector<double> cancel;
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/hang" + std::to_string(i);
        server.Script(path, "hang");
        NvHttpRequest request(session);
        request.SetUrl(server.Url(path, true));
        Nv::UniqueEvent cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        double signalled = 0;
        std::thread canceller([&] {
            server.WaitForRequests(1, path);
            Sleep(20);  // let the engine settle into waiting for the answer
            signalled = Now();
            SetEvent(cancelEvent.get());
        });
        const HttpResult result = request.Send(cancelEvent.get());
        const double returned = Now();
        canceller.join();
        if (result != HttpResult::Cancelled) {
            std::fprintf(stderr, "cancel run %d ended with %d\n", i, static_cast<int>(result));
            std::exit(1);
        }
        cancel.push_back((returned - signalled) * 1e3);
    }
    server.ReleaseHanging();
    const Spread spread = SpreadOf(cancel);
    Line("cancel_event_to_send_return", spread, "ms", "limit", {50, 50, 50},
         {spread.median / 50, spread.min / 50, spread.max / 50}, "median under 50 ms");
}

// Memory after many exchanges answered 500 (with an error page), less the
// figure after a warm-up of the same kind; the peer makes the same exchanges
// in between, so growth both show is the platform's.
void MemoryRows(HINTERNET session, MinimalAsync& minimal, uint16_t port, const std::wstring& url) {
    const std::string body(1024, 'k');
    Nv::UniqueEvent stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto ours = [&] {
        NvHttpRequest request(session);
        request.SetUrl(url);
        request.SetMethod(HttpMethod::Post);
        request.SetBody(body);
        const HttpResult result = request.Send(stop.get());
        if (result != HttpResult::HttpError || request.GetStatusCode() != 500)
            std::fprintf(stderr, "failing exchange: %ls\n", request.GetErrorDetails().c_str());
        return result == HttpResult::HttpError && request.GetStatusCode() == 500;
    };
    auto peer = [&] {
        const DWORD status = minimal.Post(port, body, L"/failing");
        if (status != 500) std::fprintf(stderr, "failing exchange of the peer: status %lu\n", status);
        return status == 500;
    };
    constexpr int kWarmUp = 200, kExchanges = 2000;
    std::vector<double> enginePrivate, peerPrivate, engineBlocks, peerBlocks;
    Time(kWarmUp, ours), Time(kWarmUp, peer);
    for (int round = 0; round < 7; ++round) {
        const bool oursFirst = round % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool engine = (side == 0) == oursFirst;
            const MemoryUse before = MeasureMemory();
            if (engine)
                Time(kExchanges, ours);
            else
                Time(kExchanges, peer);
            const MemoryUse after = MeasureMemory();
            (engine ? enginePrivate : peerPrivate).push_back(after.privateKb - before.privateKb);
            (engine ? engineBlocks : peerBlocks).push_back(after.heapBlocks - before.heapBlocks);
            std::fprintf(stderr, "%s round %d: private %.0f -> %.0f KB, heap %.0f -> %.0f KB in %.0f -> %.0f blocks\n",
                         engine ? "engine" : "peer", round, before.privateKb, after.privateKb, before.heapKb,
                         after.heapKb, before.heapBlocks, after.heapBlocks);
        }
    }
    const Spread none{0, 0, 0};
    Line("memory_after_2000_failing_exchanges", SpreadOf(enginePrivate), "KB",
         "minimal async WinHTTP exchange, same 2000", SpreadOf(peerPrivate), none,
         "flat: growth within the peer's (ratio not meaningful at 0)");
    Line("heap_blocks_after_2000_failing_exchanges", SpreadOf(engineBlocks), "blocks",
         "minimal async WinHTTP exchange, same 2000", SpreadOf(peerBlocks), none,
         "flat: no busy block left per exchange");
}

}  // namespace

int main() {
    testsupport::HttpTestServer server("KIVO_TEST_TLS_PORT");
    server.Reset();
    server.Script("/bench", "body ok");
    server.Script("/failing", kFailingScript);

    const Nv::UniqueHttpSession sessionOwner(Nv::Http::OpenHttpSession(L"KivoBench/1.0"));
    const Nv::UniqueInternet bareOwner(
        WinHttpOpen(L"KivoBench/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    HINTERNET session = sessionOwner.get();
    HINTERNET bare = bareOwner.get();
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(bare, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    MinimalAsync minimal;

    PostRows(server, session, bare, minimal, server.port(), server.Url("/bench", true));
    server.Reset();  // the recorded bodies would not fit into this process
    CancelRow(server, session);
    server.Reset();
    server.Script("/failing", kFailingScript);
    MemoryRows(session, minimal, server.port(), server.Url("/failing", true));

    return 0;
}
