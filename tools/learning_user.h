// learning_user.h - which spamd user a message is learnt for.
//
// The one place that decides it: --user when given; otherwise the user
// the plug-in maps the message's first recipient to (the first one handed
// to bmiAccumulateTO), so that spamd learns into the preferences that
// judge that recipient's mail.  A plug-in that does not map recipients
// (bmiMapRecipientUser missing, or answering BMI_E_NOT_SUPPORTED), a
// mapping to no user, or a call that fails leaves it to the plug-in, which
// then takes USERNAME of the options file, as a check of the message would.
#pragma once

#include <optional>
#include <string>

#include "calling_order.h"
#include "mapped_user.h"
#include "plugin_loader.h"

namespace bmicheck {

struct LearningUsers {
    std::optional<std::string> user; // --user
};

// The user a message handed over with `envelope` is learnt for; none for
// the options file's USERNAME.
inline std::optional<std::string> learning_user(const LearningUsers &users, const hostkit::PluginCalls &calls,
                                                const BmiSystem *system, const hostkit::Envelope &envelope)
{
    if (users.user)
        return users.user;
    if (envelope.recipients.empty())
        return std::nullopt;
    // As given, as bmiAccumulateTO is given it: the plug-in reads both the
    // same way.
    std::optional<std::string> user = hostkit::mapped_user(calls, system, envelope.recipients.front());
    if (!user || user->empty())
        return std::nullopt;
    return user;
}

} // namespace bmicheck
