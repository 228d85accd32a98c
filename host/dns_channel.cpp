// dns_channel.cpp - a c-ares channel run by poll within a deadline.
#include "dns_channel.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace mtahost {
namespace {

// One try of a query waits this long for its server before the next try
// (or the next server); the caller's deadline bounds them all.
constexpr int kTryMilliseconds = 700;
constexpr int kTries = 3;

int milliseconds_of(const timeval &tv) { return static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000); }

} // namespace

DnsChannel::DnsChannel(const char *servers) noexcept
{
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.timeout = kTryMilliseconds;
    options.tries = kTries;
    const bool own_servers = servers != nullptr && servers[0] != '\0';
    char no_file[] = "/dev/null";
    if (own_servers) {
        // Neither resolv.conf nor LOCALDOMAIN: the names are asked as
        // they are written, of the servers given.
        options.resolvconf_path = no_file;
        options.domains = nullptr;
        options.ndomains = 0;
        mask |= ARES_OPT_RESOLVCONF | ARES_OPT_DOMAINS;
    }
    status_ = ares_init_options(&channel_, &options, mask);
    if (status_ != ARES_SUCCESS) {
        channel_ = nullptr;
        return;
    }
    if (own_servers)
        status_ = ares_set_servers_ports_csv(channel_, servers);
}

DnsChannel::~DnsChannel()
{
    if (channel_ != nullptr)
        ares_destroy(channel_);
}

void DnsChannel::search(const char *name, int type, ares_callback done, void *context) noexcept
{
    if (status_ != ARES_SUCCESS) {
        done(context, status_, 0, nullptr, 0);
        return;
    }
    ares_search(channel_, name, ns_c_in, type, done, context);
}

void DnsChannel::wait_by(const Deadline &by) noexcept
{
    if (status_ != ARES_SUCCESS)
        return;
    for (;;) {
        timeval next_buffer{};
        const timeval *next = ares_timeout(channel_, nullptr, &next_buffer);
        if (next == nullptr)
            return; // every query has answered
        if (by.passed())
            break;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
        pollfd waits[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i);
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
            if (!readable && !writable)
                continue;
            waits[count].fd = sockets[i];
            waits[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
            waits[count].revents = 0;
            count++;
        }
        int wait = milliseconds_of(*next);
        if (by.bounded())
            wait = std::min(wait, by.poll_milliseconds());
        const int ready = poll(waits, count, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // the tries that timed out
            continue;
        }
        for (nfds_t i = 0; i < count; i++) {
            const short seen = waits[i].revents;
            const bool in = (seen & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool out = (seen & POLLOUT) != 0;
            ares_process_fd(channel_, in ? waits[i].fd : ARES_SOCKET_BAD, out ? waits[i].fd : ARES_SOCKET_BAD);
        }
    }
    ares_cancel(channel_);
}

int eai_of_ares_status(int status)
{
    switch (status) {
    case ARES_SUCCESS:
        return 0;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
        return EAI_NONAME;
    case ARES_ENODATA:
        return EAI_NODATA;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
        return EAI_AGAIN;
    default:
        return EAI_FAIL;
    }
}

} // namespace mtahost
