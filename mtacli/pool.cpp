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

#include "address_text.h"
#include "counter_rows.h"
#include "counters.h"
#include "debug_gate.h"
#include "error_text.h"
#include "host_list.h"
#include "in_flight.h"
#include "settings.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

constexpr std::string_view kHostNotResolvableText = "Cannot find address for SpamAssassin socks host";

BmiError not_resolvable() { return fail_with(global_error_message, kHostNotResolvableText, BMI_E_HOST_NOT_FOUND); }

// ---- a single HOST ---------------------------------------------------------

// The whole text for the log.  printf stops at a NUL, so each NUL is
// written out as the log writes every other control byte, "\x00".
struct ShownHost {
    char text[4 * VSTRING_MAX + 1];
    explicit ShownHost(const vstring &daemon)
    {
        std::size_t n = 0;
        for (int32_t i = 0; i < daemon.length && i < VSTRING_MAX; i++) {
            if (daemon.body[i] == '\0') {
                std::memcpy(text + n, "\\x00", 4);
                n += 4;
            } else {
                text[n++] = daemon.body[i];
            }
        }
        text[n] = '\0';
    }
};

// Written whatever the debug level: a daemon that cannot be found is the
// one start-up failure an operator must be able to see.
BmiError host_not_found(const vstring &daemon, int res_errno)
{
    const ShownHost shown(daemon);
    debug_write_line("Cannot find host %s, res_errno=%d\n", shown.text, res_errno);
    return not_resolvable();
}

bool holds_nul(const vstring &text)
{
    return std::memchr(text.body, '\0', static_cast<std::size_t>(text.length)) != nullptr;
}

// The pool of one: its IPv4 address, and HOST's text (brackets blanked)
// as its name for SOCKS.  The port comes with PORT (finish_pool).
void add_single_daemon(BmiSystem &system, in_addr_t address)
{
    DaemonAddress &daemon = system.pool[0];
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    std::memcpy(&daemon.address, &in, sizeof in);
    daemon.length = sizeof in;
    daemon.family = AF_INET;
    daemon.entry = 1;
    daemon.name = system.daemon;
    system.pool_size = 1;
}

// A name: its first IPv4 address.
BmiError use_host_name(BmiSystem &system)
{
    if (logs_progress(system))
        debug_write_line("Host %s specified\n", system.daemon.body);
    int res_errno = 0;
    const hostent *entry = zel_gethostbyname(system.daemon.body, &res_errno);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return host_not_found(system.daemon, res_errno);
    in_addr_t address;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    add_single_daemon(system, address);
    return 0;
}

// A literal: read with its brackets blanked, which HOST then keeps.  One
// that reads as no address ("3mail.example") is a name after all, and the
// resolver asks no server about a text that cannot be one ("[bad]").
BmiError use_address_literal(BmiSystem &system)
{
    vstring blanked = system.daemon;
    blank_brackets(blanked.body, blanked.body + blanked.length);
    const in_addr_t address = zel_inet_addr(blanked.body);
    if (address == INADDR_NONE)
        return use_host_name(system);
    if (logs_progress(system))
        debug_write_line("IP address %s specified\n", system.daemon.body);
    system.daemon = blanked;
    add_single_daemon(system, address);
    return 0;
}

// ---- HOST as a list --------------------------------------------------------

BmiError entry_not_usable(const HostEntry &entry, int res_errno) { return host_entry_not_found(entry.text, res_errno); }

void show_address(DaemonAddress &daemon) { show_socket_address(daemon.address, daemon.shown, sizeof daemon.shown); }

bool path_fits(const HostEntry &entry) { return entry.host.size() < sizeof(sockaddr_un{}.sun_path); }

// An entry that fails before any look-up: one that cannot be read, or a
// path too long for a socket address.
BmiError check_entry(const HostEntry &entry)
{
    if (!entry.valid)
        return entry_not_usable(entry, EAI_NONAME);
    if (entry.form == HostEntryForm::local_socket && !path_fits(entry))
        return entry_not_usable(entry, EAI_OVERFLOW);
    return 0;
}

class PoolBuilder {
public:
    explicit PoolBuilder(BmiSystem &system) : system_(system) {}

    // `entry` has passed check_entry.
    BmiError add(const HostEntry &entry)
    {
        entry_++;
        if (entry.form == HostEntryForm::local_socket)
            return add_local_socket(entry);
        if (entry.form == HostEntryForm::srv) {
            // Looked up once every setting is read (pool_refresh.h).
            if (logs_progress(system_))
                debug_write_line("Host %.*s specified: SRV records\n", static_cast<int>(entry.text.size()),
                                 entry.text.data());
            return 0;
        }
        return add_addresses(entry);
    }

private:
    BmiError add_local_socket(const HostEntry &entry)
    {
        if (system_.pool_size >= kMostDaemons)
            return entry_not_usable(entry, EAI_OVERFLOW);
        sockaddr_un local{};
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

BmiError build_listed_pool(BmiSystem &system)
{
    if (logs_progress(system))
        debug_write_line("Host list %s specified\n", system.daemon.body);
    system.host_list = 1;
    HostEntry entries[kMostHostEntries];
    const int count = split_host_list(text_of(system.daemon), entries, kMostHostEntries);
    if (count > kMostHostEntries) {
        debug_write_line("HOST lists %d entries, more than the %d a pool may have; refusing to start\n", count,
                         kMostHostEntries);
        return not_resolvable();
    }
    for (int i = 0; i < count; i++)
        if (const BmiError failure = check_entry(entries[i]); failure != 0)
            return failure;
    PoolBuilder builder(system);
    for (int i = 0; i < count; i++)
        if (const BmiError failure = builder.add(entries[i]); failure != 0)
            return failure;
    return 0;
}

in_port_t &port_of(DaemonAddress &daemon)
{
    return daemon.family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(daemon.address).sin6_port
                                     : reinterpret_cast<sockaddr_in &>(daemon.address).sin_port;
}

} // namespace

std::atomic_ref<int64_t> mark_of(const DaemonAddress &daemon) { return std::atomic_ref<int64_t>(daemon.down_until_ms); }

BmiError host_entry_not_found(std::string_view text, int res_errno)
{
    debug_write_line("Cannot find host %.*s, res_errno=%d\n", static_cast<int>(text.size()), text.data(), res_errno);
    return not_resolvable();
}

BmiError build_pool(BmiSystem &system)
{
    // A NUL inside fails before anything reads the text as a C string,
    // which would see only the part before it.
    if (holds_nul(system.daemon))
        return host_not_found(system.daemon, EAI_NONAME);
    if (is_host_list(text_of(system.daemon)))
        return build_listed_pool(system);
    return host_form(text_of(system.daemon)) == HostForm::name ? use_host_name(system) : use_address_literal(system);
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
                return not_resolvable();
            }
        } else {
            if (port_of(daemon) == 0)
                port_of(daemon) = system.daemon_port;
            show_address(daemon);
        }
        // Through SOCKS a daemon is named by its text and the SOCKS server
        // resolves it, so each entry is one try, not one per address.
        if (through_socks && kept > 0 && system.pool[kept - 1].entry == daemon.entry &&
            std::strcmp(system.pool[kept - 1].name.body, daemon.name.body) == 0)
            continue;
        if (kept != i)
            system.pool[kept] = daemon;
        kept++;
    }
    system.pool_size = kept;
    // Rows of the counters and slots of MAX_IN_FLIGHT by name, for the
    // daemons of the start first; no message holds any yet.
    for (int i = 0; i < kept; i++) {
        system.pool[i].counter_row = counter_row_for(system, system.pool[i].shown);
        system.pool[i].in_flight_slot = in_flight_slot_for(system, system.pool[i].shown, HeldSlots());
    }
    return 0;
}

int64_t monotonic_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t next_turn(const BmiSystem &system, const DaemonView &view)
{
    // A pool of one has no turn to share between threads.
    if (view.size <= 1)
        return 0;
    return std::atomic_ref<uint32_t>(system.next_daemon).fetch_add(1, std::memory_order_relaxed);
}

bool marked_down(const DaemonAddress &daemon, int64_t now)
{
    return mark_of(daemon).load(std::memory_order_relaxed) > now;
}

bool all_marked_down(const DaemonView &view, int64_t now)
{
    for (int i = 0; i < view.size; i++)
        if (!marked_down(view.daemons[i], now))
            return false;
    return true;
}

bool take_connect_turn(const BmiSystem &system, const DaemonAddress &daemon, int64_t now)
{
    return claim_connect_turn(system, daemon, now) != ConnectTurn::skip;
}

ConnectTurn claim_connect_turn(const BmiSystem &system, const DaemonAddress &daemon, int64_t now)
{
    const std::atomic_ref<int64_t> mark = mark_of(daemon);
    int64_t until = mark.load(std::memory_order_relaxed);
    for (;;) {
        if (until == 0)
            return ConnectTurn::unmarked;
        if (until > now)
            return ConnectTurn::skip; // marked down, or probed by another message
        // Due: the one message whose exchange lands takes the probe.  A
        // failed exchange has read the mark anew: look again.
        if (mark.compare_exchange_weak(until, now + static_cast<int64_t>(system.host_retry) * 1000,
                                       std::memory_order_relaxed)) {
            count_mark_probe(system, daemon);
            return ConnectTurn::probe;
        }
    }
}

void mark_down(const BmiSystem &system, const DaemonAddress &daemon, int64_t now)
{
    if (system.host_retry <= 0)
        return;
    mark_of(daemon).store(now + static_cast<int64_t>(system.host_retry) * 1000, std::memory_order_relaxed);
    count_mark(system, daemon);
}

void mark_up(const DaemonAddress &daemon)
{
    // Read first: a daemon that is up is left alone, so the messages that
    // reach it write nothing to the cache line they share.
    const std::atomic_ref<int64_t> mark = mark_of(daemon);
    if (mark.load(std::memory_order_relaxed) != 0)
        mark.store(0, std::memory_order_relaxed);
}

} // namespace mtacli
