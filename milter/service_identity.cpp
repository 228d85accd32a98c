// service_identity.cpp - looking up and becoming the service's user.
#include "service_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "system_error_text.h"

namespace bmimilter {
namespace {

// The buffer getpwnam_r and getgrnam_r fill; a group with many members
// needs more than sysconf's suggestion, so it grows on ERANGE.
constexpr std::size_t kFirstBuffer = 4096;
// Doubling from 4096 lands exactly on this limit after eight steps, and since the loops test with
// <=, a buffer of 1048576 bytes is still tried before they give up.
constexpr std::size_t kLargestBuffer = 1 << 20;

// The strings in the returned entry point into `buffer`, which is why the caller supplies it: they
// are valid only until it is resized or destroyed. The numeric ids are plain copies.
std::optional<passwd> find_user(const std::string &name, std::vector<char> &buffer)
{
    passwd entry{};
    passwd *found = nullptr;
    for (buffer.resize(kFirstBuffer); buffer.size() <= kLargestBuffer; buffer.resize(buffer.size() * 2))
        if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != ERANGE)
            break;
    // `found` is null for an unknown name, but also when the lookup fails otherwise or the largest
    // buffer is too small, so the caller gets nullopt for all of these.
    return found != nullptr ? std::optional<passwd>(entry) : std::nullopt;
}

// Copies the name into a string of its own, as the entry's text goes with the local buffer.
std::optional<std::string> user_name_of(uid_t uid)
{
    std::vector<char> buffer;
    passwd entry{};
    passwd *found = nullptr;
    for (buffer.resize(kFirstBuffer); buffer.size() <= kLargestBuffer; buffer.resize(buffer.size() * 2))
        if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != ERANGE)
            break;
    return found != nullptr ? std::optional<std::string>(found->pw_name) : std::nullopt;
}

std::optional<gid_t> find_group(const std::string &name)
{
    std::vector<char> buffer;
    group entry{};
    group *found = nullptr;
    for (buffer.resize(kFirstBuffer); buffer.size() <= kLargestBuffer; buffer.resize(buffer.size() * 2))
        if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != ERANGE)
            break;
    return found != nullptr ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
}

} // namespace

std::optional<ServiceIdentity> resolve_service_identity(const MilterOptions &options, std::string *error)
{
    ServiceIdentity identity;
    if (!options.user.empty()) {
        std::vector<char> buffer;
        std::optional<passwd> user = find_user(options.user, buffer);
        if (!user) {
            *error = "--user: there is no user \"" + options.user + "\"";
            return std::nullopt;
        }
        identity.user_name = options.user;
        identity.uid = user->pw_uid;
        identity.gid = user->pw_gid;
    }
    // Runs after the --user block because --group overwrites the gid taken from the user's entry.
    // With --user alone, that gid stays and `socket_gid` remains unset.
    for (auto [name, option, target] : {std::tuple{&options.group, "--group", &identity.gid},
                                        std::tuple{&options.socket_group, "--socket-group", &identity.socket_gid}}) {
        if (name->empty())
            continue;
        *target = find_group(*name);
        if (!*target) {
            *error = std::string(option) + ": there is no group \"" + *name + "\"";
            return std::nullopt;
        }
    }
    // Without --user the process keeps its present effective user, so that one is judged. --user
    // root gives uid 0 as well and needs --allow-root just the same.
    const uid_t serving_uid = identity.uid.value_or(geteuid());
    if (serving_uid == 0 && !options.allow_root) {
        *error = "refusing to serve as root: give --user USER to serve as that user once the socket is set up, "
                 "or --allow-root to serve as root";
        return std::nullopt;
    }
    return identity;
}

bool drop_privileges(const ServiceIdentity &identity, std::string *error)
{
    // Only root may set the group list; anyone else can only stay what it is,
    // which setgid and setuid below check.
    if (geteuid() == 0) {
        // A uid is set together with a gid in resolve_service_identity(), so the dereference for
        // initgroups holds. With --group alone the list shrinks to that one group; with neither it
        // is left as it is.
        const bool listed = identity.uid   ? initgroups(identity.user_name.c_str(), *identity.gid) == 0
                            : identity.gid ? setgroups(1, &*identity.gid) == 0
                                           : true;
        if (!listed) {
            *error = with_system_error("cannot set the supplementary groups");
            return false;
        }
    }
    // The group changes before the user, since a process that has given up root may no longer
    // switch to an arbitrary group.
    if (identity.gid && setgid(*identity.gid) != 0) {
        *error = with_system_error("cannot change to group " + std::to_string(*identity.gid));
        return false;
    }
    // Called as root, setuid replaces the real, effective and saved ids together, which the next
    // check confirms.
    if (identity.uid && setuid(*identity.uid) != 0) {
        *error = with_system_error("cannot change to user " + identity.user_name);
        return false;
    }
    // Both calls are expected to fail. If either succeeds the process is root again, so the caller
    // must not go on serving after false.
    if (identity.uid && *identity.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        *error = "root could be had back after changing to user " + identity.user_name;
        return false;
    }
    return true;
}

std::string acting_user_name()
{
    const uid_t uid = geteuid();
    return user_name_of(uid).value_or(std::to_string(uid));
}

} // namespace bmimilter
