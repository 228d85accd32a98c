// local_socket.cpp - looking at, claiming and removing a local socket file.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mtahost.hpp"
#include "system_error_text.h"

namespace bmimilter {

bool local_socket_is_free(const std::string &path, std::string *error)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return true; // nothing there, or a directory libmilter then names with its reason
    if (!S_ISSOCK(status.st_mode)) {
        *error = path + " is no socket, and bmimilter does not replace it";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return true; // too long to connect to, and too long for libmilter to bind: it says so
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a listener whose queue is full answers EAGAIN at once,
    // and is as alive as one that accepts.
    mtahost::Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe.is_open()) {
        *error = with_system_error("cannot make a socket to look at " + path);
        return false;
    }
    if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int failure = errno;
        if (failure == ECONNREFUSED)
            return true; // left by a process that is gone
        if (failure != EAGAIN && failure != EINPROGRESS) {
            *error = "cannot tell whether a process listens on " + path + ": " + std::strerror(failure);
            return false;
        }
    }
    *error = "another process listens on " + path + ", and bmimilter leaves it alone";
    return false;
}

bool LocalSocketFile::claim(const std::string &path, std::optional<unsigned> mode, std::optional<uid_t> owner,
                            std::optional<gid_t> group, std::string *error)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        *error = "no socket at " + path + " after listening on it";
        return false;
    }
    path_ = path;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    if ((owner || group) && fchownat(AT_FDCWD, path.c_str(), owner ? *owner : uid_t(-1), group ? *group : gid_t(-1),
                                     AT_SYMLINK_NOFOLLOW) != 0) {
        *error = with_system_error("cannot change the owner of the socket " + path);
        return false;
    }
    if (mode && fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(*mode), AT_SYMLINK_NOFOLLOW) != 0) {
        *error = with_system_error("cannot change the mode of the socket " + path);
        return false;
    }
    return true;
}

void LocalSocketFile::remove(std::string *error)
{
    if (path_.empty())
        return;
    struct stat status {};
    const bool still_ours = lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                            status.st_dev == device_ && status.st_ino == inode_;
    if (still_ours && unlink(path_.c_str()) != 0 && errno != ENOENT && error != nullptr)
        *error = with_system_error("cannot remove the socket " + path_);
    path_.clear();
}

} // namespace bmimilter
