// listener_nodelay.cpp - finding libmilter's listening sockets among the
// process's descriptors.
#include "listener_nodelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bmimilter {
namespace {

// Finds the listening sockets by asking the kernel about each descriptor listed in /proc/self/fd,
// then sets TCP_NODELAY on those that are TCP. A failed query reads as -1, which equals none of
// the values compared with, so a plain file or a descriptor closed since the listing drops out
// without an error.
int socket_option(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

bool is_tcp(int fd)
{
    const int domain = socket_option(fd, SOL_SOCKET, SO_DOMAIN);
    return domain == AF_INET || domain == AF_INET6;
}

} // namespace

std::vector<int> listening_sockets()
{
    // The descriptors first, then the checks: the listing holds a
    // descriptor of its own while it runs.
    std::vector<int> descriptors;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty range, and so no
    // sockets, instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (end != name.c_str() && *end == '\0')
            descriptors.push_back(static_cast<int>(fd));
    }
    std::vector<int> listening;
    for (int fd : descriptors)
        if (socket_option(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM && socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1)
            listening.push_back(fd);
    return listening;
}

int disable_nagle_on_tcp_listeners()
{
    int set = 0;
    const int on = 1;
    for (int fd : listening_sockets())
        if (is_tcp(fd) && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            set++;
    return set;
}

} // namespace bmimilter
