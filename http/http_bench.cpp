// Figures of the HTTP client under Wine against the local test server, run by
// http/run_bench.sh:
//   - a 1 KB POST through NvHttpRequest::Send beside the same request made
//     with a bare synchronous WinHTTP sequence (target: within 1.2 times);
//   - the time from signalling the cancel event to Send returning while the
//     server hangs (target: median under 50 ms).
// One line per figure:
//   BENCH|<figure>|<value>|<unit>|<peer or limit name>|<peer value>|<ratio>|<target text>

#include "http/http_request.h"

#include "common/unique_handle.h"
#include "testsupport/http_test_server.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

const std::string kBody(1024, 'k');

bool PostWithRequest(HINTERNET session, const std::wstring& url) {
    NvHttpRequest request(session);
    request.SetUrl(url);
    request.SetMethod(HttpMethod::Post);
    request.AddHeader(L"Content-Type", L"application/json");
    request.SetBody(kBody);
    return request.Send(static_cast<HANDLE>(nullptr)) == HttpResult::Success && request.GetResponseBody().size() == 2;
}

// The same exchange with no engine at all: one synchronous WinHTTP sequence.
bool PostBare(HINTERNET session, uint16_t port) {
    Nv::UniqueInternet connection(WinHttpConnect(session, L"127.0.0.1", port, 0));
    Nv::UniqueInternet request(WinHttpOpenRequest(connection.get(), L"POST", L"/bench", nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH));
    const wchar_t headers[] = L"Content-Type: application/json\r\n";
    if (!request ||
        !WinHttpSendRequest(request.get(), headers, static_cast<DWORD>(wcslen(headers)),
                            const_cast<char*>(kBody.data()), static_cast<DWORD>(kBody.size()),
                            static_cast<DWORD>(kBody.size()), 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return false;
    DWORD status = 0, size = sizeof(status);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::vector<BYTE> buffer(131072);
    std::string body;
    DWORD read = 0;
    while (WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read > 0)
        body.append(reinterpret_cast<char*>(buffer.data()), read);
    return status == 200 && body.size() == 2;
}

void Line(const char* figure, double value, const char* unit, const char* peer, double peerValue,
          const char* target) {
    std::printf("BENCH|%s|%.1f|%s|%s|%.1f|%.2f|%s\n", figure, value, unit, peer, peerValue, value / peerValue, target);
}

}  // namespace

int main() {
    testsupport::HttpTestServer server;
    server.Reset();
    server.Script("/bench", "body ok");
    server.Script("/hang", "hang");

    HINTERNET session = OpenHttpSession(L"KivoBench/1.0");
    HINTERNET bare = WinHttpOpen(L"KivoBench/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    const std::wstring url = server.Url("/bench");

    // Warm both paths (connection pool, TLS-free but lazy WinHTTP set-up).
    for (int i = 0; i < 20; ++i) {
        if (!PostWithRequest(session, url) || !PostBare(bare, server.port())) {
            std::fprintf(stderr, "warm-up exchange failed\n");
            return 1;
        }
    }
    std::vector<double> engine, plain;
    for (int i = 0; i < 300; ++i) {  // interleaved, so drift hits both alike
        double start = Now();
        PostWithRequest(session, url);
        engine.push_back((Now() - start) * 1e6);
        start = Now();
        PostBare(bare, server.port());
        plain.push_back((Now() - start) * 1e6);
    }
    Line("post_1k_send_median", Median(engine), "us", "bare_sync_winhttp", Median(plain), "within 1.2 times");

    std::vector<double> cancel;
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/hang" + std::to_string(i);
        server.Script(path, "hang");
        NvHttpRequest request(session);
        request.SetUrl(server.Url(path));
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
            return 1;
        }
        cancel.push_back((returned - signalled) * 1e3);
    }
    server.ReleaseHanging();
    Line("cancel_event_to_send_return_median", Median(cancel), "ms", "limit", 50.0, "under 50 ms median");

    WinHttpCloseHandle(bare);
    CloseHttpSession(session);
    return 0;
}
