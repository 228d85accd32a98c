// recipient_user.cpp - one recipient's spamd user.
#include "recipient_user.h"

#include <algorithm>

#include "debug_gate.h"
#include "user_map.h"
#include "safe_user.h"
#include "text_trim.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

// Blanks off both ends, then one pair of angle brackets, lower-cased into
// `out`.
std::string_view bare_address(std::string_view recipient, char *out)
{
    recipient = trimmed(recipient);
    if (recipient.size() >= 2 && recipient.front() == '<' && recipient.back() == '>')
        recipient = recipient.substr(1, recipient.size() - 2);
    // `out` must have room for VSTRING_MAX bytes; no terminator is written, so the length lives in
    // the view alone.
    const std::size_t length = std::min<std::size_t>(recipient.size(), VSTRING_MAX);
    for (std::size_t i = 0; i < length; i++) {
        // Only ASCII letters change, whatever the locale; bytes of UTF-8 characters pass through
        // untouched.
        const char c = recipient[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return {out, length};
}

std::string_view user_by_form(const BmiSystem &system, RecipientUserForm form, std::string_view address)
{
    // Searching from the end keeps a quoted "@" in the local part: "a@b"@example.org splits before
    // example.org.
    const std::size_t at = address.rfind('@');
    switch (form) {
    case RecipientUserForm::address:
        return address;
    case RecipientUserForm::local_part:
        return at == std::string_view::npos ? address : address.substr(0, at);
    case RecipientUserForm::domain:
        return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    case RecipientUserForm::map:
        return user_from_map(system, address);
    case RecipientUserForm::none:
    case RecipientUserForm::unknown:
        break;
    }
    return {};
}

} // namespace

RecipientUserForm recipient_user_form(const BmiSystem &system)
{
    // Folding unknown into none here lets callers test for one value.
    return system.user_form == RecipientUserForm::unknown ? RecipientUserForm::none : system.user_form;
}

std::string_view recipient_user(const BmiSystem &system, std::string_view recipient, RecipientUserSpace &space)
{
    const RecipientUserForm form = recipient_user_form(system);
    const std::string_view username = text_of(system.username);
    if (form == RecipientUserForm::none)
        return username;
    // The cut precedes the bracket removal, so an over-long "<...>" loses its ">" and keeps its
    // "<". It also bounds the length logged below.
    recipient = recipient.substr(0, std::min<std::size_t>(recipient.size(), VSTRING_MAX));
    const std::string_view user = user_by_form(system, form, bare_address(recipient, space.address));
    // The check covers all forms, the map's answer included; USERNAME is returned without it.
    if (is_safe_user(user))
        return user;
    if (logs_progress(system))
        debug_write_line("Recipient %.*s maps to no user a request may name; it takes USERNAME\n",
                         static_cast<int>(recipient.size()), recipient.data());
    return username;
}

} // namespace mtacli
