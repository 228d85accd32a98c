// deployment_check.h - bmicheck --check: is this deployment ready?
//
// Reviews the options file (see options_review.h), starts the plug-in's
// system, then sends a built-in GTUBE message and a built-in plain message
// through it and says plainly whether the daemon answered, with which
// verdicts and how fast.  The deployment works when GTUBE comes back as
// spam and the plain message does not.
//
// Exit status: 0 it works; 3 the daemon cannot be reached or answers
// wrongly; a start-up that fails ends as plugin_start.h says (2 for a
// plug-in that cannot be loaded or refuses the options file, 3 for an
// unresolvable HOST).
#pragma once

#include <string>

#include "cli_options.h"
#include "message_source.h"
#include "options_review.h"

namespace bmicheck {

int run_deployment_check(const CliOptions &cli, const hostkit::OptionsFile &options);

// The two built-in messages, with a Date header for `now` (seconds since
// the epoch), as the raw text of a message file.
std::string gtube_message(long long now);
std::string plain_message(long long now);

} // namespace bmicheck
