// message_skip.h - the messages that go on unchecked.
//
// A message is skipped (it goes on unchecked, spamd never sees it) when
// its client authenticated and --skip-authenticated is given, when the
// client's address lies in --skip-networks, or when it is larger than
// --skip-larger-than.  The first two are known at the envelope sender, the
// size only as the message comes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client_networks.h"

namespace bmimilter {

struct SkipRules {
    bool authenticated = false;
    std::optional<ClientNetworks> networks;
    std::optional<std::uint64_t> larger_than; // bytes of header and body
};

// Why a message of this client is skipped ("authenticated as alice",
// "client in --skip-networks"), or empty when it is checked.
// `authenticated_as`: the {auth_authen} macro, null or empty when the
// client did not authenticate.
std::string client_skip_reason(const SkipRules &rules, const char *authenticated_as, std::string_view client_address);

// Why a message of `bytes` is skipped ("larger than 100000 bytes"), or
// empty when it is checked.
std::string size_skip_reason(const SkipRules &rules, std::uint64_t bytes);

} // namespace bmimilter
