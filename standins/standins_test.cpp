// The stand-in DLLs loaded for real, configured through a registry key of the
// test's own.

#include "common/unique_handle.h"
#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "delayload/proxy_resolver_api.h"
#include "testsupport/child_process.h"
#include "testsupport/standin_settings.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

class StandinTest : public testing::Test {
protected:
    // library: the file name without ".dll"; loaded from build/bin.
    explicit StandinTest(const std::wstring& library) : library_(library) {
        key_.SetString(library_, L"Journal", journalPath());
        module_.reset(::LoadLibraryW(testsupport::BinPath(library_ + L".dll").c_str()));
    }
    ~StandinTest() override { module_.reset(); }

    template <typename Function>
    Function Entry(const char* name) const {
        const FARPROC address = ::GetProcAddress(module_.get(), name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Function>(address);
    }

    void SetMulti(const std::wstring& name, const std::vector<std::wstring>& strings) const {
        std::wstring block;
        for (const std::wstring& s : strings) block += s + L'\0';
        block += L'\0';
        key_.SetRaw(library_, name, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    }

    std::wstring journalPath() const { return folder_.Child(L"journal.txt"); }
    std::string JournalText() const { return testsupport::ReadFileBytes(journalPath()); }
    std::vector<std::string> JournalLines() const {
        std::vector<std::string> lines;
        std::istringstream text(JournalText());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    std::wstring library_;
    testsupport::StandinSettings key_;
    testsupport::TempFolder folder_;
    Nv::UniqueModule module_;
};

class ClientAuthStandinTest : public StandinTest {
protected:
    ClientAuthStandinTest() : StandinTest(L"nv_zel_client_auth_32") {}
    decltype(&ZelClientAuth_GetApiServiceInfo) getInfo_ =
        Entry<decltype(&ZelClientAuth_GetApiServiceInfo)>("ZelClientAuth_GetApiServiceInfo");
    decltype(&ZelClientAuth_FreeServiceInfo) free_ =
        Entry<decltype(&ZelClientAuth_FreeServiceInfo)>("ZelClientAuth_FreeServiceInfo");
    decltype(&ZelClientAuth_ErrorAsString) errorText_ =
        Entry<decltype(&ZelClientAuth_ErrorAsString)>("ZelClientAuth_ErrorAsString");

    int32_t Query(ZelClientAuthServiceInfo& info) const {
        return getInfo_(L"ns", L"S-1-5-18", L"tavisdk", L"kivo_epp", &info);
    }
};

TEST_F(ClientAuthStandinTest, ScriptedCodesThenTheConfiguredRecord) {
    SetMulti(L"Codes", {L"5", L"5", L"0"});
    key_.SetString(library_, L"Url", L"https://127.0.0.1:8443");
    SetMulti(L"Headers", {L"Authorization=Bearer header-secret", L"X-Empty="});
    SetMulti(L"QueryParameters", {L"token=query-secret=with-equals"});
    key_.SetDword(library_, L"Flags", 1);

    ZelClientAuthServiceInfo info{sizeof info, nullptr, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(Query(info), 5);
    EXPECT_EQ(Query(info), 5);
    EXPECT_EQ(info.url, nullptr);  // untouched while pending
    ASSERT_EQ(Query(info), 0);
    EXPECT_STREQ(info.url, L"https://127.0.0.1:8443");
    ASSERT_EQ(info.headerCount, 2u);
    EXPECT_STREQ(info.headers[0].name, L"Authorization");
    EXPECT_STREQ(info.headers[0].value, L"Bearer header-secret");
    EXPECT_STREQ(info.headers[1].name, L"X-Empty");
    EXPECT_STREQ(info.headers[1].value, L"");
    ASSERT_EQ(info.queryCount, 1u);
    EXPECT_STREQ(info.queryParameters[0].name, L"token");
    EXPECT_STREQ(info.queryParameters[0].value, L"query-secret=with-equals");
    EXPECT_EQ(info.flags, 1u);
    free_(&info);
    EXPECT_EQ(info.headers, nullptr);

    ZelClientAuthServiceInfo again{sizeof again, nullptr, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(Query(again), 0);  // the last code repeats
    free_(&again);

    EXPECT_THAT(
        JournalLines(),
        ElementsAre("ZelClientAuth_GetApiServiceInfo namespace=ns account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 5",
                    "ZelClientAuth_GetApiServiceInfo namespace=ns account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 5",
                    "ZelClientAuth_GetApiServiceInfo namespace=ns account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 0",
                    "ZelClientAuth_FreeServiceInfo",
                    "ZelClientAuth_GetApiServiceInfo namespace=ns account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 0",
                    "ZelClientAuth_FreeServiceInfo"));
    EXPECT_THAT(JournalText(), Not(HasSubstr("secret")));
}

TEST_F(ClientAuthStandinTest, EmptyConfigurationAndBadRecords) {
    ZelClientAuthServiceInfo info{sizeof info, nullptr, 0, nullptr, 0, nullptr, 0};
    ASSERT_EQ(Query(info), 0);
    EXPECT_EQ(info.url, nullptr);
    EXPECT_EQ(info.headerCount, 0u);
    EXPECT_EQ(info.headers, nullptr);
    free_(&info);

    ZelClientAuthServiceInfo wrongSize{20, nullptr, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(Query(wrongSize), 2);
    EXPECT_EQ(getInfo_(L"ns", L"S-1-5-18", L"tavisdk", L"kivo_epp", nullptr), 2);
}

TEST_F(ClientAuthStandinTest, ErrorTextsBuiltInAndConfigured) {
    SetMulti(L"ErrorTexts", {L"4=Come back in an hour"});
    EXPECT_STREQ(errorText_(5), L"Token pending");
    const wchar_t* configured = errorText_(4);
    EXPECT_STREQ(configured, L"Come back in an hour");
    EXPECT_EQ(errorText_(4), configured);  // the same text stays where it is
    EXPECT_STREQ(errorText_(77), L"Client-authentication error 77");
}

class ProxyResolverStandinTest : public StandinTest {
protected:
    ProxyResolverStandinTest() : StandinTest(L"zel_proxy_resolver_32") {}
    decltype(&ZelProxyResolver_OpenSession) open_ =
        Entry<decltype(&ZelProxyResolver_OpenSession)>("ZelProxyResolver_OpenSession");
    decltype(&ZelProxyResolver_CloseSession) close_ =
        Entry<decltype(&ZelProxyResolver_CloseSession)>("ZelProxyResolver_CloseSession");
    decltype(&ZelProxyResolver_SetServerEx) setServer_ =
        Entry<decltype(&ZelProxyResolver_SetServerEx)>("ZelProxyResolver_SetServerEx");
    decltype(&ZelProxyResolver_GetProxy) getProxy_ =
        Entry<decltype(&ZelProxyResolver_GetProxy)>("ZelProxyResolver_GetProxy");
    decltype(&ZelProxyResolver_ProxyFailed) failed_ =
        Entry<decltype(&ZelProxyResolver_ProxyFailed)>("ZelProxyResolver_ProxyFailed");
    decltype(&ZelProxyResolver_ProxySucceeded) succeeded_ =
        Entry<decltype(&ZelProxyResolver_ProxySucceeded)>("ZelProxyResolver_ProxySucceeded");
};

TEST_F(ProxyResolverStandinTest, NamesTheProxyAndAnswersTheConfiguredCodes) {
    key_.SetString(library_, L"Proxy", L"http://user:proxy-password@127.0.0.1:3128");
    key_.SetDword(library_, L"ProxyFailed", 3);

    ZelProxyResolverSession session = open_(L"ns");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(setServer_(session, L"https://127.0.0.1:8443/devices/?token=query-secret", 0), 0);
    const wchar_t* proxy = nullptr;
    EXPECT_EQ(getProxy_(session, &proxy), 0);
    EXPECT_STREQ(proxy, L"http://user:proxy-password@127.0.0.1:3128");
    EXPECT_EQ(failed_(session), 3);
    EXPECT_EQ(succeeded_(session), 0);
    EXPECT_EQ(close_(session), 0);
    EXPECT_EQ(failed_(session), 6);  // closed

    EXPECT_THAT(JournalLines(),
                ElementsAre("ZelProxyResolver_OpenSession name=ns -> session=1",
                            "ZelProxyResolver_SetServerEx session=1 url=https://127.0.0.1:8443/devices/ option=0 -> 0",
                            "ZelProxyResolver_GetProxy session=1 proxy=named -> 0",
                            "ZelProxyResolver_ProxyFailed session=1 -> 3",
                            "ZelProxyResolver_ProxySucceeded session=1 -> 0",
                            "ZelProxyResolver_CloseSession session=1 -> 0",
                            "ZelProxyResolver_ProxyFailed session=unknown -> 6"));
    EXPECT_THAT(JournalText(), Not(HasSubstr("secret")));
    EXPECT_THAT(JournalText(), Not(HasSubstr("password")));
}

TEST_F(ProxyResolverStandinTest, NoProxyNamedAndFailingEntries) {
    ZelProxyResolverSession session = open_(L"ns");
    ASSERT_NE(session, nullptr);
    const wchar_t* proxy = L"untouched";
    EXPECT_EQ(getProxy_(session, &proxy), 0);
    EXPECT_EQ(proxy, nullptr);

    SetMulti(L"SetServerEx", {L"0", L"7"});
    EXPECT_EQ(setServer_(session, L"https://127.0.0.1/", 0), 0);
    EXPECT_EQ(setServer_(session, L"https://127.0.0.1/", 0), 7);
    key_.SetDword(library_, L"GetProxy", 9);
    proxy = L"untouched";
    EXPECT_EQ(getProxy_(session, &proxy), 9);
    EXPECT_STREQ(proxy, L"untouched");
    close_(session);

    key_.SetDword(library_, L"OpenSession", 1);
    EXPECT_EQ(open_(L"ns"), nullptr);
}

class CustomizationStandinTest : public StandinTest {
protected:
    CustomizationStandinTest() : StandinTest(L"nv_customization_32") {}
    decltype(&NvCustomization_Open) open_ = Entry<decltype(&NvCustomization_Open)>("NvCustomization_Open");
    decltype(&NvCustomization_GetBool) getBool_ = Entry<decltype(&NvCustomization_GetBool)>("NvCustomization_GetBool");
    decltype(&NvCustomization_Close) close_ = Entry<decltype(&NvCustomization_Close)>("NvCustomization_Close");
};

TEST_F(CustomizationStandinTest, ConfiguredBooleansPerNamespaceScopeAndKey) {
    key_.SetDword(library_ + L"\\Values", L"ns/pex_service/Pex.UnifiedKinwarden.Enabled", 1);
    key_.SetDword(library_ + L"\\Values", L"other/pex_service/Off", 0);

    NvCustomizationHandle handle = nullptr;
    ASSERT_EQ(open_(L"ns", L"pex_service", &handle), 0);
    ASSERT_NE(handle, nullptr);
    bool value = false;
    EXPECT_EQ(getBool_(handle, L"Pex.UnifiedKinwarden.Enabled", &value), 0);
    EXPECT_TRUE(value);
    value = true;
    EXPECT_EQ(getBool_(handle, L"Off", &value), 1);  // configured for another namespace only
    EXPECT_TRUE(value);
    EXPECT_EQ(close_(handle), 0);

    EXPECT_THAT(JournalLines(),
                ElementsAre("NvCustomization_Open namespace=ns scope=pex_service -> 0",
                            "NvCustomization_GetBool handle=set key=Pex.UnifiedKinwarden.Enabled -> 0 value=true",
                            "NvCustomization_GetBool handle=set key=Off -> 1", "NvCustomization_Close -> 0"));
}

TEST_F(CustomizationStandinTest, FailedOpenLeavesTheHandleAndGetBoolTheByte) {
    key_.SetDword(library_, L"Open", 4);
    NvCustomizationHandle handle = nullptr;
    EXPECT_EQ(open_(L"ns", L"pex_service", &handle), 4);
    EXPECT_EQ(handle, nullptr);
    bool value = false;
    EXPECT_EQ(getBool_(handle, L"Pex.UnifiedKinwarden.Enabled", &value), 2);
    EXPECT_FALSE(value);
}

}  // namespace
