// dns_channel.cpp - a c-ares channel run by poll within a deadline.
#include "dns_channel.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace mtahost {
namespace {

// One try of a query waits this long for its server before the next try
// (or the next server); the caller's deadline bounds them all.
constexpr int kTryMilliseconds = 700;
constexpr int kTries = 3;

int milliseconds_of(const timeval &tv) { return static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000); }

bool is_address(int family, std::string_view text)
{
    char copy[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof copy)
        return false;
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, copy, address) == 1;
}

bool is_port(std::string_view text)
{
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535 &&
           text.front() != '0';
}

// One server as the list writes it: a dotted IPv4 address or a bare IPv6
// one, or either with a port, the IPv6 one in brackets then (c-ares takes
// brackets only with a port).  c-ares's own
// reader takes more (a short "1.2.3", a port past 65535 wrapped round, an
// empty one as 53), and would ask a server nobody named.
bool is_server(std::string_view entry)
{
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos || !is_address(AF_INET6, entry.substr(1, close - 1)))
            return false;
        const std::string_view rest = entry.substr(close + 1);
        return rest.starts_with(':') && is_port(rest.substr(1));
    }
    if (is_address(AF_INET6, entry))
        return true;
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
        return is_address(AF_INET, entry);
    return is_address(AF_INET, entry.substr(0, colon)) && is_port(entry.substr(colon + 1));
}

bool is_server_list(std::string_view servers)
{
    for (std::size_t start = 0;;) {
        const std::size_t comma = servers.find(',', start);
        if (!is_server(servers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)))
            return false;
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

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
        status_ = is_server_list(servers) ? ares_set_servers_ports_csv(channel_, servers) : ARES_EBADSTR;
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
