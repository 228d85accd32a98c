// call_failure.h - the first call of a message that failed, as both
// programs report it: the call's name, its code, and the plug-in's own
// text for it from bmiCreateStrFromError.
#pragma once

#include <string>

#include "bmi_spamassassin.h"

namespace hostkit {

struct CallFailure {
    const char *call = nullptr; // the interface's name, "bmiEndBody"; null while no call failed
    BmiError code = 0;
    std::string text; // the plug-in's text; empty when it has none (or there was no message to ask)
};

// "bmiEndBody failed with code -1: Error connecting to SpamAssassin server",
// without the colon and text when the plug-in gave none.  The code is shown
// signed: the plug-in's failures are -1 and its system errors errno
// values, and 4294967295 would hide that.
std::string failure_sentence(const CallFailure &failure);

} // namespace hostkit
