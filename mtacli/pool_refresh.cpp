// pool_refresh.cpp - looking the pool's names up again, and swapping the
// set the messages read.
#include "pool_refresh.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "address_text.h"
#include "allocation.h"
#include "counter_rows.h"
#include "counters.h"
#include "debug_gate.h"
#include "host_list.h"
#include "in_flight.h"
#include "pool.h"
#include "time_budget.h"
#include "vstring_text.h"

namespace mtacli {
namespace {

// Replaces the set of daemons that messages read, by looking the pool's names up again from inside
// whichever message finds a refresh due. lease_daemons tests the clock, wins the running flag,
// runs refresh_once and then leases the current set. refresh_once fills a free slot of the ring
// through SetBuilder, publishes it when it differs from the current set, and sets the next due
// time. start_pool_refresh must run first: it publishes the pool resolved at the start, so that an
// entry whose look-up fails has daemons to keep.
constexpr DaemonResolver kDns{zel_dns_resolve_stream_by, zel_dns_resolve_srv_by};
std::atomic<const DaemonResolver *> g_resolver{&kDns};

// A fixed entry is copied from the last set without a query, a name is asked for its addresses,
// and a service for its SRV records.
enum class EntryKind { fixed, name, service };

// An entry's host as a C string, on the stack: a refresh runs inside a
// message, where no allocation may fail.  HOST is a vstring, so every
// entry fits.
struct HostText {
    char text[VSTRING_MAX + 1];
    explicit HostText(std::string_view host)
    {
        const std::size_t length = std::min(host.size(), sizeof text - 1);
        std::memcpy(text, host.data(), length);
        text[length] = '\0';
    }
};

EntryKind kind_of(const BmiSystem &system, const HostEntry &entry)
{
    if (entry.form == HostEntryForm::srv)
        return EntryKind::service;
    if (entry.form != HostEntryForm::address_or_name || system.host_refresh == 0)
        return EntryKind::fixed;
    const HostText host(entry.host);
    in_addr literal{};
    return inet_pton(AF_INET, host.text, &literal) == 1 ? EntryKind::fixed : EntryKind::name;
}

// HOST's entries, counted from 1 as the pool counts them: a list's, or a
// single HOST as one entry.
int host_entries(const BmiSystem &system, HostEntry *entries)
{
    const std::string_view text = text_of(system.daemon);
    // The count is cut to the array's size, since callers loop over entries up to the number
    // returned.
    if (is_host_list(text))
        return std::min(split_host_list(text, entries, kMostHostEntries), kMostHostEntries);
    // Port -1 means the entry has no port of its own, so look_up falls back to PORT.
    entries[0] = HostEntry{text, text, HostEntryForm::address_or_name, -1, true};
    return 1;
}

// Lengths are compared first, so an IPv4 address never equals an IPv6 one. The port is part of the
// compared bytes: one host on two ports is two places.
bool same_place(const DaemonAddress &a, const DaemonAddress &b)
{
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

// A daemon of a set that messages read: the mark through its atomic.
DaemonAddress copy_of(const DaemonAddress &daemon)
{
    // A field added to DaemonAddress has to be copied here too, or a daemon kept through a refresh
    // loses it.
    DaemonAddress copy;
    copy.address = daemon.address;
    copy.length = daemon.length;
    copy.family = daemon.family;
    copy.entry = daemon.entry;
    copy.name = daemon.name;
    std::memcpy(copy.shown, daemon.shown, sizeof copy.shown);
    copy.down_until_ms = mark_of(daemon).load(std::memory_order_relaxed);
    copy.priority = daemon.priority;
    copy.weight = daemon.weight;
    copy.counter_row = daemon.counter_row;
    copy.in_flight_slot = daemon.in_flight_slot;
    return copy;
}

// What one refresh made of the entries.
struct Outcome {
    uint32_t ttl = UINT32_MAX; // the shortest of the entries looked up
    bool failed = false;       // an entry kept its last good daemons
    bool empty = false;        // an entry looked up has no daemon at all:
    HostEntry empty_entry;     // the first such, pointing into HOST's text
    int empty_errno = 0;
};

// Fills `next` from the entries: looked-up ones from their answers,
// the others (and those whose look-up fails) from `last`.
class SetBuilder {
public:
    SetBuilder(const BmiSystem &system, const DaemonRing &ring, DaemonSet &next)
        : system_(system), last_(ring.current()), next_(next)
    {
        // The slot may still hold an older set, so filling starts from size 0. The rows and slots
        // of the other sets still being read are then held, to be passed along when add picks
        // numbers for new daemons.
        next_.size = 0;
        ring.visit_read_sets(&next_, [this](const DaemonSet &set) {
            for (int i = 0; i < set.size; i++)
                hold(set.daemons[i]);
        });
    }

    // Copies the entry's daemons from the last set and returns how many found a place. Entries are
    // numbered from 1, and 0 tells fill_set that nothing was left to keep.
    int keep(int entry)
    {
        int kept = 0;
        for (int i = 0; i < last_.size; i++) {
            if (last_.daemons[i].entry != entry)
                continue;
            // Field by field: the mark is written by other threads' messages.
            DaemonAddress daemon = copy_of(last_.daemons[i]);
            if (put(daemon))
                kept++;
        }
        return kept;
    }

    // Turns one answer into a daemon of the new set. Its row and slot are chosen by the address
    // text, before put holds them for the daemons that follow.
    void add(int entry, const zel_dns_daemon &found)
    {
        DaemonAddress daemon{};
        daemon.address = found.address;
        daemon.family = found.address.ss_family;
        daemon.length = daemon.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        daemon.entry = entry;
        daemon.priority = found.priority;
        daemon.weight = found.weight;
        // The length is bounded by the array, so a target that fills it without a terminator is
        // not read past its end.
        set_text(daemon.name, std::string_view(found.target, strnlen(found.target, sizeof found.target)));
        terminate(daemon.name);
        show_socket_address(daemon.address, daemon.shown, sizeof daemon.shown);
        daemon.counter_row = counter_row_for(system_, daemon.shown, &held_rows_);
        daemon.in_flight_slot = in_flight_slot_for(system_, daemon.shown, held_slots_);
        // A daemon already in the last set at the same address and port brings its down mark
        // along; a new one starts at 0, unmarked. Without this, a refresh would send messages back
        // to a daemon just found dead.
        for (int i = 0; i < last_.size; i++)
            if (same_place(last_.daemons[i], daemon))
                daemon.down_until_ms = mark_of(last_.daemons[i]).load(std::memory_order_relaxed);
        put(daemon);
    }

    bool cut() const { return cut_; }

private:
    // With SOCKS_HOST set, a name with three addresses fills one place, not three; the same name
    // under another entry still gets its own. The duplicate test comes before the size test, so a
    // dropped duplicate does not count as a cut.
    bool put(const DaemonAddress &daemon)
    {
        // Through SOCKS a daemon travels by its name: one try per name.
        if (system_.socks_host.length > 0)
            for (int i = 0; i < next_.size; i++)
                if (next_.daemons[i].entry == daemon.entry &&
                    std::strcmp(next_.daemons[i].name.body, daemon.name.body) == 0)
                    return false;
        if (next_.size >= kMostDaemons) {
            cut_ = true;
            return false;
        }
        next_.daemons[next_.size++] = daemon;
        hold(daemon);
        return true;
    }

    // A daemon of a set that messages may read keeps its counter row and
    // its slot.
    void hold(const DaemonAddress &daemon)
    {
        if (daemon.counter_row >= 0 && daemon.counter_row < BMI_COUNTERS_MOST_DAEMONS)
            held_rows_.set(static_cast<std::size_t>(daemon.counter_row));
        if (daemon.in_flight_slot >= 0 && daemon.in_flight_slot < kInFlightSlots)
            held_slots_.set(static_cast<std::size_t>(daemon.in_flight_slot));
    }

    const BmiSystem &system_;
    const DaemonSet &last_;
    DaemonSet &next_;
    HeldRows held_rows_;
    HeldSlots held_slots_;
    bool cut_ = false;
};

int look_up(const BmiSystem &system, const HostEntry &entry, EntryKind kind, zel_dns_daemon *found, uint32_t *ttl,
            zel_deadline by, int *res_errno)
{
    const DaemonResolver &resolver = *g_resolver.load();
    const HostText host(entry.host);
    if (kind == EntryKind::service)
        return resolver.srv(system.dns_server.body, host.text, found, kMostDaemons, ttl, by, res_errno);
    // daemon_port is stored in network order, while the resolver takes the port in host order. The
    // SRV call above passes no port.
    const uint16_t port = entry.port >= 0 ? static_cast<uint16_t>(entry.port) : ntohs(system.daemon_port);
    return resolver.stream(system.dns_server.body, host.text, port, found, kMostDaemons, ttl, by, res_errno);
}

// Goes through the entries in HOST's order, so when the set reaches kMostDaemons it is the later
// entries that lose daemons.
Outcome fill_set(const BmiSystem &system, const DaemonRing &ring, DaemonSet &next, zel_deadline by)
{
    Outcome outcome;
    HostEntry entries[kMostHostEntries];
    const int count = host_entries(system, entries);
    SetBuilder builder(system, ring, next);
    for (int i = 0; i < count; i++) {
        const HostEntry &entry = entries[i];
        const EntryKind kind = kind_of(system, entry);
        if (kind == EntryKind::fixed) {
            builder.keep(i + 1);
            continue;
        }
        zel_dns_daemon found[kMostDaemons];
        uint32_t ttl = 0;
        int res_errno = 0;
        const int answers = look_up(system, entry, kind, found, &ttl, by, &res_errno);
        if (answers <= 0) {
            const int kept = builder.keep(i + 1);
            outcome.failed = true;
            // An entry with nothing to keep is an SRV entry at the start,
            // which then fails with the start's own line.
            if (kept > 0)
                debug_write_line("Cannot refresh host %.*s, res_errno=%d; keeping its %d address%s\n",
                                 static_cast<int>(entry.text.size()), entry.text.data(), res_errno, kept,
                                 kept == 1 ? "" : "es");
            if (kept == 0 && !outcome.empty) {
                outcome.empty = true;
                // The copied entry's views point into system.daemon, not into the local array, so
                // they stay valid after the return.
                outcome.empty_entry = entry;
                outcome.empty_errno = res_errno;
            }
            continue;
        }
        // Servers rotate their records from answer to answer: sorted, the
        // same records make the same set, which is then not published again.
        std::sort(found, found + answers, [](const zel_dns_daemon &a, const zel_dns_daemon &b) {
            return std::memcmp(&a.address, &b.address, sizeof a.address) < 0;
        });
        for (int j = 0; j < answers; j++)
            builder.add(i + 1, found[j]);
        // Only entries that answered count here. If none did, ttl stays UINT32_MAX, which next_due
        // reads as no TTL at all.
        outcome.ttl = std::min(outcome.ttl, ttl);
    }
    if (builder.cut())
        debug_write_line("HOST names more than the %d daemons a pool may have; the rest are left out\n", kMostDaemons);
    // same_daemons compares position by position, so the set has to be in its final order before
    // it is compared or published.
    order_daemon_set(next);
    return outcome;
}

// Marks, names, rows and slots are not compared: a mark that changed is no reason to publish a new
// set.
bool same_daemons(const DaemonSet &a, const DaemonSet &b)
{
    if (a.size != b.size)
        return false;
    for (int i = 0; i < a.size; i++)
        if (!same_place(a.daemons[i], b.daemons[i]) || a.daemons[i].priority != b.daemons[i].priority ||
            a.daemons[i].weight != b.daemons[i].weight)
            return false;
    return true;
}

// A TTL of 300 gives a wait of 300000 ms, cut to 5000 if some entry failed. A TTL of 1 gives 1000
// ms, raised to the gap of 2000. The 64-bit cast comes before the multiplication, which would
// overflow 32 bits for long TTLs.
int64_t next_due(const Outcome &outcome, int64_t now_ms)
{
    int64_t wait = outcome.ttl == UINT32_MAX ? kRetryAfterFailureMs : static_cast<int64_t>(outcome.ttl) * 1000;
    if (outcome.failed)
        wait = std::min(wait, kRetryAfterFailureMs);
    return now_ms + std::max(wait, kLeastRefreshGapMs);
}

// The caller must hold the running flag, or be the start, where no message runs yet: two refreshes
// at once could fill the same slot.
Outcome refresh_once(const BmiSystem &system, int64_t now_ms, zel_deadline by)
{
    PoolRefresh &refresh = *system.refresh;
    DaemonSet *next = refresh.ring.free_slot();
    if (next == nullptr) {
        if (logs_progress(system))
            debug_write_line("Pool refresh put off: every other set is still in use\n");
        // The due time moves on by one gap, so that the messages that follow do not each try again
        // at once. The empty Outcome reports no failure, and the current set stays in use.
        refresh.due_ms.store(now_ms + kLeastRefreshGapMs);
        return {};
    }
    const DaemonSet &last = refresh.ring.current();
    const Outcome outcome = fill_set(system, refresh.ring, *next, by);
    if (!same_daemons(*next, last)) {
        // Published only once it is completely filled, since messages may lease it from then on.
        // An unchanged set is left unpublished, but its due time below still moves.
        refresh.ring.publish(next);
        debug_write_line("Pool refreshed: %d daemon%s\n", next->size, next->size == 1 ? "" : "s");
    }
    // now_ms was read before the look-ups, so the TTL is counted from the start of the refresh.
    refresh.due_ms.store(next_due(outcome, now_ms));
    return outcome;
}

// With 3 s left of the phase the look-ups get 1.5 s; with 10 s left, half would be 5 s and the
// limit of 2 s applies. A phase already over gives a deadline of now, not one in the past.
zel_deadline lookup_deadline(zel_deadline now, zel_deadline phase_end)
{
    const zel_deadline most = now + kMostLookupMs * 1'000'000;
    if (phase_end == ZEL_NO_DEADLINE)
        return most;
    return stricter(most, now + std::max<zel_deadline>(phase_end - now, 0) / 2);
}

// Three separate loads, not one snapshot, which is why take_refresh looks again once it has the
// flag.
RefreshClock clock_of(const PoolRefresh &refresh)
{
    return {refresh.due_ms.load(), refresh.last_start_ms.load(), refresh.connect_failed.load()};
}

// On true the caller owns the running flag and must clear it after the refresh, or no later
// message could refresh.
bool take_refresh(PoolRefresh &refresh, int64_t now_ms)
{
    bool idle = false;
    if (!refresh.running.compare_exchange_strong(idle, true))
        return false;
    // Another message may have refreshed between the look and the flag.
    if (!refresh_wanted(clock_of(refresh), now_ms)) {
        refresh.running.store(false);
        return false;
    }
    // Both are stored before the look-ups begin, so a connect that fails while they run sets
    // connect_failed anew and counts towards the next refresh.
    refresh.last_start_ms.store(now_ms);
    refresh.connect_failed.store(false);
    return true;
}

} // namespace

// Only the pointer is stored, so the resolver must outlive every refresh that may use it.
void use_resolver_for_tests(const DaemonResolver *resolver)
{
    g_resolver.store(resolver != nullptr ? resolver : &kDns);
}

// The gap is tested first and overrides both reasons. With the last start at 10000 and due at
// 11000, 11500 is too early and 12000 is not.
bool refresh_wanted(const RefreshClock &clock, int64_t now_ms)
{
    if (now_ms - clock.last_start_ms < kLeastRefreshGapMs)
        return false;
    return now_ms >= clock.due_ms || clock.connect_failed;
}

BmiError start_pool_refresh(BmiSystem &system)
{
    HostEntry entries[kMostHostEntries];
    const int count = host_entries(system, entries);
    bool wanted = false;
    for (int i = 0; i < count; i++)
        wanted = wanted || kind_of(system, entries[i]) != EntryKind::fixed;
    if (!wanted)
        return 0;
    if (zel_dns_servers_valid(system.dns_server.body) == 0) {
        debug_write_line("DNS_SERVER %s cannot be used\n", system.dns_server.body);
        return host_entry_not_found(text_of(system.dns_server), EAI_FAIL);
    }
    // Placement new on a block from allocate_zeroed turns a lack of memory into a return code
    // rather than an exception. free_pool_refresh mirrors it: destructor first, then release,
    // never delete.
    void *block = allocate_zeroed(sizeof(PoolRefresh));
    if (block == nullptr)
        return BMI_E_NO_MEMORY;
    system.refresh = new (block) PoolRefresh();
    system.host_list = 1; // the connect lines name the daemon
    PoolRefresh &refresh = *system.refresh;
    DaemonSet &start = *refresh.ring.free_slot();
    start.size = system.pool_size;
    std::memcpy(start.daemons, system.pool, sizeof(DaemonAddress) * static_cast<std::size_t>(system.pool_size));
    order_daemon_set(start);
    // Published before the first refresh, whose SetBuilder reads the ring's current set as the one
    // to keep daemons from.
    refresh.ring.publish(&start);

    const int64_t now = monotonic_milliseconds();
    const zel_deadline by = stricter(monotonic_nanoseconds() + kStartLookupMs * 1'000'000,
                                     deadline_after(monotonic_nanoseconds(), system.connect_timeout));
    refresh.last_start_ms.store(now);
    const Outcome outcome = refresh_once(system, now, by);
    // Only an entry left with no daemon fails the start. A name the DNS did not answer for keeps
    // the addresses in system.pool and passes.
    if (outcome.empty)
        return host_entry_not_found(outcome.empty_entry.text, outcome.empty_errno);
    return 0;
}

void free_pool_refresh(PoolRefresh *refresh)
{
    if (refresh == nullptr)
        return;
    refresh->~PoolRefresh();
    release(refresh);
}

DaemonLease current_daemons(const BmiSystem &system)
{
    return system.refresh != nullptr ? system.refresh->ring.lease()
                                     : DaemonLease(fixed_view(system.pool, system.pool_size));
}

DaemonLease lease_daemons(const BmiSystem &system, zel_deadline phase_end)
{
    PoolRefresh *refresh = system.refresh;
    if (refresh == nullptr)
        return current_daemons(system);
    const int64_t now = monotonic_milliseconds();
    // The plain look comes first, so a message with nothing due never writes to the shared flag.
    // The outcome is ignored: a failed look-up does not fail the message.
    if (refresh_wanted(clock_of(*refresh), now) && take_refresh(*refresh, now)) {
        refresh_once(system, now, lookup_deadline(monotonic_nanoseconds(), phase_end));
        refresh->running.store(false);
    }
    // Leased after the refresh, so the message that made it connects with the new set.
    return refresh->ring.lease();
}

// Of three daemons with one marked down the answer is 2; with all three marked it is 3. It is 0
// only for an empty pool.
int32_t daemons_taking_mail(const BmiSystem &system)
{
    const DaemonLease lease = current_daemons(system);
    const DaemonView &pool = lease.view();
    const int64_t now = monotonic_milliseconds();
    int32_t up = 0;
    for (int i = 0; i < pool.size; i++)
        up += marked_down(pool.daemons[i], now) ? 0 : 1;
    return up > 0 ? up : pool.size;
}

void note_connect_failure(const BmiSystem &system)
{
    // The load spares a write to the shared flag for each further failure once it is set.
    if (system.refresh != nullptr && !system.refresh->connect_failed.load(std::memory_order_relaxed))
        system.refresh->connect_failed.store(true);
}

// Leaves running, last_start_ms and connect_failed alone; they are the caller's to handle.
void refresh_pool(const BmiSystem &system, int64_t now_ms, zel_deadline by) { refresh_once(system, now_ms, by); }

} // namespace mtacli
