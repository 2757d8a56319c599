// The agent against the real stand-in companion DLLs, the real logger, the
// real collector and a real local HTTPS server, on a virtual-time scheduler.

#include "registration/kivo.h"

#include "common/product.h"
#include "devicedata/device_data.h"
#include "registration/kivo_test_fixtures.h"
#include "registration/response_excerpt.h"
#include "registry/text_conversion.h"
#include "testsupport/http_test_server.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"
#include "testsupport/virtual_time_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using kivo_test::CountContaining;
using kivo_test::LogRecord;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Nv::Registration::GetProductVersionString;
using Nv::Registration::KivoServiceInfo;
using Nv::Registration::RandomBackoff;
using Nv::Registration::kExcerptLimit;
using Nv::Devices::SerializeDocument;

constexpr wchar_t kHeaderName[] = L"X-Kivo-Auth";
constexpr wchar_t kHeaderValue[] = L"hdr-secret-5150";
constexpr wchar_t kQueryValue[] = L"qry-secret-2112";
constexpr char kHeaderValueNarrow[] = "hdr-secret-5150";
constexpr char kQueryValueNarrow[] = "qry-secret-2112";

class ProgramEnvironment : public testing::Environment {
public:
    void SetUp() override {
        namespaceName = testsupport::UniqueName(L"kivotest");
        log = std::make_unique<kivo_test::LogCapture>(namespaceName);
        standins = std::make_unique<kivo_test::StandinEnvironment>(namespaceName);
    }
    void TearDown() override {
        standins.reset();
        log.reset();
    }
    std::wstring namespaceName;
    std::unique_ptr<kivo_test::LogCapture> log;
    std::unique_ptr<kivo_test::StandinEnvironment> standins;
};

ProgramEnvironment* const g_env =
    static_cast<ProgramEnvironment*>(testing::AddGlobalTestEnvironment(new ProgramEnvironment));

// Records every delay the agent asks for, with the failure count it had.
class TestKivo : public Kivo {
public:
    using Kivo::Kivo;
    int64_t GetSendRetryDelay() override {
        const int64_t delay = Kivo::GetSendRetryDelay();
        retryDelays.push_back({failureCount(), delay});
        return delay;
    }
    using Kivo::failureCount;
    using Kivo::lastSentData;
    std::vector<std::pair<int32_t, int64_t>> retryDelays;
};

std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

std::vector<std::string> Messages(const std::vector<LogRecord>& records, const std::string& tag = {}) {
    std::vector<std::string> messages;
    for (const LogRecord& record : records) {
        if (tag.empty() ? record.tag.rfind("Kivo::", 0) == 0 : record.tag == tag)
            messages.push_back(record.letters + "|" + record.message);
    }
    return messages;
}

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
        standins.SetClientAuthString(L"Url", server.Url("", true));
        standins.SetClientAuthMulti(L"Headers", {std::wstring(kHeaderName) + L"=" + kHeaderValue});
        standins.SetClientAuthMulti(L"QueryParameters", {L"token=" + std::wstring(kQueryValue), L"v=2"});
        standins.SetProxyResolverDword(L"ProxyFailed", 0);
        standins.DeleteClientAuthValue(L"HeaderCount");
        standins.DeleteClientAuthValue(L"QueryCount");
        standins.TakeJournal();
        g_env->log->Mark();
    }

    // The secrets and every form of them that a peer may echo: none may be
    // anywhere in the log.
    void TearDown() override {
        agent.reset();
        const std::string log = g_env->log->Everything();
        for (const std::string& secret : secrets) {
            for (const std::string& form : kivo_test::EchoFormsOf(secret))
                EXPECT_EQ(log.find(form), std::string::npos) << "'" << form << "' of '" << secret << "' in the log";
        }
    }

    // A secret of one test's own, set as a query value.
    void UseToken(const std::wstring& token) {
        g_env->standins->SetClientAuthMulti(L"QueryParameters", {L"token=" + token});
        secrets.push_back(WideToUtf8(token));
    }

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
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        EXPECT_TRUE(scheduler->RunNext());
        return Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    }

    // Runs the first attempt against a 201 and forgets its traces.
    void SucceedOnce() {
        ASSERT_TRUE(scheduler->RunNext());
        ASSERT_EQ(server.RequestCount(), 1u);
        ASSERT_EQ(scheduler->QueuedCount(), 0u);
        g_env->standins->TakeJournal();
        g_env->log->Mark();
    }

    // The TLS listener; requests to the plain one are recorded alike.
    testsupport::HttpTestServer server{"KIVO_TEST_TLS_PORT"};
    std::shared_ptr<testsupport::VirtualTimeScheduler> scheduler =
        std::make_shared<testsupport::VirtualTimeScheduler>();
    std::unique_ptr<TestKivo> agent;
    std::vector<std::string> secrets = {kHeaderValueNarrow, kQueryValueNarrow};
};

TEST(KivoServiceInfoTest, BuildUrl) {
    struct Case {
        std::wstring url;
        std::vector<std::pair<std::wstring, std::wstring>> query;
        std::wstring expected;
    } cases[] = {
        {L"https://k.example", {}, L"https://k.example/devices/"},
        {L"https://k.example", {{L"a", L"1"}, {L"b", L"2"}}, L"https://k.example/devices/?a=1&b=2"},
        {L"", {{L"a", L"1"}}, L""},
        // Taken exactly as the library gave them: nothing escaped.
        {L"https://k.example", {{L"a b", L"&"}}, L"https://k.example/devices/?a b=&"},
        // A query of the URL's own stays after the path; the pairs join it.
        {L"https://k.example/x?y=1", {{L"a b", L"&"}}, L"https://k.example/x/devices/?y=1&a b=&"},
        {L"https://k.example/x?y=1&z=2", {}, L"https://k.example/x/devices/?y=1&z=2"},
        {L"https://k.example/x?", {{L"a", L"1"}}, L"https://k.example/x/devices/?a=1"},
        {L"https://k.example/x?", {}, L"https://k.example/x/devices/?"},
        // A fragment is never sent: the path and the pairs go before where
        // it stood, and it is left out.
        {L"https://k.example/x#top", {{L"token", L"t"}}, L"https://k.example/x/devices/?token=t"},
        {L"https://k.example/x?y=1#f?g=2", {{L"token", L"t"}}, L"https://k.example/x/devices/?y=1&token=t"},
        {L"https://k.example#", {}, L"https://k.example/devices/"},
        {L"https://k.example", {{L"a#", L"#x"}, {L"token", L"t"}}, L"https://k.example/devices/?a%23=%23x&token=t"},
        // No host of the path's making.
        {L"https:/", {{L"token", L"t"}}, L""},
        {L"https:", {}, L"https:/devices/"},
    };
    for (const Case& c : cases) {
        KivoServiceInfo info;
        info.url = c.url;
        info.queryParameters = c.query;
        EXPECT_EQ(info.BuildUrl(L"/devices/"), c.expected) << std::string(c.url.begin(), c.url.end());
    }
}

TEST(KivoServiceInfoTest, SecretTextsAreEveryValueTheRequestCarries) {
    KivoServiceInfo info;
    info.url = L"https://k.example/x?a=url-1&flag&b=&c=url-\u00e9";
    info.headers = {{L"X-Kivo-Auth", L"hdr"}};
    info.queryParameters = {{L"token", L"tok"}};
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok", "url-1", "", "url-\xc3\xa9"));
    info.url = L"https://k.example/x";
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok"));
    info.url = L"https://k.example/x?a=url-1#b=frag";  // the fragment is not sent
    EXPECT_THAT(info.SecretTexts(), testing::UnorderedElementsAre("hdr", "tok", "url-1"));
}

TEST(RandomBackoffTest, BoundsFollowTheFailureCount) {
    const auto fixed = [](uint32_t value) {
        return [value](uint32_t& r) {
            r = value;
            return true;
        };
    };
    EXPECT_EQ(RandomBackoff(0, 7200, 1, fixed(5)), 0u);
    // The largest draw that still fits the bound gives the bound; one more wraps to 1.
    struct Case {
        uint32_t count;
        uint64_t upper;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {12, 2048}, {13, 4096}, {14, 7200}, {15, 7200}, {40, 7200}, {1000000, 7200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(static_cast<uint32_t>(c.upper - 1))), c.upper);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(static_cast<uint32_t>(c.upper))), 1u);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(0)), 1u);
    }
    // A failed draw counts as 0xAAAAAAAA: 0xAAAAAAAA mod 4 = 2.
    EXPECT_EQ(RandomBackoff(3, 7200, 1, [](uint32_t&) { return false; }), 3u);
    // Doubling stops at 2^31 even without a ceiling in reach.
    EXPECT_EQ(RandomBackoff(64, UINT64_MAX, 1, fixed(0xFFFFFFFF)), (0xFFFFFFFFull % (1ull << 31)) + 1);
    EXPECT_EQ(RandomBackoff(5, 7200, 0, fixed(9)), 0u);
    // The real source stays inside the bounds.
    for (int i = 0; i < 200; ++i) {
        const uint64_t value = RandomBackoff(3, 7200, 1);
        EXPECT_GE(value, 1u);
        EXPECT_LE(value, 4u);
    }
}

class ProductKey {
public:
    explicit ProductKey(const std::wstring& namespaceName)
        : path_(namespaceName.empty() ? L"SOFTWARE\\Norvesk\\Tessaline"
                                      : Nv::NamespaceRegistryKey(namespaceName) + L"\\Tessaline") {
        Remove();
    }
    ~ProductKey() { Remove(); }
    void Set(const wchar_t* name, const std::wstring& value) const {
        ASSERT_NO_THROW(testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, path_, name, REG_SZ, value.c_str(),
                                                      static_cast<DWORD>((value.size() + 1) * 2), KEY_WOW64_32KEY));
    }

private:
    void Remove() const { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_32KEY, 0); }
    std::wstring path_;
};

TEST(ProductVersionTest, ComposesConfigAndVersionFromThe32BitView) {
    const std::wstring ns = testsupport::UniqueName(L"kivoproduct");
    struct Case {
        const wchar_t* config;
        const wchar_t* version;
        std::wstring expected;
    } cases[] = {
        {L"home", L"19.4", L"Tessaline-home/19.4"},
        {nullptr, nullptr, L"Tessaline"},
        {nullptr, L"19.4", L"Tessaline/19.4"},
        {L"", L"", L"Tessaline-/"},  // read but empty still adds the separator
    };
    for (const Case& c : cases) {
        ProductKey key(ns);
        if (c.config) key.Set(L"Config", c.config);
        if (c.version) key.Set(L"Version", c.version);
        EXPECT_EQ(GetProductVersionString(ns), c.expected);
    }
    // Values in the 64-bit view are not the product's.
    const std::wstring path64 = Nv::NamespaceRegistryKey(ns) + L"\\Tessaline";
    ASSERT_NO_THROW(
        testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, path64, L"Config", REG_SZ, L"x64", 8, KEY_WOW64_64KEY));
    EXPECT_EQ(GetProductVersionString(ns), L"Tessaline");
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(ns), view);
    }
}

TEST(ProductVersionTest, ValuesWithControlCharactersOrTooLongAreLeftOutWithARecord) {
    const std::wstring ns = testsupport::UniqueName(L"kivoproduct");
    const std::string control = "holds control characters; left out of the User-Agent";
    const std::string tooLong = "is longer than 256 characters; left out of the User-Agent";
    struct Case {
        std::wstring config;
        std::wstring version;
        std::wstring expected;
        std::vector<std::string> warnings;  // value name and reason, in order
    } cases[] = {
        {L"home\r\nX-Injected: 1", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},
        {L"home", L"19.4\n", L"Tessaline-home", {"'Version' " + control}},
        {L"a\tb", L"1\x7f", L"Tessaline", {"'Config' " + control, "'Version' " + control}},
        {L"home\x0085", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},  // C1 NEL
        {L"h\x00e9me", L"19.4", L"Tessaline-h\x00e9me/19.4", {}},              // not a control character
        // A line or paragraph separator, a bidirectional override or isolate.
        {L"home\x2028X", L"19.4\x2029", L"Tessaline", {"'Config' " + control, "'Version' " + control}},
        {L"home\x202e",
         L"\x2066"
         L"19.4",
         L"Tessaline",
         {"'Config' " + control, "'Version' " + control}},
        {L"home\x202a\x2069", L"19.4", L"Tessaline/19.4", {"'Config' " + control}},
        {L"home\x2027\x202f\x2065\x206a", L"19.4", L"Tessaline-home\x2027\x202f\x2065\x206a/19.4", {}},
        // A huge value would make the User-Agent record and every request too long.
        {std::wstring(256, L'c'), L"19.4", L"Tessaline-" + std::wstring(256, L'c') + L"/19.4", {}},
        {std::wstring(257, L'c'), L"19.4", L"Tessaline/19.4", {"'Config' " + tooLong}},
        {L"home", std::wstring(1024 * 1024, L'9'), L"Tessaline-home", {"'Version' " + tooLong}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.expected).substr(0, 80));
        ProductKey key(ns);
        key.Set(L"Config", c.config);
        key.Set(L"Version", c.version);
        g_env->log->Mark();
        EXPECT_EQ(GetProductVersionString(ns), c.expected);
        std::vector<std::string> warnings;
        for (const LogRecord& record : g_env->log->Since()) {
            // A free function's tag has no "::", so the capture leaves it in the message.
            constexpr char kPrefix[] = "GetProductVersionString: The product value ";
            if (record.message.rfind(kPrefix, 0) != 0) continue;
            EXPECT_EQ(record.letters, ".W");
            warnings.push_back(record.message.substr(sizeof(kPrefix) - 1));
        }
        EXPECT_EQ(warnings, c.warnings);
    }
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(ns), KEY_WOW64_32KEY);
}

TEST(ProductVersionTest, EmptyNamespaceReadsTheProductKeyItself) {
    ProductKey key(L"");
    key.Set(L"Config", L"lab");
    EXPECT_EQ(GetProductVersionString(L""), L"Tessaline-lab");
}

TEST_F(KivoTest, FirstAttemptRunsAtOnceAndUploadsTheCompactDocument) {
    MakeAgent();
    EXPECT_EQ(scheduler->NextDueMs(), scheduler->NowMs());  // queued at 0 ms, no network report needed
    ASSERT_TRUE(scheduler->RunNext());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const testsupport::RecordedRequest& request = requests[0];
    const std::string body = SerializeDocument(DeviceData().BuildDocument());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/devices/?token=qry-secret-2112&v=2");
    EXPECT_EQ(request.Header("X-Kivo-Auth"), kHeaderValueNarrow);
    EXPECT_EQ(request.HeaderCount("X-Transaction"), 1u);
    EXPECT_EQ(request.body, body);
    EXPECT_THAT(request.Header("User-Agent"), HasSubstr(" TESSALINE-KIVO/1.0.44 Windows/"));

    EXPECT_THAT(AllMessages(g_env->log->Since()),
                ElementsAre(" I|Kivo::GetKivoServiceInfo|Getting Kivo service information",
                            " I|Kivo::SendDeviceData|Json data:" + body, " I|Kivo::SendDeviceData|Sending device data",
                            " I|Kivo::SendDeviceData|Data succesfully sent",
                            " D|Kivo::SendDeviceData|Response data: {\"id\":\"d1\"}"));
    const auto journal = g_env->standins->TakeJournal();
    EXPECT_EQ(CountContaining(journal, "ZelClientAuth_GetApiServiceInfo namespace=" +
                                           std::string(g_env->namespaceName.begin(), g_env->namespaceName.end()) +
                                           " account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 0"),
              1u);
    EXPECT_EQ(CountContaining(journal, "ZelClientAuth_FreeServiceInfo"), 1u);
    EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxySucceeded"), 1u);
    EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxyFailed"), 0u);
    EXPECT_EQ(agent->failureCount(), 0);
    EXPECT_EQ(agent->lastSentData(), DeviceData().BuildDocument());
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
}

TEST_F(KivoTest, DisconnectedBeforeTheFirstRunSkipsUntilConnected) {
    MakeAgent();
    agent->SetNetworkConnected(false);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_THAT(Messages(g_env->log->Since()),
                ElementsAre(" I|Network connected : 0", " I|Network is not available. Skipping send."));
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(g_env->standins->TakeJournal().empty());

    g_env->log->Mark();
    agent->SetNetworkConnected(false);  // unchanged state: log only
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    const int64_t connectedAt = scheduler->NowMs();
    agent->SetNetworkConnected(true);
    EXPECT_THAT(Messages(g_env->log->Since(), "Kivo::SetNetworkConnected"),
                ElementsAre(" I|Network connected : 0", " I|Network connected : 1",
                            " I|Network is available. Schedule send."));
    EXPECT_EQ(scheduler->NextDueMs(), connectedAt + 10'000);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(server.RequestCount(), 1u);
}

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
    EXPECT_EQ(CountContaining(Messages(g_env->log->Since()), "Network is available. Schedule send."), 2u);
}

TEST_F(KivoTest, TokenPendingRetriesEveryTenSecondsWithoutWarning) {
    MakeAgent();
    g_env->standins->SetClientAuthDword(L"Codes", 5);
    const int64_t start = scheduler->NowMs();
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->NextDueMs(), start + 10'000);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->NextDueMs(), start + 20'000);
    g_env->standins->SetClientAuthDword(L"Codes", 0);
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(scheduler->QueuedCount(), 0u);
    EXPECT_EQ(server.RequestCount(), 1u);

    const auto messages = Messages(g_env->log->Since(), "Kivo::GetKivoServiceInfo");
    EXPECT_EQ(CountContaining(messages, " I|Token pending. Retry."), 2u);
    EXPECT_EQ(CountContaining(messages, ".W|"), 0u);
    // The library frees only what a successful call filled in.
    EXPECT_EQ(CountContaining(g_env->standins->TakeJournal(), "ZelClientAuth_FreeServiceInfo"), 1u);
}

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
        EXPECT_EQ(scheduler->NextDueMs(), c.retried ? start + 3'600'000 : -1);
        EXPECT_EQ(CountContaining(g_env->standins->TakeJournal(), "ZelClientAuth_FreeServiceInfo"), 0u);
        EXPECT_EQ(server.RequestCount(), 0u);
        agent.reset();
    }
}

TEST_F(KivoTest, UnchangedDocumentEndsAfterTwoRecords) {
    MakeAgent();
    SucceedOnce();
    agent->SetNetworkConnected(false);
    agent->SetNetworkConnected(true);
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
    server.Script("/devices/",
                  "status 500\nbody busy\nnext\nstatus 500\nbody busy\nnext\nstatus 503\nnext\n"
                  "status 201");
    MakeAgent();
    for (int failure = 1; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        g_env->log->Mark();
        ASSERT_TRUE(scheduler->RunNext());
        const int64_t at = scheduler->NowMs();  // the attempt ran at its due time
        const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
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
        EXPECT_LE(delay, int64_t{1'000} << (failure - 1));
        EXPECT_EQ(delay % 1'000, 0);
        EXPECT_EQ(scheduler->NextDueMs(), at + delay);
        // HttpError tells the proxy resolver that its proxy failed.
        EXPECT_EQ(CountContaining(g_env->standins->TakeJournal(), "ZelProxyResolver_ProxyFailed"), 1u);
    }
    EXPECT_EQ(agent->retryDelays[0].second, 1'000);  // the first failure waits exactly 1 s
    ASSERT_TRUE(scheduler->RunNext());
    EXPECT_EQ(agent->failureCount(), 0);
    EXPECT_EQ(scheduler->QueuedCount(), 0u);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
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
        int result;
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
            EXPECT_EQ(CountContaining(journal, named ? " proxy=named" : " proxy=(null)"), 1u);
            EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxyFailed"),
                      named ? c.proxyFailedNamed : c.proxyFailedDirect);
            if (c.result == 0) {
                // A binary body is neither "Response data" nor "Error data".
                EXPECT_THAT(messages, ElementsAre(HasSubstr(" I|Json data:"), " I|Sending device data",
                                                  " I|Data succesfully sent"));
                EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxySucceeded"), 1u);
            } else {
                ASSERT_GE(messages.size(), 3u);
                EXPECT_EQ(messages[2], "*E|Send failed. Error " + std::to_string(c.result));
                EXPECT_EQ(scheduler->QueuedCount(), 1u);
                EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxySucceeded"), 0u);
            }
            agent.reset();
        }
    }
    g_env->standins->DeleteProxyResolverValue(L"Proxy");
}

TEST_F(KivoTest, StopEventCancelsAHangingUpload) {
    server.Script("/devices/", "hang");
    MakeAgent();
    std::thread stopper([this] {
        server.WaitForRequests(1);
        agent->Stop();
    });
    ASSERT_TRUE(scheduler->RunNext());
    stopper.join();
    server.ReleaseHanging();
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[2], "*E|Send failed. Error 1");  // Cancelled
    EXPECT_EQ(CountContaining(g_env->standins->TakeJournal(), "ZelProxyResolver_ProxyFailed"), 0u);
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
    key.Set(L"Config", L"home\r\nX-Injected: 1");
    key.Set(L"Version", L"19.4");
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto requests = server.Requests("/devices/");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].HeaderCount("X-Injected"), 0u);
    EXPECT_THAT(requests[0].Header("User-Agent"), testing::StartsWith("Tessaline/19.4 TESSALINE-KIVO/1.0.44 Windows/"));
}

TEST_F(KivoTest, ServiceUrlThatIsNotHttpsIsRefusedAndNothingIsSent) {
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
            EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_ProxyFailed"), 0u);
            EXPECT_EQ(CountContaining(journal, "ZelProxyResolver_GetProxy"), 0u);
        }
        agent.reset();
    }
}

TEST_F(KivoTest, ServiceUrlWithAQueryReachesTheDevicesPath) {
    server.Script("/base/devices/", "status 201");
    g_env->standins->SetClientAuthString(L"Url", server.Url("/base?x=1", true));
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/base/devices/?x=1&token=qry-secret-2112&v=2");
    EXPECT_EQ(agent->failureCount(), 0);
}

// A hostile service echoes what it got, forges records with CR LF and sends
// bodies big enough to flush the log history. The tear-down checks that no
// secret is anywhere in the log.
TEST_F(KivoTest, LoggedResponseBodiesAreMaskedEscapedAndCapped) {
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
        EXPECT_LE(body.size(), c.record.size() + kExcerptLimit + 40);
        EXPECT_EQ(body.find('\r'), std::string::npos);
        EXPECT_EQ(CountContaining(messages, "|Data succesfully sent"), c.record[0] == '*' ? 0u : 1u);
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
    for (const char* form : {"qry secret", "qry%20secret", "secret-%C3%A9-77", "secret-\xc3\xa9-77"}) {
        EXPECT_EQ(log.find(form), std::string::npos) << form;
    }
}

// The token goes into the request line as it stands, so WinHTTP escapes the
// blank and leaves the %41: the echo holds "a%20b%41", neither the token nor
// its decoding.
TEST_F(KivoTest, EchoOfATokenPartlyEscapedNextToALiteralEscapeIsMasked) {
    UseToken(L"a b%41");
    const auto messages = FirstAttemptAgainst("status 500\necho");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages.back(), HasSubstr("POST /devices/?token=[redacted] HTTP/1.1\\r\\n"));
}

// A hostile service names a secret in the target of a redirect that the
// agent refuses; the error details name that target's origin.
TEST_F(KivoTest, RefusedRedirectTargetIsMaskedInTheErrorDetails) {
    const auto messages = FirstAttemptAgainst(
        "status 302\nheader Location: https://qry-secret-2112.example:8443/devices/?t=qry%2Dsecret");
    ASSERT_GE(messages.size(), 4u);
    EXPECT_THAT(messages[3],
                testing::StartsWith("*E|Error details: Redirect to https://[redacted].example:8443 refused: "));
    EXPECT_THAT(messages[3], HasSubstr(" - txid: 0000-"));
}

TEST_F(KivoTest, EchoedQueryOfTheServiceUrlItselfIsMasked) {
    server.Script("/base/devices/", "status 500\necho");
    g_env->standins->SetClientAuthString(L"Url", server.Url("/base?own=url-secret-77", true));
    MakeAgent();
    ASSERT_TRUE(scheduler->RunNext());
    const auto messages = Messages(g_env->log->Since(), "Kivo::SendDeviceData");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages.back(), HasSubstr("POST /base/devices/?own=[redacted]&token=[redacted]&v=[redacted] "));
    EXPECT_EQ(g_env->log->Everything().find("url-secret-77"), std::string::npos);
}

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
        g_env->standins->DeleteClientAuthValue(L"HeaderCount");
        g_env->standins->DeleteClientAuthValue(L"QueryCount");
        g_env->standins->SetClientAuthDword(c.value, c.value == std::wstring(L"HeaderCount") ? 0x40000000 : 4097);
        scheduler = std::make_shared<testsupport::VirtualTimeScheduler>();
        MakeAgent();
        const int64_t start = scheduler->NowMs();
        ASSERT_TRUE(scheduler->RunNext());
        EXPECT_THAT(Messages(g_env->log->Since(), "Kivo::QueryServiceInfo"), ElementsAre("*E|" + c.message));
        EXPECT_EQ(server.RequestCount(), 0u);
        EXPECT_EQ(agent->failureCount(), 1);
        EXPECT_EQ(scheduler->NextDueMs(), start + 1'000);
        // What the library filled in is still handed back.
        EXPECT_EQ(CountContaining(g_env->standins->TakeJournal(), "ZelClientAuth_FreeServiceInfo"), 1u);
        agent.reset();
    }
}

}  // namespace
