// metrics_unavailable.cpp - a bmimilter built without prometheus-cpp and
// libmicrohttpd: --metrics is refused (milter_options.cpp says so at the
// command line), and nothing is served.
#include "metrics_service.h"

namespace bmimilter {

struct MetricsService::Parts {};

bool metrics_available() { return false; }

MetricsService::MetricsService() = default;
MetricsService::~MetricsService() = default;

bool MetricsService::listen(const std::string &address, const std::string &token_file, std::string *error)
{
    if (address.empty())
        return token_file.empty(); // a token file alone is refused before (metrics_options.h)
    *error = "--metrics: this bmimilter was built without prometheus-cpp and libmicrohttpd";
    return false;
}

bool MetricsService::serve(MilterSetup &, std::string *) { return true; }

} // namespace bmimilter
