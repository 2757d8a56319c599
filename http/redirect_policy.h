#pragma once
// The engine's redirect policy, a pure function: which answers are followed,
// with which method, and how many in a row. Where a redirect may lead is
// ResolveRedirect's and IsSameOrigin's (http/http_url.h). Any thread.

#include <cstdint>

namespace Nv::Http {

// WinHTTP's own default limit of redirects in a row.
constexpr uint32_t kMaxRedirects = 10;

enum class RedirectAction {
    Final,    // not a followed redirect: the answer is the exchange's
    Follow,   // send the request again to the Location, with method
    TooMany,  // a followed redirect past the limit: the exchange fails with 12156
};

struct RedirectStep {
    RedirectAction action = RedirectAction::Final;
    int32_t method = 0;  // HttpMethod code of the next request, when followed
};

// 301, 302, 303, 307 and 308 with a Location are followed, kMaxRedirects in a
// row at most. Only a 303 changes the method: to GET (HEAD stays HEAD), since
// it says the request was processed and the answer is elsewhere; 301 and 302
// keep it, as RFC 9110 allows (WinHTTP would turn a POST into a GET without
// its body, whose 2xx would then count as the upload), 307 and 308 must.
RedirectStep DecideRedirect(uint32_t status, bool hasLocation, int32_t method, uint32_t redirectsFollowed);

}  // namespace Nv::Http
