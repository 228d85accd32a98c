// bearer_token.h - the token --metrics-token-file asks of a scrape.
//
// The file holds the token on its first line; blanks and the line end
// around it are not part of it, and an empty token is refused, as it
// would let anyone in.  A request brings it as "Authorization: Bearer
// TOKEN" (RFC 6750); the comparison takes the same time whatever the
// token and however much of it matches, so timing tells nothing of it.
// The token is never logged: errors name the file, never its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

// The token of `path`, or nullopt with `*error`.
std::optional<std::string> read_bearer_token(const std::string &path, std::string *error);

// Whether the Authorization header `authorization` (null: none) carries
// `token`.
bool carries_bearer_token(const char *authorization, std::string_view token);

// Equal, in a time that depends on the lengths alone.
bool same_in_constant_time(std::string_view a, std::string_view b);

} // namespace bmimilter
