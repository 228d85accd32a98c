// recipient_user.h - which spamd user judges one recipient, under
// USER_BY_RECIPIENT.
//
// The recipient is taken as the host handed it to bmiAccumulateTO (at most
// a vstring's worth) and made a bare address: blanks around it and one
// pair of angle brackets removed, lower-cased.  Then, by the form:
//   address     all of it
//   local_part  what stands before its last "@" (all of it without one)
//   domain      what stands after its last "@" (none without one)
//   map         what USER_MAP_FILE names for it (user_map.h)
// A recipient that maps to nothing, or to a name that may not stand on a
// User line (safe_user.h), takes USERNAME, with a line at debug level 1
// naming the recipient; the debug log escapes its control bytes, so the
// envelope cannot forge a line.  Without USER_BY_RECIPIENT (or with a form
// the start-up did not accept) every recipient takes USERNAME, silently.
#pragma once

#include <string_view>

#include "mtahost.h"
#include "recipient_user_form.h"
#include "records.h"

namespace mtacli {

// The form USER_BY_RECIPIENT holds; none when it is empty (or holds a
// word the start-up refused).
RecipientUserForm recipient_user_form(const BmiSystem &system);

// Whether recipients map to users at all.
inline bool maps_recipients(const BmiSystem &system) { return recipient_user_form(system) != RecipientUserForm::none; }

// Where one recipient's user is worked out; the user handed out may lie
// in it, so it must outlive the view.
struct RecipientUserSpace {
    char address[VSTRING_MAX];
};

// The user of `recipient`: a view into `space`, the map or the system;
// empty for USERNAME's empty name (no User line).
std::string_view recipient_user(const BmiSystem &system, std::string_view recipient, RecipientUserSpace &space);

} // namespace mtacli
