// recipient_user_form.h - the forms of USER_BY_RECIPIENT, read one way by
// the plug-in and by bmicheck --check.
#pragma once

#include <string_view>

namespace mtacli {

enum class RecipientUserForm {
    none,       // empty: every recipient takes USERNAME
    address,    // the whole address
    local_part, // the part before the last @
    domain,     // the part after it
    map,        // what USER_MAP_FILE names
    unknown,    // none of these: the start fails
};

// The words are taken exactly as written: the options reader keeps the
// case of a value, and so does this.
constexpr RecipientUserForm recipient_user_form(std::string_view text)
{
    if (text.empty())
        return RecipientUserForm::none;
    if (text == "address")
        return RecipientUserForm::address;
    if (text == "local_part")
        return RecipientUserForm::local_part;
    if (text == "domain")
        return RecipientUserForm::domain;
    if (text == "map")
        return RecipientUserForm::map;
    return RecipientUserForm::unknown;
}

} // namespace mtacli
