// local_socket.h - the file of a local (unix-domain) listening socket.
//
// libmilter, asked to, removes a socket file at the path before it binds
// its own, whether a live process answers on it or not; and at stop it
// removes the file only when it does not run as root.  So bmimilter looks
// first: a socket file that takes a connection belongs to a listener that
// lives, and bmimilter refuses to start rather than take its mail; a file
// that is no socket is never replaced either.  A socket file nobody
// listens on was left by a process that died, and libmilter replaces it.
//
// Once libmilter listens, claim() notes which file the socket is (device
// and inode) and gives it the mode and owner asked for; the object removes
// the file at stop if the path still names that socket.  Nothing here
// follows a symbolic link.  The check and libmilter's bind are two steps:
// two processes that start in the same instant can both pass the check,
// which the pid file, locked first, rules out for two bmimilters on one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace bmimilter {

// Whether a local socket may be opened at `path`; false with `*error`
// (which says why) when a process listens on it, when it is no socket, or
// when that cannot be told.
bool local_socket_is_free(const std::string &path, std::string *error);

class LocalSocketFile {
public:
    LocalSocketFile() = default;
    ~LocalSocketFile() { remove(); }
    LocalSocketFile(const LocalSocketFile &) = delete;
    LocalSocketFile &operator=(const LocalSocketFile &) = delete;

    // Takes charge of the socket file at `path` and sets what is given of
    // its mode, owner and group; false with `*error` when the path holds
    // no socket or a change is refused.
    bool claim(const std::string &path, std::optional<unsigned> mode, std::optional<uid_t> owner,
               std::optional<gid_t> group, std::string *error);
    // Removes the file if the path still names the socket claimed; once.
    // `*error` (may be null) says why a removal failed.
    void remove(std::string *error = nullptr);

private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace bmimilter
