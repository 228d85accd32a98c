// canned_compare.h - the plug-in, the floor client and spamc side by side
// against one canned daemon in this process.
//
// For each message size and thread count the three clients run in turn,
// `repeats` rounds, so that drift (other work on the machine, TIME_WAIT
// sockets, frequency) weighs on all three alike; each figure is the median
// round.  Before the rounds it checks that the three send the same
// message (the plug-in's request and the floor's byte for byte; spamc's
// after its own header lines) and counts the plug-in's and the floor's
// system calls (strace, in a child process) and heap allocations (on one
// thread, after a warm-up) per message.  It prints one table per size and
// draws the plot.
//
// count_pass() is the child strace watches: one client alone, one thread,
// `count_messages` messages against the parent's daemon.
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
