// milter_log.cpp - standard error or syslog.
#include "milter_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "daemon_notes.h"
#include "mtahost.h"
#include "terminal_text.h"

namespace bmimilter {
namespace {

std::atomic<bool> to_syslog{false};
std::atomic<bool> debug_lines_logged{false}; // route_debug_log_here()
std::atomic<bool> lines_copied{false};       // copy_lines_to_debug_log()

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

// Called by the debug log with its lock held; it only writes, never to
// the debug log itself.
void debug_line_seen(const char *line, size_t length, void *)
{
    const std::string_view text(line, length);
    note_debug_line_on_this_thread(text);
    if (!debug_lines_logged.load(std::memory_order_relaxed))
        return;
    try {
        write_line(LogLevel::info, hostkit::terminal_safe(text));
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
        const std::string safe = hostkit::terminal_safe(text);
        write_line(level, safe);
        if (lines_copied.load(std::memory_order_relaxed))
            debug_write_line("bmimilter: %s%s", level_word(level), safe.c_str());
    } catch (...) {
        // Without memory for the escaped copy the line is lost, not the process.
    }
}

void watch_debug_log() { debug_set_sink(&debug_line_seen, nullptr); }

void route_debug_log_here()
{
    debug_open_file("/dev/null");
    debug_lines_logged.store(true, std::memory_order_relaxed);
}

void copy_lines_to_debug_log() { lines_copied.store(true, std::memory_order_relaxed); }

} // namespace bmimilter
