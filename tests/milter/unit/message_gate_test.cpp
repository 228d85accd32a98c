// The gate of messages in flight: each ticket counts once while it lives,
// a closed gate lets none in, and a stop waits (for a bounded time) until
// the last ticket has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "message_gate.h"

namespace {

using namespace std::chrono_literals;
using bmimilter::GateTicket;
using bmimilter::MessageGate;

// Checks a counter of running messages that is held through move-only tickets. MessageGate::enter
// raises the count and returns a ticket, and the ticket's destruction lowers it, so ownership of
// the ticket decides when a message has ended. After close, enter returns empty tickets that never
// touch the count. A stop therefore calls close first and wait_until_empty second; otherwise new
// messages could keep the count above zero. The last two tests run this from several threads.
static_assert(!std::is_copy_constructible_v<GateTicket> && !std::is_copy_assignable_v<GateTicket>,
              "a copied ticket would leave the gate twice");
static_assert(std::is_nothrow_move_constructible_v<GateTicket>, "a ticket moves with its message");

TEST(MessageGate, EachTicketCountsWhileItLives)
{
    MessageGate gate;
    EXPECT_EQ(gate.in_flight(), 0);
    {
        GateTicket first = gate.enter();
        EXPECT_TRUE(first);
        {
            GateTicket second = gate.enter();
            GateTicket third = gate.enter();
            EXPECT_TRUE(second && third);
            EXPECT_EQ(gate.in_flight(), 3);
        }
        // The inner scope destroyed two of the three tickets, and only their two counts went.
        EXPECT_EQ(gate.in_flight(), 1);
    }
    EXPECT_EQ(gate.in_flight(), 0);
}

TEST(MessageGate, AMovedTicketLeavesOnceWithItsLastHolder)
{
    MessageGate gate;
    std::optional<GateTicket> held; // as a connection's state holds its message's ticket
    {
        GateTicket ticket = gate.enter();
        // The move passes on the duty to leave. The count stays 1 because no second entry takes
        // place.
        held.emplace(std::move(ticket));
        EXPECT_FALSE(ticket) << "the moved-from ticket must be empty";
        EXPECT_TRUE(*held);
        EXPECT_EQ(gate.in_flight(), 1);
    } // the moved-from ticket goes here and must not leave
    EXPECT_EQ(gate.in_flight(), 1);
    GateTicket again(std::move(*held));
    // After the move above, held still contains a ticket, though an empty one. Destroying it must
    // not lower the count that again now owns.
    held.reset();
    EXPECT_EQ(gate.in_flight(), 1);
    {
        // Takes the count into a shorter scope, so it drops to 0 here while again, now empty,
        // lives on.
        GateTicket gone(std::move(again));
    }
    EXPECT_EQ(gate.in_flight(), 0);
    EXPECT_FALSE(GateTicket()) << "a ticket made by no gate is empty";
}

TEST(MessageGate, AClosedGateGivesEmptyTicketsAndStillCountsThoseInside)
{
    MessageGate gate;
    // Enters before the gate closes: closing affects later entries but not a ticket already given
    // out.
    std::optional<GateTicket> inside(gate.enter());
    gate.close();
    {
        GateTicket refused = gate.enter();
        EXPECT_FALSE(refused);
        EXPECT_EQ(gate.in_flight(), 1) << "a refused message is not in flight";
        // Moving an empty ticket must not turn it into one that counts.
        GateTicket moved(std::move(refused));
        EXPECT_FALSE(moved);
    }
    EXPECT_EQ(gate.in_flight(), 1) << "an empty ticket must not leave";
    gate.close(); // closing twice is harmless
    EXPECT_FALSE(gate.enter());
    inside.reset();
    EXPECT_EQ(gate.in_flight(), 0);
    // With a limit of zero this succeeds only because the count is already 0; the closed state
    // alone does not make the gate empty.
    EXPECT_TRUE(gate.wait_until_empty(0s));
}

TEST(MessageGate, WaitingEndsAtItsLimitWhileATicketStays)
{
    MessageGate gate;
    EXPECT_TRUE(gate.wait_until_empty(0s)) << "an empty gate needs no wait";
    GateTicket stuck = gate.enter();
    EXPECT_FALSE(gate.wait_until_empty(0s));
    // This wait cannot succeed, since stuck outlives it, so the test takes about a second.
    EXPECT_FALSE(gate.wait_until_empty(1s));
    EXPECT_EQ(gate.in_flight(), 1);
}

TEST(MessageGate, AStopWaitsForTheMessagesStillRunningOnOtherThreads)
{
    // Messages on their own threads, as libmilter runs them, end while the
    // stop waits; the wait's limit bounds the test if a wake-up is lost.
    MessageGate gate;
    constexpr int kThreads = 8;
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&gate, &entered, &release, i] {
            GateTicket ticket = gate.enter();
            // Raised after enter, so once entered reads 8 all eight tickets are held.
            entered++;
            // Holds the ticket until release is set, giving up after 20000 sleeps of 1 ms, at
            // least 20 seconds, so the thread cannot hang for good.
            for (int spins = 0; !release && spins < 20000; spins++)
                std::this_thread::sleep_for(1ms);
            // Delays of 0, 5, 10 and so on up to 35 ms spread the departures, so the waiter has to
            // stay until the count is 0 and not return at the first one to leave.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i)); // they end one after the other
        });
    // The gate may close only after every thread has entered; a late one would get an empty ticket
    // and the count would fall short of 8.
    for (int spins = 0; entered < kThreads && spins < 20000; spins++)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(entered, kThreads);
    EXPECT_EQ(gate.in_flight(), kThreads);

    gate.close();
    EXPECT_FALSE(gate.enter()) << "no message starts once the stop began";
    // The 50 ms delay gives the main thread time to start waiting while the tickets are still
    // held. A separate thread is needed because the main one blocks in the wait.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    EXPECT_TRUE(gate.wait_until_empty(60s));
    EXPECT_EQ(gate.in_flight(), 0);
    releaser.join();
    for (std::thread &thread : threads)
        thread.join();
}

TEST(MessageGate, ManyThreadsEnteringAndLeavingAtOnceLeaveNoCount)
{
    MessageGate gate;
    constexpr int kThreads = 8;
    constexpr int kMessages = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&gate] {
            for (int n = 0; n < kMessages; n++) {
                GateTicket ticket = gate.enter();
                // Each round enters once and destroys two tickets, one of them empty. Over 8 times
                // 2000 rounds a lost update or a double leave would show as a count other than 0.
                GateTicket moved(std::move(ticket));
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(gate.in_flight(), 0);
    EXPECT_TRUE(gate.wait_until_empty(0s));
}

} // namespace
