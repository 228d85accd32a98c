// pool.cpp - building the pool at start-up, and its shared turn and marks.
#include "pool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "debug_gate.h"
#include "error_text.h"
#include "host_list.h"
#include "result_codes.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

constexpr std::string_view kHostNotResolvableText = "Cannot find address for SpamAssassin socks host";

// Written whatever the debug level, as for a single HOST: a daemon that
// cannot be found is a start-up failure an operator must be able to see.
BmiError entry_not_usable(const HostEntry &entry, int res_errno)
{
    debug_write_line("Cannot find host %.*s, res_errno=%d\n", static_cast<int>(entry.text.size()), entry.text.data(),
                     res_errno);
    return fail_with(global_error_message, kHostNotResolvableText, kHostNotResolvable);
}

// "192.0.2.7:783" or "[2001:db8::7]:783".
void show_address(DaemonAddress &daemon)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (daemon.family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(daemon.address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        std::snprintf(daemon.shown, sizeof daemon.shown, "%s:%u", text, ntohs(in.sin_port));
    } else {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(daemon.address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        std::snprintf(daemon.shown, sizeof daemon.shown, "[%s]:%u", text, ntohs(in6.sin6_port));
    }
}

class PoolBuilder {
public:
    explicit PoolBuilder(BmiSystem &system) : system_(system) {}

    BmiError add(const HostEntry &entry)
    {
        entry_++;
        if (!entry.valid)
            return entry_not_usable(entry, EAI_NONAME);
        if (entry.form == HostEntryForm::local_socket)
            return add_local_socket(entry);
        return add_addresses(entry);
    }

private:
    BmiError add_local_socket(const HostEntry &entry)
    {
        sockaddr_un local{};
        if (entry.host.size() >= sizeof local.sun_path || system_.pool_size >= kMostDaemons)
            return entry_not_usable(entry, EAI_OVERFLOW);
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, entry.host.data(), entry.host.size());
        DaemonAddress &daemon = system_.pool[system_.pool_size++];
        std::memcpy(&daemon.address, &local, sizeof local);
        daemon.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + entry.host.size() + 1);
        daemon.family = AF_UNIX;
        daemon.entry = entry_;
        std::snprintf(daemon.shown, sizeof daemon.shown, "%.*s", static_cast<int>(entry.host.size()),
                      entry.host.data());
        set_text(daemon.name, entry.host);
        terminate(daemon.name);
        return 0;
    }

    BmiError add_addresses(const HostEntry &entry)
    {
        const std::string host(entry.host);
        // 0 until PORT is read (finish_pool): an entry's own port is never 0.
        const uint16_t port = entry.port >= 0 ? static_cast<uint16_t>(entry.port) : 0;
        sockaddr_storage found[kMostDaemons];
        int res_errno = 0;
        const int room = kMostDaemons - system_.pool_size;
        const int count = room > 0 ? zel_resolve_stream(host.c_str(), port, found, room, &res_errno) : 0;
        if (count <= 0)
            return entry_not_usable(entry, room > 0 ? res_errno : EAI_OVERFLOW);
        for (int i = 0; i < count; i++) {
            DaemonAddress &daemon = system_.pool[system_.pool_size++];
            daemon.address = found[i];
            daemon.family = found[i].ss_family;
            daemon.length = daemon.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            daemon.entry = entry_;
            set_text(daemon.name, entry.host);
            terminate(daemon.name);
        }
        if (logs_progress(system_))
            debug_write_line("Host %.*s specified: %d address%s\n", static_cast<int>(entry.text.size()),
                             entry.text.data(), count, count == 1 ? "" : "es");
        return 0;
    }

    BmiSystem &system_;
    int entry_ = 0; // which entry the addresses come from, counted from 1
};

in_port_t &port_of(DaemonAddress &daemon)
{
    return daemon.family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(daemon.address).sin6_port
                                     : reinterpret_cast<sockaddr_in &>(daemon.address).sin_port;
}

} // namespace

BmiError build_pool(BmiSystem &system)
{
    HostEntry entries[kMostHostEntries];
    const int count = split_host_list(text_of(system.daemon), entries, kMostHostEntries);
    if (count > kMostHostEntries) {
        debug_write_line("HOST lists %d entries; at most %d are used\n", count, kMostHostEntries);
        return fail_with(global_error_message, kHostNotResolvableText, kHostNotResolvable);
    }
    PoolBuilder builder(system);
    for (int i = 0; i < count; i++)
        if (const BmiError failure = builder.add(entries[i]); failure != 0)
            return failure;
    return 0;
}

BmiError finish_pool(BmiSystem &system)
{
    const bool through_socks = system.socks_host.length > 0;
    int kept = 0;
    for (int i = 0; i < system.pool_size; i++) {
        DaemonAddress &daemon = system.pool[i];
        if (daemon.family == AF_UNIX) {
            if (through_socks) {
                debug_write_line("Local socket %s cannot be reached through SOCKS_HOST %s\n", daemon.shown,
                                 system.socks_host.body);
                return fail_with(global_error_message, kHostNotResolvableText, kHostNotResolvable);
            }
        } else {
            if (port_of(daemon) == 0)
                port_of(daemon) = system.daemon_port;
            show_address(daemon);
        }
        // Through SOCKS a daemon is named by its text and the SOCKS server
        // resolves it, so each entry is one try, not one per address.
        if (through_socks && kept > 0 && system.pool[kept - 1].entry == daemon.entry)
            continue;
        if (kept != i)
            system.pool[kept] = daemon;
        kept++;
    }
    system.pool_size = kept;
    return 0;
}

int64_t monotonic_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int first_daemon(const BmiSystem &system)
{
    const uint32_t turn = std::atomic_ref<uint32_t>(system.next_daemon).fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(turn % static_cast<uint32_t>(system.pool_size));
}

bool marked_down(const DaemonAddress &daemon, int64_t now)
{
    return std::atomic_ref<int64_t>(daemon.down_until_ms).load(std::memory_order_relaxed) > now;
}

bool all_marked_down(const BmiSystem &system, int64_t now)
{
    for (int i = 0; i < system.pool_size; i++)
        if (!marked_down(system.pool[i], now))
            return false;
    return true;
}

void mark_down(const BmiSystem &system, const DaemonAddress &daemon, int64_t now)
{
    if (system.host_retry <= 0)
        return;
    std::atomic_ref<int64_t>(daemon.down_until_ms)
        .store(now + static_cast<int64_t>(system.host_retry) * 1000, std::memory_order_relaxed);
}

} // namespace mtacli
