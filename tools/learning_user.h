// learning_user.h - which spamd user a message is learnt for.
//
// The one place that decides it, so that a mapping of recipients to spamd
// users can take over here: today it is --user when given, otherwise no
// user, and the plug-in then takes USERNAME of the options file, as a
// check of the message would.
#pragma once

#include <optional>
#include <string>

#include "calling_order.h"
#include "message_source.h"

namespace bmicheck {

struct LearningUsers {
    std::optional<std::string> user; // --user
};

// The user `message` (handed over with `envelope`) is learnt for; none for
// the options file's USERNAME.
inline std::optional<std::string> learning_user(const LearningUsers &users, const hostkit::Envelope &envelope,
                                                const WireMessage &message)
{
    (void)envelope;
    (void)message;
    return users.user;
}

} // namespace bmicheck
