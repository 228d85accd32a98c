// private_network.cpp - unshare, the loopback's flags, one sysctl.
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace load {
namespace {

// Reads errno, so it has to run before any other call that could change it, such as the close() in
// bring_up_loopback().
std::string failed(const std::string &step) { return step + ": " + std::strerror(errno); }

std::string bring_up_loopback()
{
    // No datagram is sent; the socket is only a handle for the ioctls. It belongs to the namespace
    // it is created in, so it must be made after unshare.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed("socket for the loopback's flags");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    // The current flags are read first because SIOCSIFFLAGS replaces the whole set, and only
    // IFF_UP is to change.
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        failure = failed("SIOCGIFFLAGS lo");
    request.ifr_flags |= IFF_UP;
    if (failure.empty() && ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        failure = failed("SIOCSIFFLAGS lo up");
    close(fd);
    return failure;
}

} // namespace

// A failure after unshare does not undo it: the caller is then already in the new namespace.
std::string enter_private_network(bool no_reuse)
{
    if (unshare(CLONE_NEWNET) != 0)
        return failed("unshare(CLONE_NEWNET), which needs root");
    if (std::string failure = bring_up_loopback(); !failure.empty())
        return failure;
    if (no_reuse) {
        // /proc/sys/net shows the namespace of the thread that opens it.
        std::ofstream setting("/proc/sys/net/ipv4/tcp_tw_reuse");
        // The stream buffers the text, so a refusal by the kernel shows only at the flush.
        if (!(setting << "0\n") || !setting.flush())
            return "cannot set net.ipv4.tcp_tw_reuse to 0 in the new namespace";
    }
    return {};
}

} // namespace load
