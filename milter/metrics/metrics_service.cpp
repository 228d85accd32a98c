// metrics_service.cpp - the listening socket, libmicrohttpd's daemon on
// it, and the readiness probe.
#include "metrics_service.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "bearer_token.h"
#include "counters_copy.h"
#include "http_answer.h"
#include "metrics_address.h"
#include "metrics_exposition.h"
#include "milter_callbacks.h"
#include "plugin_counter_sums.h"
#include "readiness_probe.h"

namespace bmimilter {

// Puts the metrics routes on the network. listen() turns the option text into a bound socket and
// an optional token, kept in a Parts; serve(), called later, fills in the routes' readiness and
// metrics functions and hands socket and routes to libmicrohttpd. From then on the library's
// thread calls on_request, which gets an answer from the routes and passes it to queue. That
// thread reads the setup given to serve() by reference, so the setup must outlive the service.
bool metrics_available() { return true; }

// Lives on the heap and is never moved once made, because libmicrohttpd and the probe's users hold
// plain pointers and references into it.
struct MetricsService::Parts {
    ~Parts()
    {
        // Stopping the daemon also ends its thread, so no request is running when the probe and
        // the routes are destroyed after this body. The socket is closed on one path only: a
        // second close could hit an unrelated descriptor that got the same number.
        if (daemon != nullptr)
            MHD_stop_daemon(daemon); // closes the listening socket it was given
        else if (listener >= 0)
            close(listener);
    }

    std::string shown;
    int listener = -1; // ours until libmicrohttpd takes it
    MetricsRoutes routes;
    MHD_Daemon *daemon = nullptr;
    std::unique_ptr<ReadinessProbe> probe; // goes before the routes that read it
};

namespace {

// The daemons new messages go to, for the probe.
ProbeTargets served_daemons(const SystemSlot &systems)
{
    // Holding the pointer keeps this system alive while its daemon names are copied, even if the
    // slot moves on to another one.
    const std::shared_ptr<const ServedSystem> served = systems.current();
    if (!served)
        return {};
    ProbeTargets targets;
    targets.connect_only = served->tls;
    std::vector<std::string> &names = targets.daemons;
    // A plug-in that can copy its counters is the only source of names: if the copy fails, the
    // list stays empty and single_daemon is not tried.
    if (served->calls().bmiCopyCounters != nullptr) {
        if (const auto counters = hostkit::copied_counters(served->calls().bmiCopyCounters, served->system()))
            for (uint32_t i = 0; i < counters->daemon_count; i++)
                names.emplace_back(counters->daemons[i].shown);
    } else if (!served->single_daemon.empty()) {
        names.push_back(served->single_daemon);
    }
    return targets;
}

MHD_Result queue(MHD_Connection *connection, const HttpAnswer &answer)
{
    // The body is copied because the answer is a temporary of on_request, gone before the library
    // has sent the bytes.
    MHD_Response *response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char *>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    if (answer.asks_for_token)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"bmimilter\"");
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // Gives up only our reference; a queued response is kept by the library until it is sent.
    MHD_destroy_response(response);
    return queued;
}

// libmicrohttpd's C callback: nothing may unwind through it.
MHD_Result on_request(void *routes, MHD_Connection *connection, const char *url, const char *method, const char *,
                      const char *, size_t *upload_size, void **)
{
    try {
        *upload_size = 0; // a body is not read: every route answers at once
        // Null when the client sent no such header, and handed on as null.
        const char *authorization =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        return queue(connection, answer_request(method, url, authorization, *static_cast<MetricsRoutes *>(routes)));
    } catch (...) {
        return MHD_NO; // the connection is closed
    }
}

int listening_socket(const MetricsAddress &where, std::string *error)
{
    // Returns the descriptor, which the caller then owns, or -1 with the error set.
    const int fd = socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "--metrics: cannot make a socket: " + std::string(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    // Lets a restarted milter bind while connections of the previous one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where.address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&where.address), where.length) != 0 || ::listen(fd, 64) != 0) {
        *error = "--metrics: cannot listen on " + where.shown + ": " + std::strerror(errno);
        // Closed after the error text is built, since close may change errno.
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

MetricsService::MetricsService() = default;
MetricsService::~MetricsService() = default;

bool MetricsService::listen(const std::string &address, const std::string &token_file, std::string *error)
{
    if (address.empty()) {
        if (token_file.empty())
            return true;
        *error = "--metrics-token-file needs --metrics";
        return false;
    }
    const std::optional<MetricsAddress> where = parse_metrics_address(address, error);
    if (!where)
        return false;
    // Built aside and moved into parts_ only when all has worked: after a failure the local Parts
    // cleans up, and parts_ is left as it was.
    auto parts = std::make_unique<Parts>();
    if (!token_file.empty()) {
        parts->routes.token = read_bearer_token(token_file, error);
        if (!parts->routes.token)
            return false;
    }
    parts->listener = listening_socket(*where, error);
    if (parts->listener < 0)
        return false;
    parts->shown = where->shown;
    parts_ = std::move(parts);
    return true;
}

bool MetricsService::serve(MilterSetup &setup, std::string *error)
{
    if (!parts_)
        return true;
    SystemSlot &systems = setup.systems;
    // The slot is captured, not the system in it, so each call looks up the system that is current
    // at that moment.
    parts_->probe = std::make_unique<ReadinessProbe>([&systems] { return served_daemons(systems); });
    ReadinessProbe &probe = *parts_->probe;
    MilterFigures &figures = setup.figures;
    parts_->routes.ready = [&probe] { return probe.ready(); };
    // Runs for a scrape, so the figures are gathered afresh; the plug-in's families follow the
    // milter's own.
    parts_->routes.metrics_text = [&figures, &systems] {
        std::vector<prometheus::MetricFamily> families = milter_families(figures, BMIMILTER_VERSION);
        std::vector<prometheus::MetricFamily> plugin = plugin_families(systems.plugin_figures());
        families.insert(families.end(), std::make_move_iterator(plugin.begin()), std::make_move_iterator(plugin.end()));
        return exposition_text(families);
    };
    // Comes after the routes are filled in, as the library's thread may call on_request before
    // this returns. The port argument is 0 because the ready socket is passed as an option
    // instead.
    parts_->daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, on_request,
                         &parts_->routes, MHD_OPTION_LISTEN_SOCKET, parts_->listener, MHD_OPTION_CONNECTION_LIMIT,
                         kMostMetricsConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMostMetricsConnectionsPerAddress,
                         MHD_OPTION_CONNECTION_TIMEOUT, kMetricsConnectionSeconds, MHD_OPTION_END);
    if (parts_->daemon == nullptr) {
        *error = "--metrics: the HTTP library cannot serve on " + parts_->shown;
        return false;
    }
    return true;
}

} // namespace bmimilter
