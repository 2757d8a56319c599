// The agent against the real stand-in companion DLLs, the real logger, the
// real collector and a real local HTTPS server, on a virtual-time scheduler.

#include "registration/kivo.h"

#include "common/product.h"
#include "devicedata/device_data.h"
#include "http/winhttp_handles.h"
#include "registration/kivo_test_fixtures.h"
#include "registration/response_excerpt.h"
#include "registry/text_conversion.h"
#include "testsupport/http_test_server.h"
#include "testsupport/virtual_time_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using kivo_test::g_env;
using kivo_test::LogRecord;
using kivo_test::ProductKey;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

using Nv::Registration::kExcerptLimit;
using Nv::Devices::SerializeDocument;

constexpr wchar_t kHeaderName[] = L"X-Kivo-Auth";
constexpr wchar_t kHeaderValue[] = L"hdr-secret-5150";
constexpr wchar_t kQueryValue[] = L"qry-secret-2112";
constexpr char kHeaderValueNarrow[] = "hdr-secret-5150";
constexpr char kQueryValueNarrow[] = "qry-secret-2112";

// Records every delay the agent asks for, with the failure count it had.
class TestKivo : public Kivo {
public:
    using Kivo::Kivo;
    // The base class computes the delay and it is returned unchanged, so the schedule under test
    // stays the agent's own. The count is read after that call and before the retry runs.
    int64_t GetSendRetryDelay() override {
        const int64_t delay = Kivo::GetSendRetryDelay();
        retryDelays.push_back({failureCount(), delay});
        return delay;
    }
    using Kivo::failureCount;
    using Kivo::lastSentData;
    // One entry per call in call order: the failure count first, then the delay in milliseconds.
    std::vector<std::pair<int32_t, int64_t>> retryDelays;
};

// Two lower-case digits per byte, for the server script's body-hex: "\r\n" becomes "0d0a", so line
// ends can be part of a body although the script itself is split at line feeds.
std::string Hex(const std::string& bytes) {
    std::string hex;
    // Two digits and the terminating NUL that snprintf writes.
    char digits[3];
    // Read as unsigned char: a negative char would be widened with its sign and print as ffffff..
    // instead of two digits.
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Without a tag this takes the records of all "Kivo::" tags, with one only exact matches. The tag
// is left out of the result, so a record reads " I|Sending device data": the letters, a bar, the
// message.
std::vector<std::string> Messages(const std::vector<LogRecord>& records, const std::string& tag = {}) {
    std::vector<std::string> messages;
    for (const LogRecord& record : records) {
        // rfind with position 0 can match at the start only, so this is a prefix test.
        if (tag.empty() ? record.tag.rfind("Kivo::", 0) == 0 : record.tag == tag)
            messages.push_back(record.letters + "|" + record.message);
    }
    return messages;
}

// Keeps the tag in each text, for tests that check which method wrote a record and in what order
// the methods ran.
std::vector<std::string> AllMessages(const std::vector<LogRecord>& records) {
    std::vector<std::string> messages;
    for (const LogRecord& record : records) {
        // The collector's own records are its business.
        if (record.tag.rfind("Kivo::", 0) == 0)
            messages.push_back(record.letters + "|" + record.tag + "|" + record.message);
    }
    return messages;
}

class KivoTest : public testing::Test {
protected:
    void SetUp() override {
        server.Reset();
        server.Script("/devices/", "status 201\nbody {\"id\":\"d1\"}");
        auto& standins = *g_env->standins;
        standins.SetClientAuthDword(L"Codes", 0);
        // The listener's port is known only at run time, so the URL is taken from the server
        // object. It has no path or query of its own: the target starts with the "/devices/" the
        // agent appends.
        standins.SetClientAuthString(L"Url", server.Url("", true));
        standins.SetClientAuthMulti(L"Headers", {std::wstring(kHeaderName) + L"=" + kHeaderValue});
        standins.SetClientAuthMulti(L"QueryParameters", {L"token=" + std::wstring(kQueryValue), L"v=2"});
        standins.SetProxyResolverDword(L"ProxyFailed", 0);
        // Both values override the counts the record reports. Without them the counts follow the
        // lists above: one header and two query parameters.
        standins.DeleteClientAuthValue(L"HeaderCount");
        standins.DeleteClientAuthValue(L"QueryCount");
        standins.TakeJournal();
        g_env->log->Mark();
    }

    // The secrets and every form of them that a peer may echo: none may be
    // anywhere in the log.
    void TearDown() override {
        // The agent goes first, so that whatever its destruction logs is searched too.
        agent.reset();
        const std::string log = g_env->log->Everything();
        for (const std::string& secret : secrets) {
            // Searching for the plain secret alone would pass a log that holds it percent-encoded,
            // as a request line carries it.
            for (const std::string& form : kivo_test::EchoFormsOf(secret))
                EXPECT_EQ(log.find(form), std::string::npos) << "'" << form << "' of '" << secret << "' in the log";
        }
    }

    // A secret of one test's own, set as a query value.
    void UseToken(const std::wstring& token) {
        // Replaces the whole list, "v=2" included: the request target then ends after the token.
        g_env->standins->SetClientAuthMulti(L"QueryParameters", {L"token=" + token});
        // Registering the token here is what makes the tear-down search for it; the log is UTF-8,
        // so the wide text is converted first.
        secrets.push_back(WideToUtf8(token));
    }

    // The agent takes the scheduler held at this moment and queues its first attempt on it, so a
    // test that wants a fresh clock must replace the scheduler before the call. The service
    // information is asked for when an attempt runs, so the library's answers may still be changed
    // between this call and RunNext.
    TestKivo& MakeAgent() {
        agent = std::make_unique<TestKivo>(g_env->namespaceName, scheduler);
        // The constructor's User-Agent record and proxy-resolver session.
        g_env->log->Mark();
        g_env->standins->TakeJournal();
        return *agent;
    }

    // A fresh agent's first attempt against a service answering script: its
    // "Kivo::SendDeviceData" records.
    std::vector<std::string> FirstAttemptAgainst(const std::string& script) {
        server.Reset();
        server.Script("/devices/", script);
        // A new scheduler leaves behind the retry an earlier agent queued, so RunNext below can
        // only run the new agent's first attempt.
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns a vector.
        EXPECT_TRUE(scheduler->RunNext());
        return Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    }

    // Runs the first attempt against a 201 and forgets its traces.
    void SucceedOnce() {
        // A fatal assertion leaves this helper only, not the test that called it. The queue must
        // be empty afterwards, so that an attempt seen later comes from the test's own steps.
        ASSERT_TRUE(scheduler->RunNext());
        ASSERT_EQ(server.RequestCount(), 1u);
        ASSERT_EQ(scheduler->QueuedCount(), 0u);
        g_env->standins->TakeJournal();
        g_env->log->Mark();
    }

    // The TLS listener; requests to the plain one are recorded alike.
    testsupport::HttpTestServer server{"KIVO_TEST_TLS_PORT"};
    // Shared with the agent. A test that replaces it leaves the old one alive for as long as an
    // agent holds it.
    std::shared_ptr<testsupport::VirtualTimeScheduler> scheduler =
        std::make_shared<testsupport::VirtualTimeScheduler>();
    std::unique_ptr<TestKivo> agent;
    // What the tear-down looks for. A test with another secret must add it here, as UseToken does,
    // or search the log itself.
    std::vector<std::string> secrets = {kHeaderValueNarrow, kQueryValueNarrow};
};

// The whole path of one good upload: the library is asked, the document logged and posted, the
// proxy reported as working, and the sent document kept for later comparison. The exact list of
// records also fixes their order.
TEST_F(KivoTest, FirstAttemptRunsAtOnceAndUploadsTheCompactDocument) {
    MakeAgent();
    EXPECT_EQ(scheduler->NextDueMs(), scheduler->NowMs());  // queued at 0 ms, no network report needed
    ASSERT_TRUE(scheduler->RunNext());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const testsupport::RecordedRequest& request = requests[0];
    // Built by a second collector after the upload; the comparison holds because the machine's
    // facts stay the same between the two calls.
    const std::string body = SerializeDocument(DeviceData().BuildDocument());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/devices/?token=qry-secret-2112&v=2");
    EXPECT_EQ(request.Header("X-Kivo-Auth"), kHeaderValueNarrow);
    // Its value differs per request, so only its presence, exactly once, is checked here.
    EXPECT_EQ(request.HeaderCount("X-Transaction"), 1u);
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("User-Agent"),
              "Tessaline TESSALINE-KIVO/1.0.44 " + WideToUtf8(Nv::Http::UserAgentPlatform()));

    EXPECT_THAT(AllMessages(g_env->log->Since()),
                ElementsAre(" I|Kivo::GetKivoServiceInfo|Getting Kivo service information",
                            " I|Kivo::SendDeviceData|Json data:" + body, " I|Kivo::SendDeviceData|Sending device data",
                            " I|Kivo::SendDeviceData|Data succesfully sent",
                            " D|Kivo::SendDeviceData|Response data: {\"id\":\"d1\"}"));
    const auto journal = g_env->standins->TakeJournal();
    // Pins the account, SDK and service names the agent passes, and that one attempt asks the
    // library once.
    EXPECT_THAT(journal, Contains(HasSubstr("ZelClientAuth_GetApiServiceInfo namespace=" +
                                            std::string(g_env->namespaceName.begin(), g_env->namespaceName.end()) +
                                            " account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 0"))
                             .Times(1));
    EXPECT_THAT(journal, Contains(HasSubstr("ZelClientAuth_FreeServiceInfo")).Times(1));
    // A success is reported to the resolver as well as a failure, and exactly one of the two is
    // expected for this attempt.
    EXPECT_THAT(journal, Contains(HasSubstr("ZelProxyResolver_ProxySucceeded")).Times(1));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("ZelProxyResolver_ProxyFailed"))));
    EXPECT_EQ(agent->failureCount(), 0);
    // This copy is what the next attempt is compared with; were it not stored, unchanged data
    // would be uploaded again.
    EXPECT_EQ(agent->lastSentData(), DeviceData().BuildDocument());
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
}

// The network report does not remove the queued attempt: it still runs, logs that it skips, and
// queues nothing. The next attempt comes from the change to connected.
TEST_F(KivoTest, DisconnectedBeforeTheFirstRunSkipsUntilConnected) {
    MakeAgent();
    agent->SetNetworkConnected(false);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_THAT(Messages(g_env->log->Since()),
                ElementsAre(" I|Network connected : 0", " I|Network is not available. Skipping send."));
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    EXPECT_EQ(server.RequestCount(), 0u);
    // The network check comes before the library and the proxy resolver are asked, so a skipped
    // attempt leaves no call in the journal.
    EXPECT_TRUE(g_env->standins->TakeJournal().empty());

    g_env->log->Mark();
    agent->SetNetworkConnected(false);  // unchanged state: log only
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    const int64_t connectedAt = scheduler->NowMs();
    agent->SetNetworkConnected(true);
    EXPECT_THAT(Messages(g_env->log->Since(), "Kivo::SetNetworkConnected"),
                ElementsAre(" I|Network connected : 0", " I|Network connected : 1",
                            " I|Network is available. Schedule send."));
    // A reconnection waits ten seconds, unlike the first attempt, which is due at once.
    EXPECT_EQ(scheduler->NextDueMs(), connectedAt + 10'000);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(server.RequestCount(), 1u);
}

// An attempt already queued is kept and not moved. The second reconnection comes at 4,000 ms, yet
// the attempt stays due at 10,000 ms and not at 14,000, so a flapping network cannot put it off
// again and again.
TEST_F(KivoTest, TwoReconnectionsWithinTheDelayLeaveOneAttempt) {
    MakeAgent();
    SucceedOnce();
    const int64_t firstReconnection = scheduler->NowMs();
    agent->SetNetworkConnected(false);
    agent->SetNetworkConnected(true);
    scheduler->Advance(4'000);
    agent->SetNetworkConnected(false);
    agent->SetNetworkConnected(true);
    agent->SetNetworkConnected(true);  // connected again while connected: log only
    EXPECT_EQ(scheduler->QueuedCount(), 1u);
    EXPECT_EQ(scheduler->NextDueMs(), firstReconnection + 10'000);
    // Both changes to connected write the record, although the second adds no attempt; the record
    // is no proof of a new one.
    EXPECT_THAT(Messages(g_env->log->Since()), Contains(HasSubstr("Network is available. Schedule send.")).Times(2));
}

TEST_F(KivoTest, TokenPendingRetriesEveryTenSecondsWithoutWarning) {
    MakeAgent();
    // Code 5 means the token is not there yet. It is set after the agent was made, which works
    // because the library is asked only when the attempt runs.
    g_env->standins->SetClientAuthDword(L"Codes", 5);
    const int64_t start = scheduler->NowMs();
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->NextDueMs(), start + 10'000);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->NextDueMs(), start + 20'000);
    g_env->standins->SetClientAuthDword(L"Codes", 0);
    // The third query succeeds and the same attempt goes on to upload, hence one request and no
    // further attempt.
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    EXPECT_EQ(server.RequestCount(), 1u);

    const auto messages = Messages(g_env->log->Since(), "Kivo::GetKivoServiceInfo");
    EXPECT_THAT(messages, Contains(HasSubstr(" I|Token pending. Retry.")).Times(2));
    // The ".W" letters mark a warning; waiting for a token is a normal state and must not look
    // like trouble in the log.
    EXPECT_THAT(messages, Not(Contains(HasSubstr(".W|"))));
    // The library frees only what a successful call filled in.
    EXPECT_THAT(g_env->standins->TakeJournal(), Contains(HasSubstr("ZelClientAuth_FreeServiceInfo")).Times(1));
}

// Codes 3 and 4 are taken as passing troubles and tried again after an hour. Code 1 ends the
// attempts until something else schedules one, such as a reconnection.
TEST_F(KivoTest, ServiceErrorsWarnAndRetryOnlyForThreeAndFour) {
    struct Case {
        DWORD code;
        std::string text;
        bool retried;
    } cases[] = {
        {3, "Service information unavailable", true},
        {4, "Service temporarily unavailable", true},
        {1, "Client-authentication error 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A scheduler per case, so that a retry left from the case before is not taken for this
        // one's.
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        g_env->standins->SetClientAuthDword(L"Codes", c.code);
        const int64_t start = scheduler->NowMs();
        ASSERT_TRUE(scheduler->RunNext());
        std::vector<std::string> expected = {" I|Getting Kivo service information",
                                             ".W|Failed to get service information for 'kivo_epp', error '" + c.text +
                                                 "'"};
        if (c.retried) expected.push_back(" I|Retrying.");
        EXPECT_EQ(Messages(g_env->log->Since(), "Kivo::GetKivoServiceInfo"), expected);
        // 3,600,000 ms is one hour; -1 is what NextDueMs gives for an empty queue.
        EXPECT_EQ(scheduler->NextDueMs(), c.retried ? start + 3'600'000 : -1);
        EXPECT_THAT(g_env->standins->TakeJournal(), Not(Contains(HasSubstr("ZelClientAuth_FreeServiceInfo"))));
        EXPECT_EQ(server.RequestCount(), 0u);
        agent.reset();
    }
}

// A reconnection after a success queues an attempt, but that attempt compares the document with
// the last one sent and stops before the library is asked.
TEST_F(KivoTest, UnchangedDocumentEndsAfterTwoRecords) {
    MakeAgent();
    SucceedOnce();
    agent->SetNetworkConnected(false);
    agent->SetNetworkConnected(true);
    // Set after the two network reports, so that their records do not count among the two expected
    // ones.
    g_env->log->Mark();
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_THAT(AllMessages(g_env->log->Since()),
                ElementsAre(" I|Kivo::HasDataChanged|Data has not changed, no need to send data.",
                            " I|Kivo::GetKivoServiceInfo|Data has not changed. No need to send."));
    EXPECT_TRUE(g_env->standins->TakeJournal().empty());  // no service query
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
}

TEST_F(KivoTest, FailuresRetrySameDataWithGrowingBackoffThenSuccessResets) {
    // "next" separates the answers to successive requests: 500, 500, 503 without a body, then 201.
    // This takes the place of the script from SetUp.
    server.Script("/devices/",
                  "status 500\nbody busy\nnext\nstatus 500\nbody busy\nnext\nstatus 503\nnext\n"
                  "status 201");
    MakeAgent();
    for (int failure = 1; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        // Each round reads only its own attempt's records; without the mark the count of five
        // below would grow with every failure.
        g_env->log->Mark();
        ASSERT_TRUE(scheduler->RunNext());
        const int64_t at = scheduler->NowMs();  // the attempt ran at its due time
        const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
        // In order: the document, the start of sending, the error number, its details and the
        // response body.
        ASSERT_EQ(messages.size(), 5u);
        EXPECT_EQ(messages[2], "*E|Send failed. Error 2");
        EXPECT_THAT(messages[3], testing::StartsWith("*E|Error details: HTTP 50"));
        EXPECT_THAT(messages[3], HasSubstr(" - txid: "));
        // An empty body is text too: the record comes with empty text.
        EXPECT_EQ(messages[4], failure < 3 ? "*E|Error data: busy" : "*E|Error data: ");
        EXPECT_EQ(agent->failureCount(), failure);
        ASSERT_EQ(agent->retryDelays.size(), static_cast<size_t>(failure));
        const int64_t delay = agent->retryDelays.back().second;
        EXPECT_GE(delay, 1'000);
        // The upper bound doubles with each failure: 1,000 ms, 2,000 ms, 4,000 ms. Within it the
        // delay may vary in whole seconds, so the third failure may wait 1, 2, 3 or 4 s and the
        // test checks a range.
        EXPECT_LE(delay, int64_t{1'000} << (failure - 1));
        EXPECT_EQ(delay % 1'000, 0);
        EXPECT_EQ(scheduler->NextDueMs(), at + delay);
        // HttpError tells the proxy resolver that its proxy failed.
        EXPECT_THAT(g_env->standins->TakeJournal(), Contains(HasSubstr("ZelProxyResolver_ProxyFailed")).Times(1));
    }
    EXPECT_EQ(agent->retryDelays[0].second, 1'000);  // the first failure waits exactly 1 s
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(agent->failureCount(), 0);
    EXPECT_EQ(scheduler->QueuedCount(), 0u);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // A retry sends the same document under a new transaction value, so the attempts can be told
    // apart at the service.
    for (const auto& request : requests) EXPECT_EQ(request.body, requests[0].body);
    EXPECT_NE(requests[0].Header("X-Transaction"), requests[1].Header("X-Transaction"));
}

// Which outcomes tell the resolver that its proxy failed: an error status
// always, a transport failure before any answer only through a named proxy.
// The named rows depend on Wine ignoring request proxies (the exchange goes
// to the service directly, so each row's outcome is the service's); on
// Windows the proxy named here (nothing listens on port 9) fails every named
// row at the connect (12029), which is then reported once per attempt.
TEST_F(KivoTest, ProxyFailuresAreErrorStatusesAndTransportFailuresThroughAProxy) {
    struct Case {
        const char* what;
        std::string script;  // of the service
        std::wstring url;    // of the service; empty: the test's server
        // The number in the "Send failed. Error" record; 0 stands for a success, which has no such
        // record.
        int result;
        // How many reports of a failed proxy one attempt makes without and with a named proxy. A
        // connection closed early gives 0 and 1: with no proxy in between there is none to blame.
        // A 404 gives 1 in both.
        size_t proxyFailedDirect, proxyFailedNamed;
    };
    const Case cases[] = {
        {"error status", "status 404", L"", 2, 1, 1},
        {"closed before any answer", "close", L"", 3, 0, 1},  // 12152 on Wine
        {"cannot connect", "", L"https://127.0.0.1:1", 3, 0, 1},
        {"name not resolved", "", L"https://nonexistent.invalid", 3, 0, 1},
        {"success with a binary body", "status 201\nbody-hex 00010203", L"", 0, 0, 0},
    };
    for (const bool named : {false, true}) {
        if (named)
            g_env->standins->SetProxyResolverString(L"Proxy", L"http://127.0.0.1:9");
        else
            g_env->standins->DeleteProxyResolverValue(L"Proxy");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (named ? ", named proxy" : ", direct"));
            g_env->standins->SetClientAuthString(L"Url", c.url.empty() ? server.Url("", true) : c.url);
            const auto messages = FirstAttemptAgainst(c.script);
            const auto journal = g_env->standins->TakeJournal();
            // Proves that the attempt really ran in the mode of this round, without which the
            // counts below would say nothing.
            EXPECT_THAT(journal, Contains(HasSubstr(named ? " proxy=named" : " proxy=(null)")).Times(1));
            EXPECT_THAT(journal, Contains(HasSubstr("ZelProxyResolver_ProxyFailed"))
                                     .Times(static_cast<int>(named ? c.proxyFailedNamed : c.proxyFailedDirect)));
            if (c.result == 0) {
                // A binary body is neither "Response data" nor "Error data".
                EXPECT_THAT(messages, ElementsAre(HasSubstr(" I|Json data:"), " I|Sending device data",
                                                  " I|Data succesfully sent"));
                EXPECT_THAT(journal, Contains(HasSubstr("ZelProxyResolver_ProxySucceeded")).Times(1));
            } else {
                // Guards the index below. Only the third record is compared, as what follows it
                // depends on the kind of failure.
                ASSERT_GE(messages.size(), 3u);
                EXPECT_EQ(messages[2], "*E|Send failed. Error " + std::to_string(c.result));
                EXPECT_EQ(scheduler->QueuedCount(), 1u);
                EXPECT_THAT(journal, Not(Contains(HasSubstr("ZelProxyResolver_ProxySucceeded"))));
            }
            agent.reset();
        }
    }
    // SetUp does not touch this value, so left in place it would give the tests that follow a
    // named proxy.
    g_env->standins->DeleteProxyResolverValue(L"Proxy");
}

// RunNext blocks this thread in the upload, so the stop has to come from a second one; Stop must
// therefore work while another thread is sending.
TEST_F(KivoTest, StopEventCancelsAHangingUpload) {
    server.Script("/devices/", "hang");
    MakeAgent();
    std::thread stopper([this] {
        // Waiting until the request has arrived makes this a cancellation in mid-flight. An
        // earlier stop would test the refusal of a new upload instead.
        server.WaitForRequests(1);
        agent->Stop();
    });
    ASSERT_TRUE(scheduler->RunNext());
    // Joined before the results are read, so that no call on the agent is still running when the
    // test looks at it or the tear-down destroys it.
    stopper.join();
    server.ReleaseHanging();
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[2], "*E|Send failed. Error 1");  // Cancelled
    // A cancelled upload says nothing about the proxy, so it must not count against it.
    EXPECT_THAT(g_env->standins->TakeJournal(), Not(Contains(HasSubstr("ZelProxyResolver_ProxyFailed"))));
    EXPECT_EQ(scheduler->QueuedCount(), 1u);  // the retry a stopping scheduler discards
}

// What the plugin relies on to stop and to destroy an agent: its queued
// attempt can be removed, and a stop holds for every upload after it.
TEST_F(KivoTest, CancelAttemptsEmptiesTheQueueAndStopHoldsForLaterUploads) {
    MakeAgent();
    EXPECT_EQ(scheduler->QueuedCount(), 1u);  // the first attempt
    agent->CancelAttempts();
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    agent->CancelAttempts();  // nothing queued: nothing to do
    EXPECT_EQ(scheduler->QueuedCount(), 0u);

    agent->Stop();
    agent->Stop();  // a second stop changes nothing
    // Two rounds show that the stop is not used up by the first upload it cancels. Scheduling
    // still works after a stop; it is the upload that ends at once, before a request reaches the
    // server.
    for (int attempt = 0; attempt < 2; ++attempt) {
        agent->ScheduleSendData(0);
        ASSERT_TRUE(scheduler->RunNext());
    }
    EXPECT_EQ(server.RequestCount(), 0u);
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "*E|Send failed. Error 1"), 2);  // Cancelled
    agent->CancelAttempts();                                                                // the retry
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
}

// A missing URL takes the ordinary failure path, with the document logged first, and not the
// refusal of a URL that is not https, which writes a single record. It counts as a failure and is
// retried.
TEST_F(KivoTest, EmptyServiceUrlStillLogsTheDocumentThenFails) {
    g_env->standins->DeleteClientAuthValue(L"Url");
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    ASSERT_GE(messages.size(), 4u);
    EXPECT_THAT(messages[0], HasSubstr(" I|Json data:{"));
    EXPECT_EQ(messages[1], " I|Sending device data");
    EXPECT_THAT(messages[2], HasSubstr("*E|Send failed. Error "));
    EXPECT_THAT(messages[3], HasSubstr("*E|Error details: "));
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(agent->failureCount(), 1);
    EXPECT_EQ(scheduler->QueuedCount(), 1u);
}

TEST_F(KivoTest, ControlCharactersInTheProductValuesNeverReachTheRequest) {
    ProductKey key(g_env->namespaceName);
    // The line break would end the User-Agent header and start one of the value's choosing.
    key.Set(L"Config", L"home\r\nX-Injected: 1");
    key.Set(L"Version", L"19.4");
    // The product values must be in place before this, since the agent composes its User-Agent
    // when it is constructed.
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto requests = server.Requests("/devices/");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].HeaderCount("X-Injected"), 0u);
    // Version still appears, while nothing of Config does, not even the "home" before the line
    // break: the value is left out whole and not cut short.
    EXPECT_EQ(requests[0].Header("User-Agent"),
              "Tessaline/19.4 TESSALINE-KIVO/1.0.44 " + WideToUtf8(Nv::Http::UserAgentPlatform()));
}

// The URL is checked before the document is logged and before a proxy is looked up, so a refused
// URL leaves one record and no call to the resolver. The refusal still counts as a failure with
// the usual backoff. The upper-case HTTPS row shows that the scheme is compared without regard to
// case.
TEST_F(KivoTest, ServiceUrlThatIsNotHttpsIsRefusedAndNothingIsSent) {
    // A real plain listener, so that an upload sent by mistake would arrive and be counted instead
    // of failing to connect.
    const testsupport::HttpTestServer plain("KIVO_TEST_HTTP_PORT");
    const std::wstring plainHostPort = L"127.0.0.1:" + std::to_wstring(plain.port());
    struct Case {
        std::wstring url;
        bool sent;
    } cases[] = {
        {plain.Url(""), false},
        {plainHostPort, false},  // no scheme: would be read as http
        {L"HTTP://" + plainHostPort, false},
        {L"ftp://" + plainHostPort, false},
        {L"HTTPS://127.0.0.1:" + std::to_wstring(server.port()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
        server.Reset();
        server.Script("/devices/", "status 201");
        g_env->standins->SetClientAuthString(L"Url", c.url);
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        const int64_t start = scheduler->NowMs();
        ASSERT_TRUE(scheduler->RunNext());
        const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
        if (c.sent) {
            EXPECT_EQ(server.RequestCount(), 1u);
            EXPECT_EQ(agent->failureCount(), 0);
        } else {
            EXPECT_EQ(server.RequestCount(), 0u);  // neither listener saw a request
            EXPECT_THAT(messages, ElementsAre("*E|The service URL is not an https URL; nothing is sent, the upload "
                                              "carries secrets"));
            EXPECT_EQ(agent->failureCount(), 1);
            EXPECT_EQ(scheduler->NextDueMs(), start + 1'000);  // a failed upload: retried after the backoff
            const auto journal = g_env->standins->TakeJournal();
            EXPECT_THAT(journal, Not(Contains(HasSubstr("ZelProxyResolver_ProxyFailed"))));
            EXPECT_THAT(journal, Not(Contains(HasSubstr("ZelProxyResolver_GetProxy"))));
        }
        agent.reset();
    }
}

TEST_F(KivoTest, ServiceUrlWithAQueryReachesTheDevicesPath) {
    // Scripted by path alone; the query is not part of what the script is matched on.
    server.Script("/base/devices/", "status 201");
    g_env->standins->SetClientAuthString(L"Url", server.Url("/base?x=1", true));
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The path goes in before the URL's own query, and the library's parameters follow it:
    // "/base?x=1" becomes "/base/devices/?x=1&token=...". Appending to the end of the URL would
    // have put "/devices/" into the value of x.
    EXPECT_EQ(requests[0].target, "/base/devices/?x=1&token=qry-secret-2112&v=2");
    EXPECT_EQ(agent->failureCount(), 0);
}

// A hostile service echoes what it got, forges records with CR LF and sends
// bodies big enough to flush the log history. The tear-down checks that no
// secret is anywhere in the log.
TEST_F(KivoTest, LoggedResponseBodiesAreMaskedEscapedAndCapped) {
    // Looks like a line of the log itself. It must stay inside the record of the body, with the
    // line break before it turned into the visible characters \r\n.
    const std::string forged = "2026-12-23 10:00:00.000 [1.2]  I: Kivo::SendDeviceData: Data succesfully sent";
    struct Case {
        const char* name;
        std::string script;
        std::string record;  // letters and start of the body's record
        std::vector<std::string> contains;
    } cases[] = {
        {"error page echoing the request",
         "status 500\necho",
         "*E|Error data: ",
         {"POST /devices/?token=[redacted]&v=[redacted] HTTP/1.1\\r\\n", "X-Kivo-Auth: [redacted]\\r\\n"}},
        {"success echoing the request",
         "status 201\necho",
         " D|Response data: ",
         {"?token=[redacted]&", "X-Kivo-Auth: [redacted]\\r\\n"}},
        {"forged record after a real 500",
         "status 500\nbody-hex " + Hex("busy\r\n" + forged),
         "*E|Error data: ",
         {"busy\\r\\n", "  I: Kivo::SendDeviceData: Data succesfully sent"}},
        {"60 KB error page",
         "status 500\nbody-repeat 61440 41",
         "*E|Error data: ",
         {std::string(kExcerptLimit, 'A') + " [... 61440 bytes in all]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = FirstAttemptAgainst(c.script);
        // Each record is one line: nothing more than the agent wrote.
        ASSERT_EQ(messages.size(), c.record[0] == '*' ? 5u : 4u);
        const std::string& body = messages.back();
        EXPECT_THAT(body, testing::StartsWith(c.record));
        for (const std::string& part : c.contains) EXPECT_THAT(body, HasSubstr(part));
        // The 40 leaves room for the note on the full length: " [... 61440 bytes in all]" is 25
        // characters.
        EXPECT_LE(body.size(), c.record.size() + kExcerptLimit + 40);
        EXPECT_EQ(body.find('\r'), std::string::npos);
        // The bar is what tells the two apart: a true record has it directly before the text, the
        // forged one has ": " there. Only the success row, whose letters do not begin with '*',
        // may have one.
        EXPECT_THAT(messages, Contains(HasSubstr("|Data succesfully sent")).Times(c.record[0] == '*' ? 0 : 1));
        agent.reset();
    }
}

TEST_F(KivoTest, EchoedQueryValueIsMaskedInTheFormTheRequestLineCarries) {
    // WinHTTP escapes a blank and non-ASCII in the request line, so the echo
    // holds "qry%20secret-%C3%A9-77", not the value itself.
    UseToken(L"qry secret-\u00e9-77");
    const auto messages = FirstAttemptAgainst("status 500\necho");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages.back(), HasSubstr("POST /devices/?token=[redacted] HTTP/1.1\\r\\n"));
    const std::string log = g_env->log->Everything();
    // Pieces are searched for and not the whole value, so a mask that covers only a part of the
    // token is noticed too.
    for (const char* form : {"qry secret", "qry%20secret", "secret-%C3%A9-77", "secret-\xc3\xa9-77"}) {
        EXPECT_EQ(log.find(form), std::string::npos) << form;
    }
}

// The token goes into the request line as it stands, so WinHTTP escapes the
// blank and leaves the %41: the echo holds "a%20b%41", neither the token nor
// its decoding.
TEST_F(KivoTest, EchoOfATokenPartlyEscapedNextToALiteralEscapeIsMasked) {
    // A mask that knew only the token, its full escaping "a%20b%2541" and its decoding "a bA"
    // would miss the mixed form in the echo.
    UseToken(L"a b%41");
    const auto messages = FirstAttemptAgainst("status 500\necho");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages.back(), HasSubstr("POST /devices/?token=[redacted] HTTP/1.1\\r\\n"));
}

// A hostile service names a secret in the target of a redirect that the
// agent refuses; the error details name that target's origin.
TEST_F(KivoTest, RefusedRedirectTargetIsMaskedInTheErrorDetails) {
    // The secret stands in the host name, which the error details repeat. The target's path and
    // query are absent from the expected text: only scheme, host and port are named.
    const auto messages = FirstAttemptAgainst(
        "status 302\nheader Location: https://qry-secret-2112.example:8443/devices/?t=qry%2Dsecret");
    ASSERT_GE(messages.size(), 4u);
    EXPECT_THAT(messages[3],
                testing::StartsWith("*E|Error details: Redirect to https://[redacted].example:8443 refused: "));
    // The transaction number is appended after the details and must still be readable once they
    // have been masked.
    EXPECT_THAT(messages[3], HasSubstr(" - txid: 0000-"));
}

TEST_F(KivoTest, EchoedQueryOfTheServiceUrlItselfIsMasked) {
    server.Script("/base/devices/", "status 500\necho");
    // This secret belongs to the URL and not to the query parameters, so masking the library's
    // list alone would let it through.
    g_env->standins->SetClientAuthString(L"Url", server.Url("/base?own=url-secret-77", true));
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages.back(), HasSubstr("POST /base/devices/?own=[redacted]&token=[redacted]&v=[redacted] "));
    // Searched for here because the value is not in the fixture's list of secrets, which is all
    // the tear-down looks for.
    EXPECT_EQ(g_env->log->Everything().find("url-secret-77"), std::string::npos);
}

// The counts are claims of the record and its lists stay short, so copying by count would read far
// past their ends. The bounds are checked first and the attempt ends before any request.
TEST_F(KivoTest, RecordWithHugeCountsIsRefusedAsAFailedAttempt) {
    struct Case {
        const wchar_t* value;
        std::string message;
    } cases[] = {
        {L"HeaderCount",
         "Service information refused: 1073741824 headers and 2 query parameters, at most 4096 of each"},
        {L"QueryCount", "Service information refused: 1 headers and 4097 query parameters, at most 4096 of each"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both are cleared, so that the count set for the first case does not decide the second as
        // well.
        g_env->standins->DeleteClientAuthValue(L"HeaderCount");
        g_env->standins->DeleteClientAuthValue(L"QueryCount");
        // 0x40000000 is the 1073741824 of the message, and 4097 is one above the limit. Comparing
        // with a std::wstring compares the text; two plain pointers would compare addresses.
        g_env->standins->SetClientAuthDword(c.value, c.value == std::wstring(L"HeaderCount") ? 0x40000000 : 4097);
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        const int64_t start = scheduler->NowMs();
        ASSERT_TRUE(scheduler->RunNext());
        EXPECT_THAT(Messages(g_env->log->Since(), "Kivo::QueryServiceInfo"), ElementsAre("*E|" + c.message));
        EXPECT_EQ(server.RequestCount(), 0u);
        EXPECT_EQ(agent->failureCount(), 1);
        // Treated like a failed upload, with the backoff of a first failure, one second, and not
        // the hour that codes 3 and 4 get.
        EXPECT_EQ(scheduler->NextDueMs(), start + 1'000);
        // What the library filled in is still handed back.
        EXPECT_THAT(g_env->standins->TakeJournal(), Contains(HasSubstr("ZelClientAuth_FreeServiceInfo")).Times(1));
        agent.reset();
    }
}

}  // namespace
