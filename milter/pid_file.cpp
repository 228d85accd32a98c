// pid_file.cpp - the locked pid file.
#include "pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "system_error_text.h"

namespace bmimilter {
namespace {

constexpr int kLockAttempts = 3;

// The pid the holder of the lock wrote, or "unknown" while it has not yet.
std::string pid_named_in(int fd)
{
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    pid = pid.substr(0, pid.find_first_not_of("0123456789"));
    return pid.empty() ? "unknown" : pid;
}

// Opens or creates the file, never through a symbolic link in its last
// part, and never a FIFO or device put in its place.  A file with a second
// name is refused too: a hard link made by whoever may write the
// directory would have bmimilter write its pid over that other file (and
// remove the name at stop) with root's rights.
mtahost::Descriptor open_pid_file(const std::string &path, std::string *error)
{
    // O_NONBLOCK: a FIFO must not hold the start up before it is refused.
    mtahost::Descriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.is_open()) {
        *error = errno == ELOOP ? "the pid file " + path + " is a symbolic link, which bmimilter does not follow"
                                : with_system_error("cannot open the pid file " + path);
        return file;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = "the pid file " + path + " is no regular file";
        file.reset();
    } else if (status.st_nlink > 1) {
        *error = "the pid file " + path + " has " + std::to_string(status.st_nlink) +
                 " links, so it is also another file, which bmimilter does not overwrite";
        file.reset();
    }
    return file;
}

// Whether `path` still names the open file `fd`.
bool names_file(const std::string &path, int fd)
{
    struct stat open_file {};
    struct stat named {};
    return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

} // namespace

bool PidFile::lock(const std::string &path, std::string *error)
{
    // A bmimilter that stops removes its file while it still holds the
    // lock: one that opened the file just before locks a file no longer
    // at the path, and opens the path again.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        mtahost::Descriptor file = open_pid_file(path, error);
        if (!file.is_open())
            return false;
        if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK ? "the pid file " + path + " is held by the bmimilter with pid " +
                                                pid_named_in(file.get()) + ": it is running already"
                                          : with_system_error("cannot lock the pid file " + path);
            return false;
        }
        if (names_file(path, file.get())) {
            path_ = path;
            file_ = std::move(file);
            return true;
        }
    }
    *error = "the pid file " + path + " keeps being replaced while bmimilter locks it";
    return false;
}

bool PidFile::write(std::string *error)
{
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(file_.get(), 0) != 0 || pwrite(file_.get(), text.data(), text.size(), 0) != ssize_t(text.size())) {
        *error = with_system_error("cannot write the pid file " + path_);
        return false;
    }
    return true;
}

PidFile::~PidFile()
{
    if (!file_.is_open())
        return;
    if (names_file(path_, file_.get()) && unlink(path_.c_str()) != 0 && ftruncate(file_.get(), 0) != 0) {
        // Neither removed nor emptied: the lock, gone with the descriptor,
        // still tells the next bmimilter that the pid in it is stale.
    }
}

} // namespace bmimilter
