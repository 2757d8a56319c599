// The server certificate of an exchange: the verifier's check and the facts
// handed out by GetCertificateInfo, with a cache of the last certificate's
// facts.

#include "http/http_request.h"

#include "common/unique_handle.h"

#include <cstring>
#include <memory>
#include <utility>

using Nv::SlimLock;

namespace {

int64_t FileTimeToUnixSeconds(const FILETIME& time) {
    const uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(units / 10000000ULL) - 11644473600LL;
}

}  // namespace

bool NvHttpRequest::VerifyCertificate() {
    RequestState& s = *state_;
    if (!s.secure || !s.certVerifier) return true;
    Nv::UniqueCertContext certificate;
    DWORD size = sizeof(PCCERT_CONTEXT);
    if (WinHttpQueryOption(s.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, certificate.put(), &size)) {
        if (s.certVerifier(s.certVerifierContext, certificate.get()->pbCertEncoded, certificate.get()->cbCertEncoded) !=
            0)
            return true;
        RecordError(ERROR_WINHTTP_SECURE_FAILURE, L"CertVerifierCallback");
        return false;
    }
    const DWORD error = GetLastError();
    // Through a proxy WinHTTP may not have the server certificate yet.
    if (!s.proxy.empty() && error == ERROR_WINHTTP_INCORRECT_HANDLE_STATE) return true;
    RecordError(error, L"WinHttpQueryOption");
    return false;
}

namespace {

// The facts of the last server certificate read, by its encoded bytes:
// requests over one pooled connection (or over new connections to the same
// server) see the same certificate, and reading its facts makes WinHTTP
// format the names anew each time, where fetching the certificate itself
// only shares it. The key size is the one WinHTTP reported with the first
// read; the client offers one protocol and one set of ciphers, so a server
// showing the same certificate agrees on the same one.
class CertificateFactsCache {
public:
    bool Find(const CERT_CONTEXT& certificate, std::shared_ptr<Nv::CertificateInfo>& facts) {
        std::lock_guard<SlimLock> guard(lock_);
        if (!valid_ || !SameCertificate(certificate)) return false;
        facts = std::make_shared<Nv::CertificateInfo>(facts_);  // each holder keeps its own
        return true;
    }
    void Store(const CERT_CONTEXT& certificate, const Nv::CertificateInfo& facts) {
        std::lock_guard<SlimLock> guard(lock_);
        encoded_.assign(certificate.pbCertEncoded, certificate.pbCertEncoded + certificate.cbCertEncoded);
        facts_ = facts;
        valid_ = true;
    }

private:
    bool SameCertificate(const CERT_CONTEXT& certificate) const {
        return certificate.cbCertEncoded == encoded_.size() &&
               std::memcmp(certificate.pbCertEncoded, encoded_.data(), encoded_.size()) == 0;
    }

    SlimLock lock_;
    bool valid_ = false;
    std::vector<BYTE> encoded_;
    Nv::CertificateInfo facts_;
};

CertificateFactsCache& CertificateFacts() {
    static CertificateFactsCache cache;
    return cache;
}

}  // namespace

void NvHttpRequest::CaptureCertificateInfo() {
    RequestState& s = *state_;
    Nv::UniqueCertContext certificate;
    DWORD certificateSize = sizeof(PCCERT_CONTEXT);
    // A failed query hands out nothing to free.
    if (!WinHttpQueryOption(s.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, certificate.put(), &certificateSize))
        static_cast<void>(certificate.release());
    if (certificate && CertificateFacts().Find(*certificate.get(), s.certificateInfo)) return;

    WINHTTP_CERTIFICATE_INFO info = {};
    DWORD size = sizeof(info);
    if (!WinHttpQueryOption(s.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) return;
    Nv::UniqueLocal subject(info.lpszSubjectInfo), issuer(info.lpszIssuerInfo);
    Nv::UniqueLocal protocol(info.lpszProtocolName), signature(info.lpszSignatureAlgName),
        encryption(info.lpszEncryptionAlgName);
    auto facts = std::make_shared<Nv::CertificateInfo>();
    facts->validFrom = FileTimeToUnixSeconds(info.ftStart);
    facts->validTo = FileTimeToUnixSeconds(info.ftExpiry);
    if (info.lpszSubjectInfo) facts->subject = info.lpszSubjectInfo;
    if (info.lpszIssuerInfo) facts->issuer = info.lpszIssuerInfo;
    facts->keySize = info.dwKeySize;
    if (certificate) CertificateFacts().Store(*certificate.get(), *facts);
    s.certificateInfo = std::move(facts);
}
