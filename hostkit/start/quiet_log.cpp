// quiet_log.cpp - the debug log pointed at /dev/null, its lines kept.
#include "quiet_log.h"

#include <cstddef>

#include "mtahost.h"

namespace hostkit {
namespace {

void collect(const char *line, std::size_t length, void *context)
{
    try {
        static_cast<std::vector<std::string> *>(context)->emplace_back(line, length);
    } catch (...) {
        // The log calls this from C; a lost complaint is all that happens.
    }
}

} // namespace

QuietLog::QuietLog(std::vector<std::string> *lines)
{
    debug_open_file("/dev/null");
    debug_set_sink(&collect, lines);
}

QuietLog::~QuietLog()
{
    debug_set_sink(nullptr, nullptr);
    debug_open_file(nullptr);
}

} // namespace hostkit
