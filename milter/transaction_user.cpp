// transaction_user.cpp - the transaction's user and the RCPT answer.
#include "transaction_user.h"

namespace bmimilter {
namespace {

// Any address serves: whether a system maps is not a matter of the
// recipient.
constexpr const char *kProbeRecipient = "postmaster";

} // namespace

bool maps_recipients(const hostkit::PluginCalls &calls, const BmiSystem *system)
{
    return mapped_user(calls, system, kProbeRecipient).has_value();
}

RecipientAnswer TransactionUser::take(const std::optional<std::string> &user, const RecipientRules &rules)
{
    if (rules.refused_by_mta)
        return RecipientAnswer::go_on;
    if (!anchored_) {
        anchored_ = true;
        user_ = user;
        return RecipientAnswer::go_on;
    }
    if (rules.defer_other_users && user_ && user && *user != *user_)
        return RecipientAnswer::defer;
    return RecipientAnswer::go_on;
}

std::string idle_deferral_note(bool defer_other_users, const hostkit::PluginCalls &calls, const BmiSystem *system)
{
    if (!defer_other_users || maps_recipients(calls, system))
        return "";
    return "--defer-other-users defers no recipient: the options file maps no recipients to spamd users "
           "(USER_BY_RECIPIENT)";
}

} // namespace bmimilter
