// daemon.cpp - forking away from the terminal.
#include "daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bmimilter {
namespace {

// A status the daemon could not report, or a daemon that died first.
constexpr int kStartFailed = 3;

void wait_for_report_and_exit(int fd)
{
    unsigned char status = kStartFailed;
    ssize_t got;
    do
        got = read(fd, &status, 1);
    while (got < 0 && errno == EINTR);
    _exit(got == 1 ? status : kStartFailed);
}

} // namespace

bool DaemonStart::become_daemon(std::string *error)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t first = fork();
    if (first < 0) {
        *error = std::string("cannot fork: ") + std::strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (first > 0) {
        close(ready[1]);
        wait_for_report_and_exit(ready[0]);
    }
    close(ready[0]);
    setsid();
    const pid_t second = fork();
    if (second < 0)
        _exit(kStartFailed);
    if (second > 0)
        _exit(0); // the session leader goes; the first process waits on the pipe
    if (chdir("/") != 0) {
        // "/" always exists; staying where we were only keeps a mount busy.
    }
    ready_fd_ = ready[1];
    return true;
}

void DaemonStart::report(int exit_status)
{
    if (ready_fd_ < 0)
        return;
    const unsigned char status = static_cast<unsigned char>(exit_status);
    ssize_t sent;
    do
        sent = ::write(ready_fd_, &status, 1);
    while (sent < 0 && errno == EINTR);
    close(ready_fd_);
    ready_fd_ = -1;
}

void DaemonStart::detach_standard_streams()
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        dup2(null, stream);
    if (null > STDERR_FILENO)
        close(null);
}

} // namespace bmimilter
