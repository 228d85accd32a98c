// service_identity.h - the user and groups bmimilter serves as.
//
// The names of --user, --group and --socket-group are looked up in the
// user and group databases at start, before anything is set up, so that a
// mistyped name stops the start before a socket exists.  bmimilter started
// as root refuses to serve as root unless it is told to (--allow-root):
// the plug-in parses mail from the network.
//
// drop_privileges() comes once the socket and the pid file are set up, as
// a milter conventionally does it: USER's supplementary groups, then the
// group, then the user; it then checks that root cannot be had back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "milter_options.h"

namespace bmimilter {

struct ServiceIdentity {
    std::string user_name;           // empty: no --user
    std::optional<uid_t> uid;        // --user's
    std::optional<gid_t> gid;        // --group's, else --user's own group
    std::optional<gid_t> socket_gid; // --socket-group's
};

// The ids of the names in `options`; nullopt with `*error` for a name that
// is not known, or for root without --allow-root.
std::optional<ServiceIdentity> resolve_service_identity(const MilterOptions &options, std::string *error);

// Becomes `identity`; a no-op when it names neither user nor group.
bool drop_privileges(const ServiceIdentity &identity, std::string *error);

// The name of the user this process acts as (its effective user id), or
// the id in decimal when the user database has no name for it: after
// --user, files such as the options file at a reload are read as this user.
std::string acting_user_name();

} // namespace bmimilter
