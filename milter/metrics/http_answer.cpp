// http_answer.cpp - the three routes and the token.
#include "http_answer.h"

#include "bearer_token.h"

namespace bmimilter {

HttpAnswer answer_request(std::string_view method, std::string_view path, const char *authorization,
                          const MetricsRoutes &routes)
{
    // "/metrics?x=1" is matched as "/metrics"; without this cut a query would end in 404.
    if (const std::size_t query = path.find('?'); query != std::string_view::npos)
        path = path.substr(0, query);
    const bool known = path == "/metrics" || path == "/healthz" || path == "/readyz";
    // The path is tested before the method, so a POST to an unknown path gets 404 and not 405.
    if (!known)
        return {404, "text/plain; charset=utf-8", "not found\n", false};
    if (method != "GET" && method != "HEAD")
        return {405, "text/plain; charset=utf-8", "only GET and HEAD\n", false};
    // Both probes are answered before the token is looked at, so they work without one.
    if (path == "/healthz")
        return {200, "text/plain; charset=utf-8", "ok\n", false};
    if (path == "/readyz")
        return routes.ready() ? HttpAnswer{200, "text/plain; charset=utf-8", "ready\n", false}
                              : HttpAnswer{503, "text/plain; charset=utf-8", "no daemon answers\n", false};
    // Without a token in the routes this test falls away. A refused request ends here, before the
    // metrics text is built.
    if (routes.token && !carries_bearer_token(authorization, *routes.token))
        return {401, "text/plain; charset=utf-8", "a bearer token is needed\n", true};
    return {200, "text/plain; version=0.0.4; charset=utf-8", routes.metrics_text(), false};
}

} // namespace bmimilter
