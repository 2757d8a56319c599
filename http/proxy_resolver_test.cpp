// ProxyResolver over the stand-in zel_proxy_resolver_32.dll, bound through
// the delay-load forwarders and configured per test in the registry.

#include "http/proxy_resolver.h"

#include "delayload/delay_load.h"
#include "delayload/delay_load_test_fixtures.h"
#include "registry/text_conversion.h"
#include "testsupport/child_process.h"
#include "testsupport/standin_settings.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const wchar_t kLibrary[] = L"zel_proxy_resolver_32";

class ProxyResolverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace_ = new std::wstring(testsupport::UniqueName(L"kivo_dl_"));
        location_ = new delayload_test::MachineValue(delayload_test::NamespaceKey(*namespace_),
                                                     L"zel_proxy_resolver_32.dll", REG_SZ,
                                                     testsupport::BinPath(L"zel_proxy_resolver_32.dll"));
    }
    static void TearDownTestSuite() {
        delete location_;
        delete namespace_;
    }

    ProxyResolverTest() {
        config_.SetString(kLibrary, L"Journal", folder_.Child(L"journal.txt"));
        DelayLoadError error = {};
        EXPECT_EQ(InitializeDelayLoadedLibrary(namespace_->c_str(), &ZelProxyResolver_DelayLoadInitialize, &error), 0)
            << error.libraryName;
    }

    void SetCodes(const wchar_t* entry, const std::wstring& codes) {
        std::wstring block = codes;  // "a\0b" ...
        block.push_back(L'\0');
        block.push_back(L'\0');
        config_.SetRaw(kLibrary, entry, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    }

    // Journal lines of the calls made since the session was opened.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        for (const std::string& line : delayload_test::JournalLines(folder_.Child(L"journal.txt"))) {
            if (line.rfind("ZelProxyResolver_", 0) == 0 && line.find("DelayLoadInitialize") == std::string::npos &&
                line.find("OpenSession") == std::string::npos)
                calls.push_back(line.substr(0, line.find(' ')));
        }
        return calls;
    }

    static std::wstring* namespace_;
    static delayload_test::MachineValue* location_;
    testsupport::StandinSettings config_;
    testsupport::TempFolder folder_;
};

std::wstring* ProxyResolverTest::namespace_ = nullptr;
delayload_test::MachineValue* ProxyResolverTest::location_ = nullptr;

TEST_F(ProxyResolverTest, NamesTheLibrarysProxyForTheServer) {
    config_.SetString(kLibrary, L"Proxy", L"http://user:secret@127.0.0.1:3128");
    {
        ProxyResolver resolver(L"ns");
        EXPECT_EQ(resolver.GetProxy(L"https://127.0.0.1:8443/devices/?token=abc"),
                  L"http://user:secret@127.0.0.1:3128");
    }
    const std::vector<std::string> lines = delayload_test::JournalLines(folder_.Child(L"journal.txt"));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("ZelProxyResolver_OpenSession name=ns")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("url=https://127.0.0.1:8443/devices/ option=0 -> 0")));
    EXPECT_THAT(Calls(), ElementsAre("ZelProxyResolver_SetServerEx", "ZelProxyResolver_GetProxy",
                                     "ZelProxyResolver_CloseSession"));
}

TEST_F(ProxyResolverTest, EmptyAnswersMeanDirect) {
    ProxyResolver resolver(L"ns");
    // Success with a null text.
    EXPECT_EQ(resolver.GetProxy(L"https://127.0.0.1/"), L"");

    config_.SetString(kLibrary, L"Proxy", L"127.0.0.1:3128");
    SetCodes(L"GetProxy", L"4");
    EXPECT_EQ(resolver.GetProxy(L"https://127.0.0.1/"), L"");

    SetCodes(L"GetProxy", L"0");
    SetCodes(L"SetServerEx", L"1");
    EXPECT_EQ(resolver.GetProxyEx(L"https://127.0.0.1/", 2), L"");  // GetProxy not asked
    // An empty URL names no new server but still asks for the proxy.
    EXPECT_EQ(resolver.GetProxy(L""), L"127.0.0.1:3128");
    EXPECT_THAT(Calls(),
                ElementsAre("ZelProxyResolver_SetServerEx", "ZelProxyResolver_GetProxy", "ZelProxyResolver_SetServerEx",
                            "ZelProxyResolver_GetProxy", "ZelProxyResolver_SetServerEx", "ZelProxyResolver_GetProxy"));
}

TEST_F(ProxyResolverTest, FailureAndSuccessReports) {
    SetCodes(L"ProxyFailed", std::wstring(L"3\0"
                                          L"0\0"
                                          L"6\0"
                                          L"1",
                                          7));
    SetCodes(L"ProxySucceeded", std::wstring(L"0\0"
                                             L"2",
                                             3));
    ProxyResolver resolver(L"ns");
    struct Case {
        bool result, flag;
    };
    for (const Case expected : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        bool flag = !expected.flag;
        EXPECT_EQ(resolver.ProxyFailed(&flag), expected.result);
        EXPECT_EQ(flag, expected.flag);
    }
    EXPECT_FALSE(resolver.ProxyFailed());  // 1, without a flag
    EXPECT_TRUE(resolver.ProxySucceeded());
    EXPECT_FALSE(resolver.ProxySucceeded());
    resolver.Reset();
    EXPECT_THAT(Calls(), ::testing::Contains("ZelProxyResolver_Reset"));
}

TEST_F(ProxyResolverTest, WithoutSessionEverythingIsANoOp) {
    config_.SetDword(kLibrary, L"OpenSession", 5);
    config_.SetString(kLibrary, L"Proxy", L"127.0.0.1:3128");
    {
        ProxyResolver resolver(L"ns");
        EXPECT_EQ(resolver.GetProxy(L"https://127.0.0.1/"), L"");
        bool flag = true;
        EXPECT_FALSE(resolver.ProxyFailed(&flag));
        EXPECT_TRUE(flag);  // untouched
        EXPECT_FALSE(resolver.ProxySucceeded());
        resolver.Reset();
    }
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
