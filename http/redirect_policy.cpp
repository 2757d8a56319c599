/*
 * Sorts an answer into Final, TooMany or Follow, testing in that order, so a 200 that arrives
 * after ten redirects is still Final and not TooMany.
 */
#include "http/redirect_policy.h"

#include "http/http_request.h"

namespace Nv::Http {

RedirectStep DecideRedirect(uint32_t status, bool hasLocation, int32_t method, uint32_t redirectsFollowed) {
    const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!followed || !hasLocation) return {RedirectAction::Final, method};
    // The count leaves this answer out: 9 still follows, 10 stops.
    if (redirectsFollowed >= kMaxRedirects) return {RedirectAction::TooMany, method};
    const bool head = method == static_cast<int32_t>(HttpMethod::Head);
    if (status == 303 && !head) return {RedirectAction::Follow, static_cast<int32_t>(HttpMethod::Get)};
    return {RedirectAction::Follow, method};
}

}  // namespace Nv::Http
