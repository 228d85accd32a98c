// milter_callbacks.h - libmilter's callbacks: each SMTP session's messages
// handed to the plug-in, and the verdict handed back to the MTA.
//
// libmilter runs every milter connection on a thread of its own; the
// callbacks of one connection come one after the other, so a connection's
// state needs no lock.  All connections share the one plug-in system,
// which the plug-in allows, and the setup below, which is read-only while
// libmilter runs.
#pragma once

#include <libmilter/mfapi.h>

#include <optional>
#include <string>

#include "message_gate.h"
#include "message_skip.h"
#include "milter_options.h"
#include "plugin_loader.h"

namespace bmimilter {

struct MilterSetup {
    const hostkit::PluginCalls *calls = nullptr;
    BmiSystem *system = nullptr;
    std::string field_prefix; // "Spam-Test: ", as the plug-in makes it from FIELD
    std::string header_name;  // "Spam-Test"
    SpamAction on_spam = SpamAction::tag;
    ErrorPolicy on_error = ErrorPolicy::accept;
    std::optional<double> action_score;
    SkipRules skip;
    bool spam_headers = false;
    std::string subject_tag;
    bool rules_asked = false; // the options file has USE_CHECK=0: verdicts list the rules that hit
    MessageGate gate;
};

// The description to hand to smfi_register.  `setup` must stay valid for
// as long as the process runs: libmilter's threads may still end their
// connections after smfi_main has returned.
smfiDesc milter_description(MilterSetup *setup);

} // namespace bmimilter
