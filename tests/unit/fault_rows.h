// fault_rows.h - what every row of the hostile-peer tables asserts, said
// once: the result code and text of the call that fails (or success and
// the verdict line), how long the call that decided it took, as a multiple
// of TIMEOUT, and that the connection was closed by that call.  The tables
// themselves (daemon_faults_test.cpp, socks_faults_test.cpp) check that no
// descriptor is left open once their fakes are gone.
//
// Every row runs with TIMEOUT=1 through the host's whole calling order
// (host_driver.h), one CTest entry per row, so the rows that must wait out
// the time-out wait side by side under ctest -j.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bmi_spamassassin.h"
#include "host_driver.h"

namespace fault_rows {

constexpr int kTimeoutSeconds = 1;
// Scheduling, sanitizers and a loaded machine: what a call may take beyond
// its bound without counting as a fault.
constexpr double kSlackSeconds = 0.3;
// A call that must not wait at all still gets this many TIMEOUTs.
constexpr double kPrompt = 0.5;

inline std::string timeout_option() { return "TIMEOUT=" + std::to_string(kTimeoutSeconds); }

enum class Call { none, end_body, end_message };

struct Want {
    Call failing = Call::none;      // none: the exchange succeeds
    BmiError code = 0;              // the failing call's result
    std::string text;               // ... and its failure text
    std::string verdict;            // the verdict line, when nothing fails
    double most_timeouts = kPrompt; // the deciding call ends within this many TIMEOUTs (plus slack)
    double least_timeouts = 0;      // ... and not before this many: it waited the time-out out
};

inline Want fails_end_body(BmiError code, std::string text, double most = kPrompt, double least = 0)
{
    return {Call::end_body, code, std::move(text), {}, most, least};
}

inline Want fails_end_message(std::string text, double most = kPrompt, double least = 0)
{
    return {Call::end_message, BMI_E_EXCHANGE, std::move(text), {}, most, least};
}

inline Want succeeds(std::string verdict, double most = kPrompt)
{
    return {Call::none, 0, {}, std::move(verdict), most, 0};
}

// A stall must end at the time-out: not before it, and not at the fake's
// lifetime either.
constexpr double kStallMost = 1.5;
constexpr double kStallLeast = 0.9;

// Bytes as a reader can compare them: controls and high bytes escaped.
inline std::string shown(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string in_seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// SIGPIPE as the system starts it, unblocked on this thread (the plug-in's
// calls run here): a send that raised one would kill the test, not pass it.
inline void default_sigpipe()
{
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

inline void expect_outcome(const testing_support::HostRun &run, const Want &want)
{
    SCOPED_TRACE("host saw: " + shown(run.summary()));
    double deciding_seconds = run.end_message_seconds;
    const char *deciding_call = "bmiEndMessage";
    switch (want.failing) {
    case Call::end_body:
        deciding_seconds = run.end_body_seconds;
        deciding_call = "bmiEndBody";
        EXPECT_EQ(run.end_body, want.code);
        EXPECT_EQ(run.end_body_error, want.text);
        EXPECT_FALSE(run.connection_opened) << "a failed bmiEndBody left its connection open";
        EXPECT_EQ(run.end_message, BMI_E_BAD_ARGUMENT) << "after a failed bmiEndBody there is nothing to read";
        break;
    case Call::end_message:
        EXPECT_EQ(run.end_body, 0u);
        EXPECT_EQ(run.end_body_error, "");
        EXPECT_EQ(run.end_message, want.code);
        EXPECT_EQ(run.end_message_error, want.text);
        break;
    case Call::none:
        EXPECT_TRUE(run.exchange_succeeded());
        EXPECT_EQ(shown(run.verdict_line.value_or("<none>")), shown(want.verdict));
        break;
    }
    EXPECT_FALSE(run.connection_left_open) << "bmiEndMessage returned with the connection still open";
    EXPECT_EQ(run.free_message, 0u);

    const double most = want.most_timeouts * kTimeoutSeconds + kSlackSeconds;
    const double least = want.least_timeouts * kTimeoutSeconds;
    EXPECT_LE(deciding_seconds, most) << deciding_call << " took " << in_seconds(deciding_seconds) << ", want at most "
                                      << want.most_timeouts << " x TIMEOUT + slack = " << in_seconds(most);
    EXPECT_GE(deciding_seconds, least) << deciding_call << " took " << in_seconds(deciding_seconds)
                                       << ", want at least " << want.least_timeouts
                                       << " x TIMEOUT = " << in_seconds(least);
}

// The small message every row sends unless it needs a large one.
inline testing_support::HostMessage small_message()
{
    testing_support::HostMessage message;
    message.header = "Subject: hostile peers\r\n";
    message.body = "body\r\n";
    return message;
}

inline testing_support::HostMessage large_message(std::size_t bytes)
{
    testing_support::HostMessage message = small_message();
    message.body = std::string(bytes, 'm');
    message.body_piece = 1 << 20;
    return message;
}

} // namespace fault_rows
