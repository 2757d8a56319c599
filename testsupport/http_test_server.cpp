#include "testsupport/http_test_server.h"

#include "http/winhttp_handles.h"
#include "testsupport/wait_until.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

uint16_t PortFrom(const char* variable) {
    // An unset variable reads as "" and atoi turns that or non-numeric text into 0, so the range
    // check below rejects both along with a literal 0.
    const std::string text = EnvironmentValue(variable);
    const int port = std::atoi(text.c_str());
    if (port <= 0 || port > 65535)
        throw std::runtime_error(std::string("no test server port in ") + variable +
                                 " (run the test under http_test_server.py)");
    return static_cast<uint16_t>(port);
}

// Copies byte by byte without decoding, so the text must be ASCII.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative char values other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "4869" gives "Hi". An odd last digit is ignored, and stoi
    // throws if a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins. An absent header and an empty one both give ""; HeaderCount tells
        // them apart.
        if (EqualIgnoringCase(key, name)) return value;
    }
    return {};
}

size_t RecordedRequest::HeaderCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& entry : headers) count += EqualIgnoringCase(entry.first, name) ? 1 : 0;
    return count;
}

// Url() points at port_, while control requests go to controlPort_ whichever listener is under
// test. Either port being unusable makes construction throw.
HttpTestServer::HttpTestServer(const char* portVariable)
    : port_(PortFrom(portVariable)), controlPort_(PortFrom("KIVO_TEST_HTTP_PORT")) {}

std::wstring HttpTestServer::Url(const std::string& path, bool secure) const {
    return (secure ? L"https://127.0.0.1:" : L"http://127.0.0.1:") + std::to_wstring(port_) + Widen(path);
}

std::string HttpTestServer::Control(const wchar_t* verb, const std::string& target, const std::string& body) {
    // The handles are declared parent first, so they are released in the order request,
    // connection, session.
    Nv::UniqueInternet session(WinHttpOpen(L"KivoTestControl", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) throw std::runtime_error("WinHttpOpen failed");
    Nv::UniqueInternet connection(WinHttpConnect(session.get(), L"127.0.0.1", controlPort_, 0));
    if (!connection) throw std::runtime_error("WinHttpConnect failed");
    Nv::UniqueInternet request(WinHttpOpenRequest(connection.get(), verb, Widen(target).c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request) throw std::runtime_error("WinHttpOpenRequest failed");
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    const DWORD length = static_cast<DWORD>(body.size());
    // Passing length twice, as the supplied and the total size, sends the whole body in this call.
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        throw std::runtime_error("control request to the test server failed: " + std::to_string(GetLastError()));
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::string answer;
    char buffer[8192];
    DWORD read = 0;
    while (WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) && read > 0) answer.append(buffer, read);
    // Checked only after the body is read, so that the exception can carry the server's own
    // explanation.
    if (status != 200) throw std::runtime_error("test server refused " + target + ": " + answer);
    return answer;
}

void HttpTestServer::Script(const std::string& path, const std::string& script) {
    // The path enters the query string unescaped, so it must not contain characters such as & or
    // #.
    Control(L"POST", "/_control/script?path=" + path, script);
}

void HttpTestServer::Reset() { Control(L"POST", "/_control/reset", "x"); }
void HttpTestServer::ReleaseHanging() { Control(L"POST", "/_control/release", "x"); }
size_t HttpTestServer::RequestCount() { return std::stoul(Control(L"GET", "/_control/count", "")); }

size_t HttpTestServer::ConnectionCount(uint16_t port) {
    std::istringstream lines(Control(L"GET", "/_control/connections", ""));
    unsigned listener = 0;
    size_t count = 0;
    // The answer is read as pairs of port and count: with "8080 2 8081 1", asking for 8081 gives
    // 1. A port not listed gives 0.
    while (lines >> listener >> count) {
        if (listener == port) return count;
    }
    return 0;
}

void HttpTestServer::WaitForRequests(size_t count, const std::string& path) {
    // Each check queries the server again, and more requests than count also satisfy it. A
    // time-out records a test failure but does not stop the caller.
    EXPECT_TRUE(WaitUntil([&] { return (path.empty() ? RequestCount() : Requests(path).size()) >= count; }, kHangBound,
                          std::to_string(count) + " requests" + (path.empty() ? "" : " to " + path)));
}

std::vector<RecordedRequest> HttpTestServer::Requests(const std::string& path) {
    std::vector<RecordedRequest> requests;
    std::istringstream lines(Control(L"GET", "/_control/requests", ""));
    std::string line;
    while (std::getline(lines, line)) {
        // A "request" line opens a new entry and the lines after it fill the latest one; the
        // empty() checks skip any that come before the first entry.
        if (line == "request") {
            requests.emplace_back();
        } else if (line.rfind("port ", 0) == 0 && !requests.empty()) {
            requests.back().port = static_cast<uint16_t>(std::stoul(line.substr(5)));
        } else if (line.rfind("line ", 0) == 0 && !requests.empty()) {
            std::istringstream parts(line.substr(5));
            parts >> requests.back().method >> requests.back().target >> requests.back().version;
        } else if (line.rfind("header ", 0) == 0 && !requests.empty()) {
            const std::string entry = line.substr(7);
            // Splits at the first ": ", so the value may contain further ones. Without a separator
            // the whole text becomes the name and the value stays empty.
            const size_t colon = entry.find(": ");
            requests.back().headers.emplace_back(entry.substr(0, colon),
                                                 colon == std::string::npos ? "" : entry.substr(colon + 2));
        } else if (line.rfind("body ", 0) == 0 && !requests.empty()) {
            // Hex keeps line breaks and binary bytes in a body from upsetting the line-based
            // format.
            requests.back().body = FromHex(line.substr(5));
        }
    }
    if (!path.empty()) {
        // The query is cut off before comparing, so "/a?x=1" matches the path "/a"; a target
        // without "?" is compared whole.
        std::erase_if(requests,
                      [&](const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')) != path; });
    }
    return requests;
}

}  // namespace testsupport
