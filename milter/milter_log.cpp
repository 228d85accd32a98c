// milter_log.cpp - standard error or syslog.
#include "milter_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "mtahost.h"
#include "terminal_text.h"

namespace bmimilter {
namespace {

std::atomic<bool> to_syslog{false};

int syslog_priority(LogLevel level)
{
    switch (level) {
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::warning:
        return LOG_WARNING;
    case LogLevel::info:
        break;
    }
    return LOG_INFO;
}

const char *level_word(LogLevel level)
{
    switch (level) {
    case LogLevel::error:
        return "error: ";
    case LogLevel::warning:
        return "warning: ";
    case LogLevel::info:
        break;
    }
    return "";
}

void write_line(LogLevel level, const std::string &safe)
{
    if (to_syslog.load(std::memory_order_relaxed))
        syslog(syslog_priority(level), "%s", safe.c_str());
    else
        std::fprintf(stderr, "bmimilter: %s%s\n", level_word(level), safe.c_str());
}

// Called by the debug log with its lock held; it only writes.
void debug_line_to_log(const char *line, size_t length, void *)
{
    try {
        write_line(LogLevel::info, hostkit::terminal_safe(std::string_view(line, length)));
    } catch (...) {
        // A debug line lost for want of memory is all that happens.
    }
}

} // namespace

void log_to_syslog()
{
    openlog("bmimilter", LOG_PID | LOG_NDELAY, LOG_MAIL);
    to_syslog.store(true, std::memory_order_relaxed);
}

void log_line(LogLevel level, std::string_view text)
{
    try {
        write_line(level, hostkit::terminal_safe(text));
    } catch (...) {
        // Without memory for the escaped copy the line is lost, not the process.
    }
}

void route_debug_log_here()
{
    debug_open_file("/dev/null");
    debug_set_sink(&debug_line_to_log, nullptr);
}

} // namespace bmimilter
