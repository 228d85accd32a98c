// tool_fixture.h - what the bmicheck tests share: a private directory with
// an options file for the spamd that the CTest fixture started, sample
// messages, and the checks every run of the tool must pass.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tool_runner.h"

namespace tool_testing {

inline const std::string kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// A message spamd scores as spam, and one it scores as not spam.
inline std::string spam_message(int n)
{
    return "From: sender@localhost\nTo: postmaster@localhost\nSubject: offer " + std::to_string(n) +
           "\nDate: Tue, 22 Dec 2026 10:00:00 +0000\nMessage-ID: <spam" + std::to_string(n) + "@localhost>\n\n" +
           kGtube + "\n";
}

inline std::string ham_message(int n)
{
    return "From: Ann Admin <ann@localhost>\nTo: postmaster@localhost\nSubject: meeting notes " + std::to_string(n) +
           "\nDate: Tue, 22 Dec 2026 10:00:00 +0000\nMessage-ID: <ham" + std::to_string(n) +
           "@localhost>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n"
           "Hello,\n\nthe notes of today's meeting are in the usual folder.\n\nAnn\n";
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = testing_support::peer_value("spamd", "PORT");
        ASSERT_FALSE(port_.empty()) << "the spamd fixture wrote no PORT";
        options_ = dir_.write("spamd.options", "HOST=127.0.0.1\nPORT=" + port_ + "\nTIMEOUT=60\n");
    }

    // Every run must end by itself, without a crash or a sanitizer report.
    static void expect_clean_end(const ToolRun &run)
    {
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.signal, 0) << "stderr:\n" << run.err;
        EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("runtime error:"), std::string::npos) << run.err;
    }

    testing_support::TempDir dir_;
    std::string port_;
    std::string options_;
};

} // namespace tool_testing
