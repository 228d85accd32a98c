// users.cpp - which spamd user judges a recipient, a message judged for
// one user, and the user of each verdict.
//
// The mapping is recipient_user.h's and the grouping user_groups.h's;
// these calls hand them to the host.  bmiMapRecipientUser reads a
// recipient as bmiAccumulateTO keeps it (at most a vstring's worth), so a
// host that asks at RCPT time gets the user the grouping will find.
#include <cstring>
#include <string_view>

#include "bmi_spamassassin.h"
#include "export.h"
#include "recipient_user.h"
#include "records.h"
#include "user_groups.h"
#include "safe_user.h"
#include "vstring_text.h"

BMI_EXPORT BmiError bmiMapRecipientUser(const BmiSystem *system, const char *recipient, char *user, unsigned size)
{
    using namespace mtacli;
    if (system == nullptr || recipient == nullptr || user == nullptr || size < VSTRING_MAX + 1)
        return BMI_E_BAD_ARGUMENT;
    RecipientUserSpace space;
    const std::string_view name =
        recipient_user(*system, std::string_view(recipient, strnlen(recipient, VSTRING_MAX)), space);
    std::memcpy(user, name.data(), name.size());
    user[name.size()] = '\0';
    return maps_recipients(*system) ? 0 : BMI_E_NOT_SUPPORTED;
}

BMI_EXPORT BmiError bmiSetMessageUser(BmiMessage *message, const char *user)
{
    using namespace mtacli;
    if (message == nullptr || message->body_ended)
        return BMI_E_BAD_ARGUMENT;
    const std::string_view username = text_of(message->system->username);
    if (user == nullptr) {
        message->user_chosen = false;
        set_verdict_user(*message, username);
        return 0;
    }
    // Never read more of the host's text than a name may hold.
    const std::string_view name(user, strnlen(user, VSTRING_MAX + 1));
    if (!name.empty() && name != username && !is_safe_user(name))
        return BMI_E_BAD_ARGUMENT;
    message->user_chosen = true;
    set_verdict_user(*message, name);
    return 0;
}

BMI_EXPORT const char *bmiVerdictAccessUser(const BmiVerdict *verdict)
{
    return verdict == nullptr ? nullptr : verdict->user.body;
}
