// milter_callbacks.h - libmilter's callbacks: each SMTP session's messages
// handed to the plug-in, and the verdict handed back to the MTA.
//
// libmilter serves every milter connection on one thread at a time (a
// thread of its pool); the callbacks of one connection come one after the
// other, so a connection's state needs no lock.  All connections share
// the plug-in system of the slot, which the plug-in allows, each message
// the one it started on; the rest of the setup below is read-only while
// libmilter runs.
//
// A message counts as in flight, and holds a stop, once its content has
// begun (DATA, or the first header field where the MTA sends no DATA
// step): a session that stays idle after MAIL FROM or RCPT TO does not.
#pragma once

#include <libmilter/mfapi.h>

#include <optional>
#include <string>

#include "message_gate.h"
#include "message_skip.h"
#include "milter_figures.h"
#include "milter_options.h"
#include "served_system.h"

namespace bmimilter {

// The policy the command line gave, and what the callbacks share to serve
// by it.
struct MilterSetup : MilterPolicy {
    explicit MilterSetup(const MilterPolicy &policy) : MilterPolicy(policy) {}

    SystemSlot systems;    // the system new messages start on
    MilterFigures figures; // what the callbacks count, for --metrics
    MessageGate gate;
    bool local_socket = false; // the MTA comes over a local socket: some steps go unanswered (quiet_steps.h)
};

// The description to hand to smfi_register.  `setup` must stay valid for
// as long as the process runs: libmilter's threads may still end their
// connections after smfi_main has returned.
smfiDesc milter_description(MilterSetup *setup);

} // namespace bmimilter
