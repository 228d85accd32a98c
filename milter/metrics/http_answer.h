// http_answer.h - what the metrics server answers a request, as a plain
// value, so that the routes and the token can be tested without a socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

struct HttpAnswer {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    bool asks_for_token = false; // a WWW-Authenticate: Bearer header goes with the 401
};

struct MetricsRoutes {
    std::function<std::string()> metrics_text; // called for an authorised GET /metrics alone
    std::function<bool()> ready;
    std::optional<std::string> token; // none: /metrics is open
};

// The answer to `method` on `path` (the query cut off), with the
// request's Authorization header (null: none).
HttpAnswer answer_request(std::string_view method, std::string_view path, const char *authorization,
                          const MetricsRoutes &routes);

} // namespace bmimilter
