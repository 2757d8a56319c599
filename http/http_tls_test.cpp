// HTTPS exchanges against certificates made for this run by
// testsupport/tls_test_env.sh: one server whose CA the test's mount namespace
// trusts ("TLS"), one whose CA nobody trusts ("OTHER").

#include "http/http_request.h"
#include "http/http_test_fixtures.h"

#include "testsupport/http_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using testsupport::EnvironmentValue;
using testsupport::HttpTestServer;

// Cuts each wide unit to one char, so just ASCII comes through unchanged. The tests use it for
// failure messages and compare the wide strings themselves.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Two digits make one byte: "3082" gives 0x30 and 0x82. An odd last digit is dropped, empty text
// gives no bytes, and a pair that holds no number, such as "zz", makes std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Accepts exactly the certificate whose DER bytes the context names.
struct PinnedCertificate {
    // First member, so PinnedCertificate{bytes} fills it and leaves calls at 0.
    std::string der;
    // Adds up over the requests that share this object; the tests read it once Send has returned.
    int calls = 0;
    // Static, so that it fits a plain function pointer; the object arrives through the context and
    // must outlive the exchange. 1 accepts the certificate, 0 rejects it.
    static int Verify(void* context, const BYTE* certificate, DWORD length) {
        auto* pin = static_cast<PinnedCertificate*>(context);
        ++pin->calls;
        // Built with the explicit length because DER may hold zero bytes, at which a C string
        // would end.
        return std::string(reinterpret_cast<const char*>(certificate), length) == pin->der ? 1 : 0;
    }
};

// One plain server and two HTTPS ones. What is scripted through control_ also answers on the HTTPS
// ports: the first test expects the body "secure" from trusted_.
class HttpTls : public HttpSessionTest {
protected:
    void SetUp() override {
        HttpSessionTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so without this check the
        // set-up would go on with no session.
        if (HasFatalFailure()) return;
        control_.Reset();
        control_.Script("/ok", "body secure");
    }

    HttpTestServer control_;
    HttpTestServer trusted_{"KIVO_TEST_TLS_PORT"};
    HttpTestServer untrusted_{"KIVO_TEST_OTHER_PORT"};
    const std::string trustedDer_ = FromHex(EnvironmentValue("KIVO_TEST_SERVER_CERT_DER_HEX"));
    const std::string otherDer_ = FromHex(EnvironmentValue("KIVO_TEST_OTHER_CERT_DER_HEX"));
};

TEST_F(HttpTls, TrustedServerAndItsCertificateFacts) {
    NvHttpRequest request(session_.get());
    ASSERT_TRUE(request.SetUrl(trusted_.Url("/ok", true)));
    // A null cancel event leaves the exchange deadline as the one bound. Send returns after the
    // completion, so the getters below read a finished exchange.
    ASSERT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success) << Narrow(request.GetErrorDetails());
    const std::vector<BYTE> body = request.GetResponseBody();
    EXPECT_EQ(std::string(body.begin(), body.end()), "secure");

    const auto info = request.GetCertificateInfo();
    // Ends the test on null, before the lines below dereference it.
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->subject.find(L"127.0.0.1"), std::wstring::npos) << Narrow(info->subject);
    EXPECT_NE(info->issuer.find(L"Kivo Service Test CA"), std::wstring::npos) << Narrow(info->issuer);
    EXPECT_EQ(info->validFrom, std::atoll(EnvironmentValue("KIVO_TEST_SERVER_CERT_NOT_BEFORE").c_str()));
    EXPECT_EQ(info->validTo, std::atoll(EnvironmentValue("KIVO_TEST_SERVER_CERT_NOT_AFTER").c_str()));
    EXPECT_GT(info->keySize, 0u);

    // A later exchange replaces the engine's reference; the holder keeps its own.
    ASSERT_TRUE(request.SetUrl(control_.Url("/ok")));
    ASSERT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
    // A plain exchange has no server certificate; null shows that the facts of the HTTPS exchange
    // before it were dropped.
    EXPECT_EQ(request.GetCertificateInfo(), nullptr);
    EXPECT_NE(info->subject.find(L"127.0.0.1"), std::wstring::npos);
}

// Windows 7 without KB3140245 refuses WINHTTP_OPTION_SECURE_PROTOCOLS; the
// session would then speak SSL 3 or TLS 1.0 to whoever accepts it.
DWORD g_protocolsAsked = 0;
// Stands in for WinHttpSetOption through the request's state and passes other options on. With no
// context argument, it leaves the asked protocols in a global. The last error is set just before
// the return, since the expected error text carries its number, 12009.
BOOL WINAPI RefuseSecureProtocols(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    if (option != WINHTTP_OPTION_SECURE_PROTOCOLS) return WinHttpSetOption(handle, option, buffer, length);
    g_protocolsAsked = *static_cast<DWORD*>(buffer);
    SetLastError(ERROR_WINHTTP_INVALID_OPTION);
    return FALSE;
}

TEST_F(HttpTls, ASessionThatCannotBeHeldToTls12SendsNothing) {
    // A baseline, so the test does not depend on the server having had no connections before.
    const size_t connections = trusted_.ConnectionCount(trusted_.port());
    InspectableRequest request(session_.get());
    request.State().setSessionOption = &RefuseSecureProtocols;
    ASSERT_TRUE(request.SetUrl(trusted_.Url("/ok", true)));
    ASSERT_TRUE(request.AddTransactionId());
    EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::NetworkError);
    // Compared as a whole, not as a bit: an older protocol asked for beside TLS 1.2 would fail
    // here.
    EXPECT_EQ(g_protocolsAsked, static_cast<DWORD>(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2));
    EXPECT_EQ(request.GetErrorDetails(),
              L"WinHttpSetOption[secureprotocols] failed: 12009 - txid: " + request.GetTransactionId());
    // Stricter than the empty request log below: a connection that broke off in the handshake
    // would log no request but would still be counted.
    EXPECT_EQ(trusted_.ConnectionCount(trusted_.port()), connections);
    EXPECT_TRUE(control_.Requests("/ok").empty());

    // The next attempt asks again; a plain exchange has no TLS to limit.
    request.State().setSessionOption = &WinHttpSetOption;
    EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success) << Narrow(request.GetErrorDetails());
    request.State().setSessionOption = &RefuseSecureProtocols;
    ASSERT_TRUE(request.SetUrl(control_.Url("/ok")));
    EXPECT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
}

TEST_F(HttpTls, CertificateFromAnotherCaIsASecureFailure) {
    NvHttpRequest request(session_.get());
    ASSERT_TRUE(request.SetUrl(untrusted_.Url("/ok", true)));
    request.AddTransactionId();
    const HttpResult result = request.Send(static_cast<HANDLE>(nullptr));
    const std::wstring details = request.GetErrorDetails();
    const std::wstring txid = L" - txid: " + request.GetTransactionId();
    if (request.GetErrorCode() == 12157) {
        // Wine (8.0 and 10.0) reports the failed CA check as a secure-channel
        // error, without a secure-failure notification; Windows reports 12175.
        EXPECT_EQ(result, HttpResult::NetworkError);
        EXPECT_EQ(details, L"AsyncSendRequest failed: 12157" + txid);
    } else {
        EXPECT_EQ(result, HttpResult::SecureFailure);
        EXPECT_EQ(request.GetErrorCode(), 12175u);
        // The text takes 12 units, as in "[0x00000008]", and the terminator a 13th.
        wchar_t flags[16];
        swprintf(flags, 16, L"[0x%08x]", request.GetSecureFailureFlags());
        // Here WinHTTP found the fault and names it in the flags; a rejection by the verifier
        // leaves them zero, as the next test expects.
        EXPECT_NE(request.GetSecureFailureFlags(), 0u);
        EXPECT_EQ(details, L"AsyncSendRequest SSL fail: 12175 " + std::wstring(flags) + txid) << Narrow(details);
    }
    EXPECT_TRUE(control_.Requests("/ok").empty());
}

TEST_F(HttpTls, VerifierDecidesByTheCertificateBytes) {
    PinnedCertificate pinOther{otherDer_};
    NvHttpRequest accepted(session_.get());
    ASSERT_TRUE(accepted.SetUrl(untrusted_.Url("/ok", true)));
    accepted.SetCertificateVerifier(&PinnedCertificate::Verify, &pinOther);
    EXPECT_EQ(accepted.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success) << Narrow(accepted.GetErrorDetails());
    // One exchange asks the verifier once.
    EXPECT_EQ(pinOther.calls, 1);

    // Holds the other server's certificate, so the bytes cannot match what untrusted_ presents.
    PinnedCertificate pinTrusted{trustedDer_};
    NvHttpRequest rejected(session_.get());
    ASSERT_TRUE(rejected.SetUrl(untrusted_.Url("/ok", true)));
    rejected.SetCertificateVerifier(&PinnedCertificate::Verify, &pinTrusted);
    EXPECT_EQ(rejected.Send(static_cast<HANDLE>(nullptr)), HttpResult::SecureFailure);
    // No txid at the end, because this request was given no transaction id.
    EXPECT_EQ(rejected.GetErrorDetails(), L"CertVerifierCallback SSL fail: 12175 [0x00000000]");
    EXPECT_EQ(pinTrusted.calls, 1);

    // The verifier also sees the trusted server's own bytes.
    NvHttpRequest pinned(session_.get());
    ASSERT_TRUE(pinned.SetUrl(trusted_.Url("/ok", true)));
    // The same pin now matches. Its count was checked above, before this exchange could raise it.
    pinned.SetCertificateVerifier(&PinnedCertificate::Verify, &pinTrusted);
    EXPECT_EQ(pinned.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success);
}

// Facts are read once per certificate and then shared by later requests:
// alternating between two servers must still give each its own facts, and
// every holder its own copy.
TEST_F(HttpTls, CertificateFactsFollowTheServerAcrossRequests) {
    PinnedCertificate pinOther{otherDer_};
    // Keeps the first round's facts alive after the request they came from is gone.
    std::shared_ptr<Nv::CertificateInfo> first;
    // The order is trusted, other, trusted, other, so the second trusted exchange would show facts
    // left over from the other server.
    for (int round = 0; round < 2; ++round) {
        for (const bool trusted : {true, false}) {
            SCOPED_TRACE(trusted ? "trusted" : "other");
            // New in each pass, so facts can be shared only outside the request.
            NvHttpRequest request(session_.get());
            ASSERT_TRUE(request.SetUrl((trusted ? trusted_ : untrusted_).Url("/ok", true)));
            // Without the verifier this server's CA would fail the exchange; the trusted one
            // passes on the CA check alone.
            if (!trusted) request.SetCertificateVerifier(&PinnedCertificate::Verify, &pinOther);
            ASSERT_EQ(request.Send(static_cast<HANDLE>(nullptr)), HttpResult::Success)
                << Narrow(request.GetErrorDetails());
            const auto info = request.GetCertificateInfo();
            ASSERT_NE(info, nullptr);
            // Checks both ways: the CA's name must be there for the trusted server and absent for
            // the other.
            EXPECT_EQ(info->issuer.find(L"Kivo Service Test CA") != std::wstring::npos, trusted)
                << Narrow(info->issuer);
            EXPECT_GT(info->keySize, 0u);
            if (trusted) {
                EXPECT_EQ(info->validTo, std::atoll(EnvironmentValue("KIVO_TEST_SERVER_CERT_NOT_AFTER").c_str()));
                if (!first) {
                    first = info;
                } else {
                    // Compares addresses. Since first still holds its object, a new copy cannot
                    // land at the same one; the lines below then compare the contents.
                    EXPECT_NE(info, first);  // a copy of its own
                    EXPECT_EQ(info->subject, first->subject);
                    EXPECT_EQ(info->issuer, first->issuer);
                    EXPECT_EQ(info->validFrom, first->validFrom);
                    EXPECT_EQ(info->keySize, first->keySize);
                }
            }
        }
    }
}

}  // namespace
