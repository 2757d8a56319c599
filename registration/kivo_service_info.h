#pragma once
// The service information: what the client-authentication library answers
// for the product's account, SDK and service. The agent and the support check
// both ask through QueryKivoServiceInfo, so the check reports what the agent
// would use.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Nv::Registration {

// The agent's own copy of the client-authentication library's answer.
struct KivoServiceInfo {
    std::wstring url;
    std::vector<std::pair<std::wstring, std::wstring>> headers;          // in the library's order
    std::vector<std::pair<std::wstring, std::wstring>> queryParameters;  // in the library's order
    bool flag = false;                                                   // bit 0 of the flags; not acted on

    // url + path, then "?" and name=value pairs joined by "&" when there are
    // query parameters; empty when url is empty. Nothing is escaped but a
    // '#' of a pair (as %23: it would start a fragment). A url
    // that already holds a query ("https://h/base?x=1") gets path before the
    // "?" and the pairs after its own, joined by "&". A fragment ("#...") of
    // url is left out: the path and pairs would land in it. Empty too when
    // the path would make a host of its own ("https:/").
    std::wstring BuildUrl(const std::wstring& path) const;
    // Header and query values as UTF-8, those of the URL's own query
    // included: what must never reach a log.
    std::vector<std::string> SecretTexts() const;
};

// What ReadKivoFlag found.
struct KivoFlag {
    bool enabled = false;
    int32_t openCode = 0;
    int32_t readCode = 0;
};

// The library's answer for a filled-in record.
inline constexpr int32_t kServiceInfoOk = 0;

// Asks the client-authentication library. code: its answer (0 when the
// record was filled in). usable: code 0 and a record within the bounds on its
// counts; a record beyond them is refused with an Error record. The library's
// record is always freed; the copy holds everything of it that is used.
KivoServiceInfo QueryKivoServiceInfo(const std::wstring& namespaceName, int32_t& code, bool& usable);

// The product's switch for the feature, read through the customization
// library, with the codes of its two calls for the support check. Every
// failure reads as off: Open leaves the handle null and GetBool leaves the
// byte unchanged when they fail.
KivoFlag ReadKivoFlag(const std::wstring& namespaceName);

}  // namespace Nv::Registration
