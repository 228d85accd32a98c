// message_skip.cpp - the reasons to let a message go on unchecked.
#include "message_skip.h"

namespace bmimilter {

std::string client_skip_reason(const SkipRules &rules, const char *authenticated_as, std::string_view client_address)
{
    // The pointer is tested before its first character is read; an empty name falls through to the
    // network rule.
    if (rules.authenticated && authenticated_as != nullptr && *authenticated_as != '\0')
        return std::string("authenticated as ") + authenticated_as;
    if (rules.networks && rules.networks->contains(client_address))
        return "client in --skip-networks";
    return {};
}

std::string size_skip_reason(const SkipRules &rules, std::uint64_t bytes)
{
    // Message::count() passes the running total, so the piece that first exceeds the limit
    // triggers the skip; a total equal to it does not.
    if (rules.larger_than && bytes > *rules.larger_than)
        return "larger than " + std::to_string(*rules.larger_than) + " bytes";
    return {};
}

} // namespace bmimilter
