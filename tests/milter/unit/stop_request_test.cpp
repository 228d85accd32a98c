// The hold on libmilter's signal thread: it waits until the release, and
// a thread that comes after the release is let through at once, each with
// SIGTERM, the signal libmilter stops on without dropping connections.
// The self-pipe side is driven by real signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "stop_request.h"

namespace {

TEST(StopRequest, TheHeldThreadGoesOnlyAfterTheReleaseAndWithSigterm)
{
    std::future<int> held = std::async(std::launch::async, bmimilter::hold_libmilter_signal_thread);
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    bmimilter::release_libmilter_stop();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(held.get(), SIGTERM);
    EXPECT_EQ(bmimilter::hold_libmilter_signal_thread(), SIGTERM) << "a later caller must not wait";
}

TEST(StopRequest, AStopAReloadAndTheLoopsEndAreToldApart)
{
    bmimilter::StopRequest stop;
    ASSERT_TRUE(stop.ready());
    ASSERT_EQ(raise(SIGHUP), 0); // the handler, not the default action
    EXPECT_EQ(stop.wait(), bmimilter::MainEvent::reload);
    for (int signal_number : {SIGTERM, SIGINT}) {
        ASSERT_EQ(raise(signal_number), 0);
        EXPECT_EQ(stop.wait(), bmimilter::MainEvent::stop) << signal_number;
    }
    std::thread loop([&stop] { stop.loop_returned(); });
    EXPECT_EQ(stop.wait(), bmimilter::MainEvent::loop_stopped);
    loop.join();
}

// libmilter's wait is recognised by its set, and its threads never take
// the signals the main thread keeps.
TEST(StopRequest, TheLoopsThreadBlocksEveryStopSignalAndItsSetIsKnown)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGTERM, SIGHUP})
        sigaddset(&set, signal_number);
    EXPECT_FALSE(bmimilter::holds_every_stop_signal(&set));
    sigaddset(&set, SIGINT);
    EXPECT_TRUE(bmimilter::holds_every_stop_signal(&set));

    sigset_t seen;
    sigemptyset(&seen);
    std::thread loop = bmimilter::start_without_stop_signals([&seen] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
    loop.join();
    EXPECT_TRUE(bmimilter::holds_every_stop_signal(&seen));
    sigset_t here;
    pthread_sigmask(SIG_BLOCK, nullptr, &here);
    EXPECT_EQ(sigismember(&here, SIGTERM), 0) << "the calling thread's mask must be as it was";
}

} // namespace
