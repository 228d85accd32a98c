// user_groups.h - a message's recipients grouped by spamd user, one
// verdict a group.
//
// bmiEndBody groups the recipients once per message, before its first
// request:
//  - bmiSetMessageUser named a user: one group, that user, every
//    recipient;
//  - no USER_BY_RECIPIENT: one group, USERNAME, every recipient; nothing
//    is allocated and nothing logged, so the request is the one a system
//    without the setting makes;
//  - else each recipient's user (recipient_user.h) picks its group, the
//    groups in the order of their first recipient as the host added it.
//    The first MAX_USER_GROUPS - 1 users other than USERNAME get groups of
//    their own; every other recipient goes with USERNAME's group, made
//    when one is needed, and the first such recipient of a message is
//    named in a line at debug level 1 (one line a message, however many
//    follow it).
// The first group's verdict is the message itself; each further group
// gets a verdict record of its own (records.h), all of them in one
// allocation the message owns, linked in group order from the message.
// Every recipient node moves to its group's list, newest first within the
// group as the message's own list is.  A message of one group allocates
// nothing here.
#pragma once

#include <string_view>

#include "bmi_spamassassin.h"
#include "records.h"
#include "settings.h"

namespace mtacli {

// The most groups a message may have: MAX_USER_GROUPS's ceiling.
inline constexpr int kMostUserGroups = setting("MAX_USER_GROUPS").high;

// The groups of `message`, made once; later calls do nothing.  0, or
// BMI_E_NO_MEMORY when the further verdicts cannot be allocated: then the
// message is as it was but for the failure text, nothing has been sent,
// and a later call groups it again.
BmiError make_user_groups(BmiMessage &message);

// The further verdicts, their recipients and whatever connection they
// still hold: bmiFreeMessage's part.  The message's own fields stay.
void release_user_groups(BmiMessage &message);

// The user a verdict is judged for, kept NUL-terminated.
void set_verdict_user(BmiMessage &verdict, std::string_view user);

// For the loops over a message's verdicts: the message, then each
// further one.
template <typename Visit> void for_each_verdict(BmiMessage &message, Visit visit)
{
    for (BmiMessage *verdict = &message; verdict != nullptr; verdict = verdict->next_verdict)
        visit(*verdict);
}

} // namespace mtacli
