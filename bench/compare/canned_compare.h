// canned_compare.h - the plug-in, two floor clients and spamc side by
// side against one canned daemon in this process.
//
// The floor clients are the least a client can do, once ending with a
// half-close (the first FIN is the client's, and so is the TIME_WAIT) and
// once waiting for the daemon's close (the TIME_WAIT is the daemon's).
// For each message size and thread count the four clients run in turn,
// `repeats` rounds, so that drift (other work on the machine, TIME_WAIT
// sockets, frequency) weighs on all alike; each figure is the median
// round, and the table shows the widest range between rounds.  Before the
// rounds it checks that all send the same message (the plug-in's request
// and the floors' byte for byte; spamc's after its own header lines) and
// counts the plug-in's and the floors' system calls (perf, in a child
// process, at full speed) and heap allocations (on one thread, after a
// warm-up) per message.  It prints one table per size and draws the plot.
//
// count_pass() is the child whose system calls are counted: one client
// alone, one thread, `count_messages` messages against the parent's
// daemon.
//
// Exit status: 0 done, 1 a client failed messages or sent other bytes,
// 2 start-up error.
#pragma once

#include <memory>

#include "compare_options.h"
#include "plugin_loader.h"

namespace compare {

int run_canned_compare(const CompareOptions &options);
int count_pass(const CompareOptions &options);

// The settings every run gives the plug-in: a buffer that holds the whole
// message, so the plug-in sends as many bytes as the other clients.
std::string plugin_settings(std::size_t message_bytes);

// The plug-in a run compares: --plugin, or the one built beside the
// program.  Null when it does not load, having said why on stderr.
std::string compared_plugin_path(const CompareOptions &options);
std::unique_ptr<hostkit::Plugin> load_compared_plugin(const CompareOptions &options);

} // namespace compare
