// users.cpp - which spamd user judges a recipient, and a message judged
// for one user.
//
// Placeholder of the interface: no mapping yet, so every recipient takes
// USERNAME; the grouping by user comes with the mapping.
#include <cstring>

#include "bmi_spamassassin.h"
#include "export.h"
#include "records.h"
#include "vstring_text.h"

BMI_EXPORT BmiError bmiMapRecipientUser(const BmiSystem *system, const char *recipient, char *user, unsigned size)
{
    if (system == nullptr || recipient == nullptr || user == nullptr || size < VSTRING_MAX + 1)
        return BMI_E_BAD_ARGUMENT;
    const std::string_view name = mtacli::text_of(system->username);
    std::memcpy(user, name.data(), name.size());
    user[name.size()] = '\0';
    return BMI_E_NOT_SUPPORTED;
}

BMI_EXPORT BmiError bmiSetMessageUser(BmiMessage *message, const char *)
{
    return message == nullptr ? BMI_E_BAD_ARGUMENT : 0;
}

BMI_EXPORT const char *bmiVerdictAccessUser(const BmiVerdict *verdict) { return verdict == nullptr ? nullptr : ""; }
