// transaction_user.h - the spamd user an SMTP transaction is judged for,
// and the recipients of other users that --defer-other-users sends back.
//
// A milter gives a message one verdict.  When the options file maps
// recipients to spamd users (bmiMapRecipientUser answers BMI_OK), the
// first recipient bmimilter lets through names the user that judges the
// whole message: the plug-in is told so with bmiSetMessageUser before
// bmiEndBody and makes one request.  With --defer-other-users a later
// recipient whose user differs is answered 452 4.5.3 at RCPT: the client
// brings it again in a transaction of its own, so every transaction holds
// the recipients of one user.  Without the mapping (BMI_E_NOT_SUPPORTED,
// or a plug-in older than the call) a transaction has no user, nothing is
// deferred, and the plug-in is not told anything.
//
// Postfix and Sendmail call a milter's RCPT step only for the recipients
// their own checks accepted; one they refused reaches a milter only when
// it asks for SMFIP_RCPT_REJ, which bmimilter does not, and comes with
// {rcpt_mailer} "error".  Such a recipient names no user and is never
// deferred.  A milter behind this one may still refuse the first
// recipient after it has named the user: every recipient let through
// then has that user all the same, so the verdict holds for each one that
// is delivered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mapped_user.h"
#include "plugin_loader.h"

namespace bmimilter {

// The user a recipient (without angle brackets) maps to: the kit's.
using hostkit::mapped_user;

// Whether `system` maps recipients to users at all: its answer does not
// depend on the recipient.
bool maps_recipients(const hostkit::PluginCalls &calls, const BmiSystem *system);

// What decides a recipient's answer besides its user.
struct RecipientRules {
    bool defer_other_users = false; // --defer-other-users
    bool refused_by_mta = false;    // the MTA shows a recipient it refused itself
};

// What a recipient is answered at RCPT.
enum class RecipientAnswer {
    go_on,
    defer, // 452 4.5.3: another user's, to come in a transaction of its own
};

// The reply of a deferred recipient, as smfi_setreply takes it.
inline constexpr const char *kDeferredCode = "452";
inline constexpr const char *kDeferredStatus = "4.5.3";
inline constexpr const char *kDeferredText = "Recipient of another spamd user, try again in a transaction of its own";

// One transaction's recipients as they come, for the user that judges it.
class TransactionUser {
public:
    // Whether take() needs the next recipient's user: for the first one let
    // through, and for every one under --defer-other-users.
    bool wants_user_of_next(bool defer_other_users) const { return !anchored_ || defer_other_users; }

    // One recipient: `user` is what mapped_user() gave for it (looked at
    // only where wants_user_of_next() said so).
    RecipientAnswer take(const std::optional<std::string> &user, const RecipientRules &rules);

    // The user the transaction is judged for: the first recipient's that
    // was let through, when the system maps recipients; none otherwise.
    const std::optional<std::string> &user() const { return user_; }

private:
    bool anchored_ = false; // a recipient has been let through
    std::optional<std::string> user_;
};

// The line bmimilter logs at start and at a reload when --defer-other-users
// is given and `system` maps no recipients, so the option does nothing;
// empty otherwise.
std::string idle_deferral_note(bool defer_other_users, const hostkit::PluginCalls &calls, const BmiSystem *system);

} // namespace bmimilter
