// milter_log.h - bmimilter's own log: standard error in the foreground,
// syslog (facility mail) as a daemon, and with --log FILE that file too.
//
// Every text is written with its control bytes escaped, as bmicheck prints
// texts from outside: addresses, failure texts and verdicts come from the
// network, and a CR or LF in one must not forge a log line.  Safe to call
// from any thread.
#pragma once

#include <string_view>

namespace bmimilter {

enum class LogLevel { error, warning, info };

// From now on, log to syslog with the ident "bmimilter"; before, and
// without it, lines go to standard error.
void log_to_syslog();

void log_line(LogLevel level, std::string_view text);

// Takes the debug log's sink: from now on every finished debug line is
// read for the daemons of the message whose thread wrote it
// (daemon_notes.h), and logged here when route_debug_log_here() said so.
// Call it again after anything else has set the sink.
void watch_debug_log();

// Points the plug-in's debug log at bmimilter's own log: each finished
// debug line is logged at info level.  The debug log itself is sent to
// /dev/null, so the line is not written twice.
void route_debug_log_here();

// With --log FILE: from now on bmimilter's own lines go to the debug log's
// file as well (with its timestamps), so that they are kept where no
// syslog runs.  The debug log must be pointed at FILE already.
void copy_lines_to_debug_log();

} // namespace bmimilter
