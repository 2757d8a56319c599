#pragma once
// Client side of testsupport/http_test_server.py, the scriptable local HTTP(S)
// server that a test's WRAPPER starts. Talks to its control endpoints with
// synchronous WinHTTP; failures throw std::runtime_error.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    uint16_t port = 0;  // the listener that received it
    std::string method;
    std::string target;                                        // path and query as sent
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;

    // First value of the header named name (ignoring case); empty if none.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

class HttpTestServer {
public:
    // portVariable names the environment variable with the port of the
    // listener to address ("KIVO_TEST_HTTP_PORT", or KIVO_TEST_<NAME>_PORT
    // for a --tls listener). Control calls always go to the plain listener.
    explicit HttpTestServer(const char* portVariable = "KIVO_TEST_HTTP_PORT");

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https when secure).
    std::wstring Url(const std::string& path, bool secure = false) const;

    // Sets the script of path (see the server's documentation).
    void Script(const std::string& path, const std::string& script);
    void Reset();
    void ReleaseHanging();
    size_t RequestCount();
    // TCP connections the listener on port has accepted since the last Reset
    // (control calls go to the plain listener and count there).
    size_t ConnectionCount(uint16_t port);
    // Polls until at least count requests are recorded (to path, when given).
    void WaitForRequests(size_t count, const std::string& path = "");
    // All recorded requests, or those whose target's path (without query) is path.
    // A WinHTTP may still send a request a test cancelled earlier, so tests
    // that count should count by path.
    std::vector<RecordedRequest> Requests(const std::string& path = "");

private:
    std::string Control(const wchar_t* verb, const std::string& target, const std::string& body);

    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
};

// The environment variable's value, or an empty string.
std::string EnvironmentValue(const char* name);

}  // namespace testsupport
