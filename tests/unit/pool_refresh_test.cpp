// A pool looked up again while mail flows: the order SRV records give,
// when a refresh is due, what a refresh keeps when the DNS fails, and the
// swap of the set under threads that read it.  The look-ups go to a fake
// resolver here; the farm test (tests/farm) asks a real DNS server.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocation.h"
#include "counters.h"
#include "daemon_ring.h"
#include "daemon_set.h"
#include "host_driver.h"
#include "in_flight.h"
#include "loopback_socket.h"
#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "pool.h"
#include "pool_refresh.h"
#include "records.h"
#include "user_groups.h"
#include "time_budget.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::SystemHandle;

DaemonAddress daemon_at(uint32_t address, uint16_t port, uint16_t priority = 0, uint16_t weight = 0)
{
    DaemonAddress daemon{};
    auto &in = reinterpret_cast<sockaddr_in &>(daemon.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(port);
    daemon.family = AF_INET;
    daemon.length = sizeof in;
    daemon.priority = priority;
    daemon.weight = weight;
    return daemon;
}

uint16_t port_of(const DaemonAddress &daemon)
{
    return ntohs(reinterpret_cast<const sockaddr_in &>(daemon.address).sin_port);
}

// ---- the order of a set ----------------------------------------------------

// The ports of `view`'s daemons in the order a message of `turn` tries them.
std::vector<uint16_t> tries(const mtacli::DaemonView &view, uint32_t turn)
{
    const DaemonAddress *order[kMostDaemons];
    mtacli::order_in_turn(view, turn, order);
    std::vector<uint16_t> ports;
    for (int i = 0; i < view.size; i++)
        ports.push_back(port_of(*order[i]));
    return ports;
}

// A set of `daemons`, ordered as a refresh orders it.
std::unique_ptr<mtacli::DaemonSet> ordered_set(std::initializer_list<DaemonAddress> daemons)
{
    auto set = std::make_unique<mtacli::DaemonSet>();
    for (const DaemonAddress &daemon : daemons)
        set->daemons[set->size++] = daemon;
    mtacli::order_daemon_set(*set);
    return set;
}

TEST(DaemonSet, SrvRecordsGoByPriorityThenShareTheTurnsByWeight)
{
    // Ports name the daemons: 1 and 2 share priority 5 (weights 3 and 1),
    // 3 is a backup at 10, 4 a further backup at 20.
    const auto set = ordered_set({daemon_at(0x0a000001, 4, 20, 50), daemon_at(0x0a000002, 2, 5, 1),
                                  daemon_at(0x0a000003, 3, 10, 0), daemon_at(0x0a000004, 1, 5, 3)});
    const mtacli::DaemonView view = set->view();
    std::map<uint16_t, int> firsts;
    for (uint32_t turn = 0; turn < 400; turn++)
        firsts[tries(view, turn)[0]]++;
    EXPECT_EQ(firsts, (std::map<uint16_t, int>{{1, 300}, {2, 100}})) << "backups never start a message";

    struct Case {
        const char *name;
        uint32_t turn;
        std::vector<uint16_t> want; // the ports in the order of the tries
    };
    const Case cases[] = {
        {"a message that starts at the heaviest", 0, {1, 2, 3, 4}},
        {"a message that starts at the lighter goes round its priority first", 3, {2, 1, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tries(view, c.turn), c.want);
    }
}

// A backup priority shares the mail it takes by weight too: when the first
// priority is down, its daemons are not tried in one fixed order.
TEST(DaemonSet, ABackupPrioritySharesItsTurnsByWeight)
{
    // 1 and 2 at priority 10; 3 and 4 (weights 3 and 1) at 20, 5 alone at 30.
    const auto set =
        ordered_set({daemon_at(0x0a000001, 1, 10, 1), daemon_at(0x0a000002, 2, 10, 1), daemon_at(0x0a000003, 3, 20, 3),
                     daemon_at(0x0a000004, 4, 20, 1), daemon_at(0x0a000005, 5, 30, 0)});
    const mtacli::DaemonView view = set->view();
    std::map<uint16_t, int> first_backups;
    for (uint32_t turn = 0; turn < 400; turn++) {
        std::vector<uint16_t> rest = tries(view, turn);
        rest.erase(rest.begin(), rest.begin() + 2);
        first_backups[rest[0]]++;
        std::sort(rest.begin(), rest.end() - 1);
        EXPECT_EQ(rest, (std::vector<uint16_t>{3, 4, 5})) << "each backup once, the last priority last";
    }
    EXPECT_EQ(first_backups, (std::map<uint16_t, int>{{3, 300}, {4, 100}}));
}

TEST(DaemonSet, APoolWithoutSrvRecordsKeepsItsOrderAndItsPlainRound)
{
    auto set = std::make_unique<mtacli::DaemonSet>();
    set->size = 3;
    for (int i = 0; i < 3; i++)
        set->daemons[i] = daemon_at(0x0a000001 + i, static_cast<uint16_t>(i + 1));
    mtacli::order_daemon_set(*set);
    const mtacli::DaemonView view = set->view();
    for (uint32_t turn = 0; turn < 6; turn++) {
        const uint16_t first = static_cast<uint16_t>(turn % 3);
        EXPECT_EQ(tries(view, turn),
                  (std::vector<uint16_t>{static_cast<uint16_t>(first + 1), static_cast<uint16_t>((first + 1) % 3 + 1),
                                         static_cast<uint16_t>((first + 2) % 3 + 1)}));
    }
    // Weight 0 in a group of SRV records: each takes one turn.
    set->daemons[0].priority = set->daemons[1].priority = set->daemons[2].priority = 7;
    mtacli::order_daemon_set(*set);
    EXPECT_EQ(tries(set->view(), 4)[0], 2);
}

// ---- when a refresh is due -------------------------------------------------

TEST(PoolRefreshClock, TheTtlAndAFailedConnectAskForARefreshAtABoundedRate)
{
    constexpr int64_t gap = mtacli::kLeastRefreshGapMs;
    struct Case {
        const char *name;
        mtacli::RefreshClock clock;
        int64_t now;
        bool want;
    };
    const Case cases[] = {
        {"before the TTL runs out", {10'000, 0, false}, 9'999, false},
        {"once the TTL has run out", {10'000, 0, false}, 10'000, true},
        {"a failed connect before the TTL", {60'000, 0, true}, gap, true},
        {"a failed connect right after a refresh waits for the gap", {60'000, 5'000, true}, 5'000 + gap - 1, false},
        {"a TTL of 0 waits for the gap too", {5'000, 5'000, false}, 5'000 + gap - 1, false},
        {"and is asked again after it", {5'000, 5'000, false}, 5'000 + gap, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mtacli::refresh_wanted(c.clock, c.now), c.want);
    }
}

// ---- refreshing a system's pool --------------------------------------------

// Answers what the test sets: a number of daemons 10.0.0.1.. behind every
// name (0: the name does not resolve), with a TTL, and counts the calls.
struct FakeDns {
    std::mutex mutex;
    int daemons = 3;
    uint32_t ttl = 30;
    int failure = EAI_AGAIN;
    std::chrono::milliseconds delay{0};
    uint32_t first_address = 0x0a000001; // 10.0.0.1, and on
    uint16_t port = 0;                   // 0: the entry's own, or 783
    int calls = 0;
    std::vector<std::string> names;
    zel_deadline last_deadline = 0;

    int answer(const char *name, uint16_t entry_port, zel_dns_daemon *out, int most, uint32_t *ttl_out,
               zel_deadline deadline, int *error)
    {
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex);
            calls++;
            names.emplace_back(name);
            last_deadline = deadline;
            wait = delay;
        }
        std::this_thread::sleep_for(wait);
        std::lock_guard lock(mutex);
        if (daemons == 0) {
            *error = failure;
            return 0;
        }
        const int count = std::min(daemons, most);
        for (int i = 0; i < count; i++) {
            out[i] = zel_dns_daemon{};
            auto &in = reinterpret_cast<sockaddr_in &>(out[i].address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(first_address + static_cast<uint32_t>(i));
            in.sin_port = htons(port != 0 ? port : entry_port != 0 ? entry_port : 783);
            out[i].weight = 1;
            std::strcpy(out[i].target, "spamd.farm.test");
        }
        *ttl_out = ttl;
        return count;
    }
};

FakeDns *g_fake = nullptr;

int fake_stream(const char *, const char *name, uint16_t port, zel_dns_daemon *out, int most, uint32_t *ttl,
                zel_deadline deadline, int *error)
{
    return g_fake->answer(name, port, out, most, ttl, deadline, error);
}

int fake_srv(const char *, const char *name, zel_dns_daemon *out, int most, uint32_t *ttl, zel_deadline deadline,
             int *error)
{
    return g_fake->answer(name, 0, out, most, ttl, deadline, error);
}

constexpr mtacli::DaemonResolver kFakeResolver{fake_stream, fake_srv};

class PoolRefresh : public testing::Test {
protected:
    void SetUp() override
    {
        g_fake = &dns;
        mtacli::use_resolver_for_tests(&kFakeResolver);
    }
    void TearDown() override
    {
        mtacli::use_resolver_for_tests(nullptr);
        g_fake = nullptr;
    }

    static int current_size(const BmiSystem &system) { return system.refresh->ring.lease().view().size; }

    // Refreshes `refreshes` times from `at` on, a moment apart, each time
    // three daemons further round a farm of `addresses`, while `threads`
    // run; then tells them it is `done` and waits for them.
    void turn_the_farm_over(const BmiSystem &system, int64_t at, int refreshes, int addresses, std::atomic<bool> &done,
                            std::vector<std::thread> &threads)
    {
        for (int r = 0; r < refreshes; r++) {
            dns.first_address = 0x0a000001 + static_cast<uint32_t>(r * 3 % addresses);
            mtacli::refresh_pool(system, at + r, ZEL_NO_DEADLINE);
            std::this_thread::sleep_for(100us);
        }
        done = true;
        for (std::thread &thread : threads)
            thread.join();
    }

    FakeDns dns;
};

TEST_F(PoolRefresh, AFileWithoutTheNewFormsNeverAsksTheDns)
{
    for (const char *host :
         {"HOST=localhost\n", "HOST=localhost, 127.0.0.1:1001\n", "HOST=127.0.0.1\nHOST_REFRESH=1\n"}) {
        SCOPED_TRACE(host);
        BmiError code = 0;
        const SystemHandle s = testing_support::make_system_from_text(host, &code);
        ASSERT_EQ(code, BMI_OK);
        EXPECT_EQ(s->refresh, nullptr);
    }
    EXPECT_EQ(dns.calls, 0);
}

TEST_F(PoolRefresh, ANameIsResolvedAsBeforeAtStartAndThenAskedOfTheDns)
{
    LogCapture log;
    const SystemHandle s = testing_support::make_system({"HOST=localhost", "HOST_REFRESH=1", "PORT=1783"});
    ASSERT_TRUE(s);
    ASSERT_NE(s->refresh, nullptr);
    EXPECT_GE(s->pool_size, 1) << "the system's resolver answered first";
    EXPECT_EQ(dns.names, std::vector<std::string>{"localhost"});
    const mtacli::DaemonLease lease = s->refresh->ring.lease();
    ASSERT_EQ(lease.view().size, 3);
    EXPECT_EQ(port_of(lease.view().daemons[0]), 1783);
    EXPECT_TRUE(log.has("Pool refreshed: 3 daemons"));
}

TEST_F(PoolRefresh, AServiceWithoutRecordsAtStartStopsIt)
{
    dns.daemons = 0;
    dns.failure = EAI_NONAME;
    LogCapture log;
    BmiError code = 0;
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"}, &code);
    EXPECT_FALSE(s);
    EXPECT_EQ(code, BMI_E_HOST_NOT_FOUND);
    EXPECT_EQ(plugin_fixtures::global_error_text(), "Cannot find address for SpamAssassin socks host");
    EXPECT_TRUE(log.has("Cannot find host _spamd._tcp.farm.test, res_errno=" + std::to_string(EAI_NONAME)));
    EXPECT_EQ(log.count_containing("_spamd._tcp.farm.test"), 1) << "one line says it";
}

TEST_F(PoolRefresh, ABadServerListOrAPortOnAServiceStopsTheStart)
{
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"HOST=_spamd._tcp.farm.test", "DNS_SERVER=not a server"},
          std::vector<std::string>{"HOST=_spamd._tcp.farm.test:783"}}) {
        SCOPED_TRACE(options.back());
        BmiError code = 0;
        EXPECT_FALSE(testing_support::make_system(options, &code));
        EXPECT_EQ(code, BMI_E_HOST_NOT_FOUND);
    }
    EXPECT_EQ(dns.calls, 0);
}

// The sets come with the system, as one allocation: when it cannot be
// had the start fails with 12 and leaves nothing behind (ASan's leak check).
TEST_F(PoolRefresh, NoMemoryForTheSetsFailsTheStart)
{
    bool refused = false;
    for (int successes = 0; successes < 8; successes++) {
        SCOPED_TRACE(successes);
        mtacli::fail_allocations_after(successes);
        BmiError code = 0;
        const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"}, &code);
        mtacli::fail_allocations_after(-1);
        if (code == BMI_OK) {
            EXPECT_NE(s->refresh, nullptr);
            break;
        }
        EXPECT_EQ(code, BMI_E_NO_MEMORY);
        refused = true;
    }
    EXPECT_TRUE(refused);
}

TEST_F(PoolRefresh, TheSetFollowsTheDnsAndKeepsTheLastGoodOneWhenItFails)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test, 127.0.0.1:1001"});
    ASSERT_TRUE(s);
    ASSERT_EQ(current_size(*s), 4) << "three from the records and the literal";
    const int64_t start = s->refresh->due_ms.load() - 30'000;

    // A daemon marked down keeps its mark across the swap.
    const DaemonAddress *marked = nullptr;
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        for (int i = 0; i < lease.view().size; i++)
            if (port_of(lease.view().daemons[i]) == 783 && marked == nullptr)
                marked = &lease.view().daemons[i];
        ASSERT_NE(marked, nullptr);
        mtacli::mark_down(*s, *marked, start + 1);
    }

    struct Step {
        const char *name;
        int daemons; // what the DNS answers; 0: it fails
        int want_size;
        std::string want_line;
        int64_t want_due; // after the refresh at `start` + 30 s
    };
    const Step steps[] = {
        {"the farm grows", 5, 6, "Pool refreshed: 6 daemons", 60'000},
        {"the DNS fails: the last good set stays", 0, 6,
         "Cannot refresh host _spamd._tcp.farm.test, res_errno=" + std::to_string(EAI_AGAIN) +
             "; keeping its 5 addresses",
         30'000 + mtacli::kRetryAfterFailureMs},
        {"the farm shrinks", 2, 3, "Pool refreshed: 3 daemons", 60'000},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        dns.daemons = step.daemons;
        LogCapture log;
        mtacli::refresh_pool(*s, start + 30'000, ZEL_NO_DEADLINE);
        EXPECT_EQ(current_size(*s), step.want_size);
        EXPECT_TRUE(log.has(step.want_line)) << "want: " << step.want_line;
        EXPECT_EQ(s->refresh->due_ms.load(), start + step.want_due);
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        int carried = 0;
        for (int i = 0; i < lease.view().size; i++)
            carried += mtacli::marked_down(lease.view().daemons[i], start + 2) ? 1 : 0;
        EXPECT_EQ(carried, 1) << "10.0.0.1 stays marked down";
    }
}

// A request open on a daemon when the set changes is still counted on
// that daemon in the new set, by its name, and its end frees the slot
// there.
TEST_F(PoolRefresh, ADaemonKeepsItsRequestsInFlightAcrossARefresh)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "MAX_IN_FLIGHT=1"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    std::string busy;
    int32_t slot = -1;
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        const DaemonAddress &daemon = lease.view().daemons[1];
        ASSERT_TRUE(mtacli::take_in_flight_slot(*s, daemon));
        busy = daemon.shown;
        slot = daemon.in_flight_slot;
    }
    dns.daemons = 5;
    mtacli::refresh_pool(*s, start + 30'000, ZEL_NO_DEADLINE);
    ASSERT_EQ(current_size(*s), 5);
    auto loads = [&] {
        std::map<std::string, int> seen;
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        for (int i = 0; i < lease.view().size; i++)
            seen[lease.view().daemons[i].shown] = mtacli::in_flight(*s, lease.view().daemons[i]);
        return seen;
    };
    std::map<std::string, int> got = loads();
    EXPECT_EQ(got[busy], 1) << busy;
    int total = 0;
    for (const auto &[shown, load] : got)
        total += load;
    EXPECT_EQ(total, 1) << "the new daemons start with none";
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        for (int i = 0; i < lease.view().size; i++)
            if (busy == lease.view().daemons[i].shown) {
                EXPECT_FALSE(mtacli::take_in_flight_slot(*s, lease.view().daemons[i])) << "still at its bound";
            }
    }
    mtacli::give_back_in_flight_slot_at(*s, slot);
    EXPECT_EQ(loads()[busy], 0);
}

// A farm whose every daemon gets a new address at each refresh (a
// Kubernetes rollout, again and again) brings far more daemons than the
// counters have rows and the bound has slots.  The bound still holds for
// every daemon of every set: a slot is given again, but never one that a
// request still holds (a request open on a daemon gone from the DNS) nor
// one of a set a message still reads.
TEST_F(PoolRefresh, MaxInFlightBoundsAFarmWhoseAddressesChangeAtEveryRefresh)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "MAX_IN_FLIGHT=1"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    // A request left open on a daemon of the first set, and a message that
    // still reads the second set.
    int32_t open_slot = -1;
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        open_slot = lease.view().daemons[0].in_flight_slot;
        ASSERT_TRUE(mtacli::take_in_flight_slot(*s, lease.view().daemons[0]));
    }
    dns.first_address += 3;
    mtacli::refresh_pool(*s, start + 30'000, ZEL_NO_DEADLINE);
    const mtacli::DaemonLease reader = s->refresh->ring.lease();
    std::map<int32_t, std::string> read_slots;
    for (int i = 0; i < reader.view().size; i++)
        read_slots[reader.view().daemons[i].in_flight_slot] = reader.view().daemons[i].shown;

    constexpr int kRefreshes = 100; // 300 addresses, past every table
    for (int r = 0; r < kRefreshes; r++) {
        SCOPED_TRACE("refresh " + std::to_string(r));
        dns.first_address += 3;
        mtacli::refresh_pool(*s, start + 30'000 + r, ZEL_NO_DEADLINE);
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        ASSERT_EQ(lease.view().size, 3);
        std::set<int32_t> slots;
        for (int i = 0; i < lease.view().size; i++) {
            const DaemonAddress &daemon = lease.view().daemons[i];
            SCOPED_TRACE(daemon.shown);
            ASSERT_GE(daemon.in_flight_slot, 0);
            EXPECT_TRUE(slots.insert(daemon.in_flight_slot).second) << "a slot of its own";
            EXPECT_NE(daemon.in_flight_slot, open_slot) << "the slot of the open request";
            EXPECT_EQ(read_slots.count(daemon.in_flight_slot), 0u) << "a slot of the set still read";
            ASSERT_TRUE(mtacli::take_in_flight_slot(*s, daemon));
            EXPECT_FALSE(mtacli::take_in_flight_slot(*s, daemon)) << "bounded at 1";
            mtacli::give_back_in_flight_slot(*s, daemon);
        }
    }
    EXPECT_EQ(mtacli::in_flight(*s, reader.view().daemons[0]), 0);
    mtacli::give_back_in_flight_slot_at(*s, open_slot);
}

// Messages on many threads take slots, let their lease go and give the
// slot back later, as requests do, while one refresh after another turns
// the farm over among 200 addresses, so that names come back after their
// slots were given to others.  No daemon ever has two requests at once
// under MAX_IN_FLIGHT=1, whichever set each message read it from.
TEST_F(PoolRefresh, NoDaemonPassesItsBoundWhileRefreshesGiveSlotsAgainUnderThreads)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "MAX_IN_FLIGHT=1"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    constexpr int kThreads = 6;
    constexpr int kRefreshes = 400;
    std::mutex mutex;
    std::map<std::string, int> holding;
    std::atomic<int> over{0};
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; !done.load() && i < 1'000'000; i++) {
                std::string shown;
                int32_t slot = -1;
                {
                    const mtacli::DaemonLease lease = s->refresh->ring.lease();
                    const DaemonAddress &daemon = lease.view().daemons[(i + t) % lease.view().size];
                    if (!mtacli::take_in_flight_slot(*s, daemon))
                        continue;
                    shown = daemon.shown;
                    slot = daemon.in_flight_slot;
                }
                taken++;
                {
                    std::lock_guard lock(mutex);
                    if (++holding[shown] > 1)
                        over++;
                }
                std::this_thread::yield();
                {
                    std::lock_guard lock(mutex);
                    holding[shown]--;
                }
                mtacli::give_back_in_flight_slot_at(*s, slot);
            }
        });
    turn_the_farm_over(*s, start + 30'000, kRefreshes, 200, done, threads);
    EXPECT_EQ(over.load(), 0);
    EXPECT_GT(taken.load(), 0);
    int left = 0;
    for (int slot = 0; slot < mtacli::kInFlightSlots; slot++)
        left += s->in_flight.counts[slot].count;
    EXPECT_EQ(left, 0) << "every slot came back";
}

// The counters show a daemon of a set the DNS brought as marked down
// while messages skip it, as they show one of the start's pool.
TEST_F(PoolRefresh, TheCountersShowTheMarksOfTheSetMessagesReadNow)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"});
    ASSERT_TRUE(s);
    ASSERT_EQ(s->pool_size, 0) << "an SRV entry has no daemon at the start's own look-up";
    std::string marked;
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        ASSERT_EQ(lease.view().size, 3);
        mtacli::mark_down(*s, lease.view().daemons[1], mtacli::monotonic_milliseconds());
        marked = lease.view().daemons[1].shown;
    }
    auto counters = std::make_unique<BmiCounters>();
    counters->size = sizeof(BmiCounters);
    ASSERT_EQ(bmiCopyCounters(s.get(), counters.get()), 0u);
    ASSERT_EQ(counters->daemon_count, 3u);
    for (uint32_t i = 0; i < counters->daemon_count; i++) {
        SCOPED_TRACE(counters->daemons[i].shown);
        EXPECT_EQ(counters->daemons[i].marked_down, marked == counters->daemons[i].shown ? 1u : 0u);
    }
}

// Under MAX_IN_FLIGHT a message has no more groups than the pool takes at
// once; for a pool found by SRV that is the set of now, not the start's
// pool, which holds no daemon of an SRV entry.
TEST_F(PoolRefresh, TheGroupsOfAMessageAreBoundByTheSetOfNow)
{
    const SystemHandle s =
        testing_support::make_system({"HOST=_spamd._tcp.farm.test", "MAX_IN_FLIGHT=1", "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    ASSERT_EQ(current_size(*s), 3);
    const testing_support::MessageHandle message = testing_support::make_message(s.get());
    ASSERT_TRUE(message);
    for (const char *recipient : {"a@farm.test", "b@farm.test", "c@farm.test", "d@farm.test"})
        bmiAccumulateTO(recipient, nullptr, message.get());
    bmiEndTO(message.get());
    ASSERT_EQ(mtacli::make_user_groups(*message), 0u);
    std::vector<std::string> users;
    mtacli::for_each_verdict(*message, [&](BmiMessage &verdict) { users.emplace_back(verdict.user.body); });
    EXPECT_EQ(users, (std::vector<std::string>{"a", "b", ""})) << "two users and USERNAME's group: three daemons";
}

// The counters' rows of a farm whose addresses change at every refresh:
// once all 32 are taken, a new daemon gets the row of one gone from the
// DNS, its figures from 0 under its own name, but never the row of a
// daemon with a request open nor one of a set a message still reads.
TEST_F(PoolRefresh, CounterRowsGoToNewDaemonsButNeverWhileARequestOrAReaderHoldsThem)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    auto copy = [&] {
        auto counters = std::make_unique<BmiCounters>();
        counters->size = sizeof(BmiCounters);
        EXPECT_EQ(bmiCopyCounters(s.get(), counters.get()), 0u);
        return counters;
    };
    auto row_named = [](const BmiCounters &counters, const std::string &shown) -> const BmiDaemonCounters * {
        for (uint32_t i = 0; i < counters.daemon_count; i++)
            if (shown == counters.daemons[i].shown)
                return &counters.daemons[i];
        return nullptr;
    };
    // A request left open on a daemon of the start, a daemon of the start
    // that failed over once, and a message that goes on reading the set
    // after them.
    const testing_support::MessageHandle message = testing_support::make_message(s.get());
    ASSERT_TRUE(message);
    std::string open_on;
    std::string failed;
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        mtacli::count_connected(*message, lease.view().daemons[0], mtacli::monotonic_nanoseconds());
        open_on = lease.view().daemons[0].shown;
        mtacli::count_failover(*s, lease.view().daemons[1]);
        failed = lease.view().daemons[1].shown;
    }
    dns.first_address += 3;
    mtacli::refresh_pool(*s, start + 30'000, ZEL_NO_DEADLINE);
    const mtacli::DaemonLease reader = s->refresh->ring.lease();
    std::vector<std::string> read;
    for (int i = 0; i < reader.view().size; i++)
        read.emplace_back(reader.view().daemons[i].shown);

    LogCapture log;
    for (int r = 0; r < 40; r++) { // 120 addresses
        SCOPED_TRACE("refresh " + std::to_string(r));
        dns.first_address += 3;
        mtacli::refresh_pool(*s, start + 30'000 + r, ZEL_NO_DEADLINE);
        const std::unique_ptr<BmiCounters> counters = copy();
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        std::set<int32_t> rows;
        for (int i = 0; i < lease.view().size; i++) {
            const DaemonAddress &daemon = lease.view().daemons[i];
            ASSERT_GE(daemon.counter_row, 0) << daemon.shown;
            EXPECT_TRUE(rows.insert(daemon.counter_row).second) << daemon.shown;
            EXPECT_STREQ(counters->daemons[daemon.counter_row].shown, daemon.shown);
        }
        ASSERT_NE(row_named(*counters, open_on), nullptr) << "the row of the open request";
        EXPECT_EQ(row_named(*counters, open_on)->in_flight, 1u);
        for (const std::string &shown : read)
            EXPECT_NE(row_named(*counters, shown), nullptr) << "a row of the set still read: " << shown;
    }
    const std::unique_ptr<BmiCounters> counters = copy();
    EXPECT_EQ(row_named(*counters, failed), nullptr) << "its row went to another daemon";
    for (uint32_t i = 0; i < counters->daemon_count; i++)
        EXPECT_EQ(counters->daemons[i].failovers, 0u) << "a row given again starts from 0";
    EXPECT_TRUE(log.has("Counter row of spamd server " + failed + ", gone from the pool, now counts spamd server " +
                        "10.0.0.33:783"))
        << "the first row given again is the first idle one: the open request holds the first";
    EXPECT_EQ(log.count_containing("counter rows is taken"), 0);

    // Its request ended, the row goes to the next newcomer.
    mtacli::count_request_end(*message, mtacli::RequestEnd::failed);
    for (int r = 0; r < 12 && row_named(*copy(), open_on) != nullptr; r++) {
        dns.first_address += 3;
        mtacli::refresh_pool(*s, start + 40'000 + r, ZEL_NO_DEADLINE);
    }
    EXPECT_EQ(row_named(*copy(), open_on), nullptr);
}

// Copies on one thread while messages count on others and refreshes give
// rows to new daemons: every copy shows whole rows, each name once and
// only names the DNS gave.
TEST_F(PoolRefresh, CopiesSeeWholeRowsWhileRowsAreGivenAgain)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> copies{0};
    std::string first_bad; // the copying thread's, read once it has ended
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        auto counters = std::make_unique<BmiCounters>();
        while (!done.load()) {
            counters->size = sizeof(BmiCounters);
            if (bmiCopyCounters(s.get(), counters.get()) != 0)
                bad++;
            std::set<std::string> names;
            for (uint32_t i = 0; i < counters->daemon_count; i++) {
                const std::string shown = counters->daemons[i].shown;
                const bool farm = shown.rfind("10.0.", 0) == 0 && shown.ends_with(":783");
                if ((!farm || !names.insert(shown).second) && bad++ == 0)
                    first_bad = "row " + std::to_string(i) + ": \"" + shown + "\"";
            }
            copies++;
        }
    });
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            const testing_support::MessageHandle message = testing_support::make_message(s.get());
            for (int i = 0; !done.load() && i < 1'000'000; i++) {
                {
                    const mtacli::DaemonLease lease = s->refresh->ring.lease();
                    mtacli::count_connected(*message, lease.view().daemons[i % lease.view().size],
                                            mtacli::monotonic_nanoseconds());
                }
                mtacli::count_request_end(*message, mtacli::RequestEnd::failed);
            }
        });
    turn_the_farm_over(*s, start + 30'000, 300, 150, done, threads);
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_GT(copies.load(), 0);
}

// When requests still hold every slot (each on a daemon long gone), a new
// daemon has none: it is named in the log, once, and not bounded, until a
// refresh after a slot comes free gives it one.
TEST_F(PoolRefresh, ADaemonThatFindsEverySlotHeldIsNamedAndGetsOneOnceOneComesFree)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "MAX_IN_FLIGHT=1"});
    ASSERT_TRUE(s);
    const int64_t start = s->refresh->due_ms.load() - 30'000;
    dns.daemons = 1;
    std::vector<int32_t> held;
    LogCapture log;
    for (int r = 0; r < mtacli::kInFlightSlots + 2; r++) {
        dns.first_address += 1;
        mtacli::refresh_pool(*s, start + 30'000 + r, ZEL_NO_DEADLINE);
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        const DaemonAddress &daemon = lease.view().daemons[0];
        if (daemon.in_flight_slot >= 0) {
            ASSERT_TRUE(mtacli::take_in_flight_slot(*s, daemon));
            held.push_back(daemon.in_flight_slot);
        }
    }
    // 10.0.0.2 to 10.0.0.129 took every slot, the start's idle ones given
    // again; 10.0.0.130 and 10.0.0.131 found none.
    EXPECT_EQ(held.size(), static_cast<std::size_t>(mtacli::kInFlightSlots));
    EXPECT_EQ(log.count_containing("MAX_IN_FLIGHT slots is held: spamd server"), 1) << "named once";
    EXPECT_TRUE(log.has("Every one of the 128 MAX_IN_FLIGHT slots is held: spamd server 10.0.0.130:783 is not "
                        "bounded until a slot comes free"));
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        EXPECT_EQ(lease.view().daemons[0].in_flight_slot, -1);
        EXPECT_TRUE(mtacli::take_in_flight_slot(*s, lease.view().daemons[0])) << "not bounded";
    }
    mtacli::give_back_in_flight_slot_at(*s, held[7]);
    dns.first_address += 1;
    mtacli::refresh_pool(*s, start + 40'000, ZEL_NO_DEADLINE);
    {
        const mtacli::DaemonLease lease = s->refresh->ring.lease();
        EXPECT_EQ(lease.view().daemons[0].in_flight_slot, held[7]);
    }
    for (const int32_t slot : held)
        if (slot != held[7])
            mtacli::give_back_in_flight_slot_at(*s, slot);
}

// Many messages find the set due at once: one makes the look-up, the
// others go on with the last good set meanwhile, and none waits for it.
TEST_F(PoolRefresh, OneMessageRefreshesWhileTheOthersUseTheLastGoodSet)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "CONNECT_TIMEOUT=10"});
    ASSERT_TRUE(s);
    dns.calls = 0;
    dns.daemons = 5;
    dns.delay = 300ms;
    s->refresh->due_ms.store(0);
    s->refresh->last_start_ms.store(-mtacli::kLeastRefreshGapMs);

    constexpr int kThreads = 8;
    std::atomic<int> saw_old{0};
    std::atomic<int> saw_new{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            const mtacli::DaemonLease lease = mtacli::lease_daemons(*s, ZEL_NO_DEADLINE);
            (lease.view().size == 5 ? saw_new : saw_old)++;
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(dns.calls, 1);
    EXPECT_EQ(saw_new.load(), 1) << "the message that refreshed connects with the new set";
    EXPECT_EQ(saw_old.load(), kThreads - 1);
    EXPECT_EQ(current_size(*s), 5);
    EXPECT_FALSE(s->refresh->running.load());
}

// The look-up inside a message has half of what is left of its connect,
// and never more than kMostLookupMs, so the connect keeps time of its own.
TEST_F(PoolRefresh, TheLookUpInsideAMessageTakesAtMostHalfOfWhatIsLeftOfItsConnect)
{
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test"});
    ASSERT_TRUE(s);
    constexpr int64_t kMs = 1'000'000;
    struct Case {
        const char *name;
        int64_t phase_ms; // the connect's budget from now; -1: none
        int64_t want_most_ms;
    };
    const Case cases[] = {
        {"a second left gives half of it", 1'000, 500},
        {"a long connect gives the look-up's own bound", 60'000, mtacli::kMostLookupMs},
        {"no bound on the connect gives the look-up's own bound", -1, mtacli::kMostLookupMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s->refresh->due_ms.store(0);
        s->refresh->last_start_ms.store(-mtacli::kLeastRefreshGapMs);
        const zel_deadline now = mtacli::monotonic_nanoseconds();
        const zel_deadline phase_end = c.phase_ms < 0 ? ZEL_NO_DEADLINE : now + c.phase_ms * kMs;
        const int calls = dns.calls;
        mtacli::lease_daemons(*s, phase_end);
        ASSERT_EQ(dns.calls, calls + 1);
        EXPECT_GT(dns.last_deadline, now);
        EXPECT_LE(dns.last_deadline, mtacli::monotonic_nanoseconds() + c.want_most_ms * kMs);
        EXPECT_GE(dns.last_deadline, now + (c.want_most_ms - 100) * kMs);
    }
}

// A connect that fails (a daemon removed from the farm) brings the next
// refresh forward, long before the TTL, but not inside the gap.
TEST_F(PoolRefresh, AFailedConnectBringsTheRefreshForward)
{
    const testing_support::RefusingPort refusing;
    dns.first_address = 0x7f000001; // 127.0.0.1, at a port that refuses
    dns.port = refusing.port();
    dns.daemons = 1;
    dns.ttl = 3600;
    const SystemHandle s = testing_support::make_system({"HOST=_spamd._tcp.farm.test", "CONNECT_TIMEOUT=2"});
    ASSERT_TRUE(s);
    ASSERT_EQ(dns.calls, 1);
    s->refresh->last_start_ms.store(mtacli::monotonic_milliseconds() - mtacli::kLeastRefreshGapMs);

    testing_support::HostMessage message;
    message.header = "Subject: farm\r\n";
    message.body = "body\r\n";
    EXPECT_NE(testing_support::run_message(s.get(), message).end_body, 0u) << "the connect is refused";
    EXPECT_EQ(dns.calls, 1) << "the TTL has not run out";
    EXPECT_TRUE(s->refresh->connect_failed.load());

    mtacli::lease_daemons(*s, ZEL_NO_DEADLINE);
    EXPECT_EQ(dns.calls, 2) << "the failed connect asked for a refresh";
    EXPECT_NE(testing_support::run_message(s.get(), message).end_body, 0u);
    mtacli::lease_daemons(*s, ZEL_NO_DEADLINE);
    EXPECT_EQ(dns.calls, 2) << "not again within the gap";
}

// ---- the swap under threads ------------------------------------------------

// Readers lease and read whole sets while one writer publishes new ones
// into free slots: every set a reader sees is whole (every daemon carries
// the set's own generation), and no slot is written while it is leased.
// Run under the tsan preset, a race on a set shows as a report.
TEST(DaemonRing, ReadersSeeWholeSetsWhileOneWriterSwapsThem)
{
    constexpr int kReaders = 4;
    constexpr long kLeasesWanted = 20'000;
    constexpr int kSwapsWanted = 2'000;
    auto ring = std::make_unique<mtacli::DaemonRing>();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> leases{0};
    std::latch reading(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; t++)
        readers.emplace_back([&] {
            reading.count_down();
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                const mtacli::DaemonLease lease = ring->lease();
                const mtacli::DaemonView &view = lease.view();
                for (int i = 0; i < view.size; i++)
                    if (view.daemons[i].entry != view.size)
                        torn++;
                leases++;
            }
        });
    reading.wait();
    // The writer swaps until it has swapped enough and the readers have
    // leased enough sets, bounded by count and by time.
    int published = 0;
    int put_off = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int generation = 0; generation < 10'000'000 && (published < kSwapsWanted || leases.load() < kLeasesWanted) &&
                             std::chrono::steady_clock::now() < end;
         generation++) {
        mtacli::DaemonSet *next = ring->free_slot();
        if (next == nullptr) {
            put_off++;
            continue;
        }
        next->size = generation % kMostDaemons + 1;
        for (int i = 0; i < next->size; i++)
            next->daemons[i].entry = next->size;
        ring->publish(next);
        published++;
    }
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(published, kSwapsWanted);
    EXPECT_GT(leases.load(), 0);
}

TEST(DaemonRing, NoSlotIsFreeWhileEveryOtherSetIsStillLeased)
{
    auto ring = std::make_unique<mtacli::DaemonRing>();
    std::vector<std::unique_ptr<mtacli::DaemonLease>> held;
    for (int i = 0; i < mtacli::kDaemonSetSlots - 1; i++) {
        held.push_back(std::make_unique<mtacli::DaemonLease>(ring->lease()));
        mtacli::DaemonSet *next = ring->free_slot();
        ASSERT_NE(next, nullptr) << i;
        ring->publish(next);
    }
    held.push_back(std::make_unique<mtacli::DaemonLease>(ring->lease()));
    EXPECT_EQ(ring->free_slot(), nullptr) << "every slot is read";
    held.erase(held.begin());
    EXPECT_NE(ring->free_slot(), nullptr) << "the slot whose lease ended is free again";
}

} // namespace
