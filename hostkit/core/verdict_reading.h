// verdict_reading.h - the verdicts of a finished message as a host reads
// them, said once for bmicheck, bmimilter and the benchmarks.
//
// The walk goes from bmiAccessFirstVerdict along bmiAccessNextVerdict,
// each verdict read in one order: its destination, whether that is the
// default one, its user (where the plug-in has the call), its recipients,
// then a copy of its line (freed at once).
// bmiAccessNextVerdict is asked after every verdict read, the last one
// within the bound included.  A call that fails ends the walk and is
// recorded as the message's failure when it is its first
// (MessageCalls::note); the verdicts read before it are kept.
//
// The plug-in writes a debug line as a destination or a recipient is read
// (under the options that ask for it), so a host that has no use for them
// leaves them unread and the debug log shows only what it asked for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "calling_order.h"

namespace hostkit {

struct VerdictRead {
    std::string line;                       // the copy from bmiCreateStrFromVerdict; empty when it failed
    std::optional<std::string> destination; // none when the plug-in gives none, or it was not read
    int is_default = 0;                     // BMI_TRUE, BMI_FALSE, or 22 for a null verdict
    std::vector<std::string> recipients;    // "(null)" for a null address
    // The spamd user the verdict was judged for; none when it was not read
    // or the plug-in has no bmiVerdictAccessUser (older than 1.3.0).
    std::optional<std::string> user;
};

// What is read, and the bounds of the walks against a plug-in whose list
// never ends.
struct VerdictWalk {
    int most_verdicts = 1;
    bool destinations = false; // each verdict's destination and recipients
    std::size_t most_recipients = 0;
};

// What the walk finds, handed over as it is read; the texts are the
// plug-in's and live only for the call.  Each part is a no-op here, so a
// host that only makes the calls (the benchmarks) keeps nothing.
class VerdictReader {
public:
    virtual ~VerdictReader() = default;
    virtual void destination(const char * /*none: null*/) {}
    virtual void is_default(int) {}
    virtual void user(const char * /*none: null*/) {}
    virtual void recipient(const char * /*none: null*/) {}
    // The verdict's line, null when the copy failed; the last part of each verdict.
    virtual void line(const char *) {}
};

// The walk over the verdicts of `message`, after a finish that did not fail.
void walk_verdicts(MessageCalls &message, const PluginCalls &calls, const VerdictWalk &walk, VerdictReader &reader);

// The walk, each verdict kept whole.
std::vector<VerdictRead> read_verdicts(MessageCalls &message, const PluginCalls &calls, const VerdictWalk &walk);

} // namespace hostkit
