// served_system.h - the plug-in's system that new messages start on, and
// the swap that SIGHUP makes.
//
// A ServedSystem is one start of the options file: the plug-in's system
// and what bmimilter itself reads from the same file (FIELD's header name,
// USE_CHECK).  Every message holds the one it started on until it ends,
// so a message in flight finishes on the system it began with while the
// messages after a swap start on the new one.  Whoever lets go of a
// system last frees it, on whatever thread that is, and the plug-in stays
// loaded while any of its systems lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "options_file.h"
#include "plugin_counter_sums.h"
#include "plugin_loader.h"
#include "system_session.h"

namespace bmimilter {

struct ServedSystem {
    std::shared_ptr<const hostkit::Plugin> plugin; // declared first: unloaded after the system is freed
    std::unique_ptr<hostkit::PluginSystem> session;
    std::string field_prefix;  // "Spam-Test: ", as the plug-in makes it from FIELD
    std::string header_name;   // "Spam-Test"
    bool rules_asked = false;  // the options file has USE_CHECK=0: verdicts list the rules that hit
    std::string single_daemon; // "127.0.0.1:783" for a HOST that is not a list; empty for a list
    bool tls = false;          // TLS=1: the daemons speak TLS (readiness_probe.h)
    // Declared after the system, so that it hands over the system's final
    // counters before the system is freed (plugin_counter_sums.h).
    mutable FollowedSystem followed;

    const hostkit::PluginCalls &calls() const { return plugin->calls(); }
    BmiSystem *system() const { return session->get(); }
};

// FIELD's header name and USE_CHECK from `options_path` into `*served`;
// false with `*error` when the file cannot be read ("cannot read the
// options file PATH: REASON (read as user USER)"), sets ENVELOPE (the
// milter gives spamd the MTA's own trace lines) or FIELD makes no header
// name.  Read before the plug-in starts a system on the file: at the
// start quietly, before the debug log is set up; at a reload into the
// debug log as it is (options_file.h).
bool read_served_fields(const std::string &options_path, ServedSystem *served, std::string *error,
                        hostkit::OptionsRead how = hostkit::OptionsRead::quietly);

// A new system on the plug-in `running` was started on, from the options
// file as it is now; null with `*error` saying why not (the file, FIELD,
// or bmiInitSystem's own text).  Call on one thread at a time; the debug
// log stays as it is set up.
std::shared_ptr<const ServedSystem> restart_served_system(const ServedSystem &running, const std::string &options_path,
                                                          std::string *error);

// The system new messages start on.  Messages take it from any thread;
// the main thread swaps it, and empties the slot at the stop.
class SystemSlot {
public:
    std::shared_ptr<const ServedSystem> current() const;
    // The previous system goes with the last message that holds it.  The
    // counters of `next` are summed in from now on.
    void replace(std::shared_ptr<const ServedSystem> next);
    // The plug-in's counters of every system the slot has served.
    PluginFigures plugin_figures() const { return counter_sums_.figures(); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ServedSystem> current_;
    // Must outlive every system it follows: bmimilter keeps its slot (in
    // the MilterSetup) for the life of the process.
    PluginCounterSums counter_sums_;
};

} // namespace bmimilter
