// quiet_steps.cpp - which steps go unanswered (the reasons are in quiet_steps.h).
#include "quiet_steps.h"

namespace bmimilter {

unsigned long quiet_steps_to_ask(unsigned long offered_steps, bool local_socket, bool recipients_answered)
{
    const unsigned long quiet = recipients_answered ? kQuietSteps & ~SMFIP_NR_RCPT : kQuietSteps;
    return local_socket ? offered_steps & quiet : 0;
}

} // namespace bmimilter
