// metrics_service.h - --metrics: bmimilter's figures and the plug-in's
// counters over HTTP, for Prometheus.
//
//   GET /metrics  the text format (metrics_exposition.h); with
//                 --metrics-token-file only for "Authorization: Bearer
//                 TOKEN", else 401
//   GET /healthz  200 "ok" while the milter serves
//   GET /readyz   200 "ready" while a daemon of the served system answers
//                 a PING (readiness_probe.h), else 503 "no daemon answers"
// The health answers carry nothing but those words, so they ask for no
// token: a load balancer's probe need not hold the secret.  Anything else
// is 404, a method other than GET or HEAD 405.
//
// The listening socket is made by listen(), before bmimilter becomes a
// daemon and gives up root (a port below 1024 works, and a failure is
// reported at the start); serve() starts the HTTP library's thread and the
// probe once the process is the one that serves.  Without --metrics
// neither does anything and no port is opened.  Served by libmicrohttpd,
// in a thread of its own, at most kMostMetricsConnections at once, each
// with a time-out, so a slow or hostile client cannot hold the milter;
// one address has at most kMostMetricsConnectionsPerAddress of them, so
// that one host that trickles its requests (never idle long enough for
// the time-out) cannot keep the others' probes out either.
#pragma once

#include <memory>
#include <string>

namespace bmimilter {

struct MilterSetup;

// Whether this bmimilter was built with what --metrics needs.
bool metrics_available();

inline constexpr unsigned kMostMetricsConnections = 16;
inline constexpr unsigned kMostMetricsConnectionsPerAddress = 4;
inline constexpr unsigned kMetricsConnectionSeconds = 10;

class MetricsService {
public:
    MetricsService();
    ~MetricsService(); // stops serving, closes the socket
    MetricsService(const MetricsService &) = delete;
    MetricsService &operator=(const MetricsService &) = delete;

    // `address` as --metrics has it (empty: nothing happens); the token
    // file read now, while it may still be root's alone.  False with
    // `*error`.
    bool listen(const std::string &address, const std::string &token_file, std::string *error);
    // Serve `setup`'s figures and systems; nothing without listen().
    bool serve(MilterSetup &setup, std::string *error);

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

} // namespace bmimilter
