#pragma once
// Fixtures of the HTTP tests: a request whose inner state a test can set up
// and inspect, and one asynchronous WinHTTP session per test suite, opened
// and closed as the agent opens and closes its own, with the User-Agent
// prefix "KivoTest/1.0".

#include "http/http_request.h"

#include <gtest/gtest.h>

// Reaches the state a test has to set up or inspect; without a session it
// never sends.
class InspectableRequest : public NvHttpRequest {
public:
    explicit InspectableRequest(HINTERNET session = nullptr) : NvHttpRequest(session) {}
    using NvHttpRequest::RecordError;
    using NvHttpRequest::State;
};

class HttpSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_.reset(Nv::Http::OpenHttpSession(L"KivoTest/1.0")); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override { ASSERT_NE(session_.get(), nullptr); }

    static inline Nv::UniqueHttpSession session_;
};
