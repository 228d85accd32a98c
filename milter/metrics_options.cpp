// metrics_options.cpp - --metrics checked as it is read, so that a mistake
// ends the start with the usage status, before anything else is done.
#include "metrics_options.h"

#include "metrics_address.h"
#include "metrics_service.h"

namespace bmimilter {

std::string take_metrics_address(MilterOptions &options, const hostkit::TakenOption &taken)
{
    if (!metrics_available())
        return "--metrics: this bmimilter was built without prometheus-cpp and libmicrohttpd";
    std::string error;
    if (!parse_metrics_address(taken.value, &error))
        return error;
    options.metrics_address = taken.value;
    return {};
}

std::string metrics_usage_error(const MilterOptions &options)
{
    if (options.metrics_address.empty() && !options.metrics_token_file.empty())
        return "--metrics-token-file needs --metrics";
    return {};
}

} // namespace bmimilter
