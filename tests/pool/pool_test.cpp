// bmicheck through haproxy in front of two real spamd (the "pool" fixture,
// built from examples/haproxy-spamd.cfg): a batch is spread over both, and
// when one spamd dies mid-batch every message still ends with a verdict or
// the plug-in's usual error, and the rest of the batch goes to the other.
//
// The mid-batch test kills spamd A for good: the tests before it need A,
// the one after it needs it dead.  gtest runs them in this order.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "haproxy_stats.h"
#include "spamd_log.h"
#include "test_support.h"
#include "tool_runner.h"

namespace pool_testing {
namespace {

using Clock = std::chrono::steady_clock;
using tool_testing::ToolRun;

constexpr int kJobs = 4;
const std::string kBackend = "spamd_pool";
// What the plug-in says when the connection breaks under a message: a
// spamd that dies takes the connection with it, and haproxy then closes the
// plug-in's side, before or after the whole request went out, or after
// the answer's status line and before its result line (seen once in many
// runs on a busy machine).
const char *const kBrokenConnectionErrors[] = {
    "Error connecting to SpamAssassin server",   "Error sending SpamAssassin announcement",
    "Error sending the message to SpamAssassin", "Error performing SpamAssassin half-close",
    "Error reading SpamAssassin status line",    "Error reading SpamAssassin result line",
};

bool is_broken_connection_error(const std::string &text)
{
    for (const char *error : kBrokenConnectionErrors)
        if (text.find(error) != std::string::npos)
            return true;
    return false;
}

// One message's line of bmicheck's text output.
struct Result {
    std::string status; // "spam", "ham" or "failed"
    std::string text;   // after "failed: "
};

// Messages numbered 1..count in a directory of their own: even ones carry
// GTUBE, odd ones are plain.  The Message-ID names the batch and the
// number, so spamd's log shows which spamd took which message.
class Batch {
public:
    Batch(const testing_support::TempDir &dir, const std::string &tag, int count) : tag_(tag), count_(count)
    {
        path_ = dir.path() + "/" + tag;
        std::filesystem::create_directory(path_);
        for (int n = 1; n <= count; n++) {
            std::string body = n % 2 == 0 ? "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n"
                                          : "Hello,\n\nthe notes of today's meeting are in the usual folder.\n";
            std::ofstream(file(n), std::ios::binary)
                << "From: sender@localhost\nTo: postmaster@localhost\nSubject: pool " << n
                << "\nDate: Wed, 23 Dec 2026 10:00:00 +0000\nMessage-ID: " << message_id(n) << "\n\n"
                << body;
        }
    }

    const std::string &path() const { return path_; }
    int count() const { return count_; }
    static bool is_spam(int n) { return n % 2 == 0; }

    std::string file(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/m%04d.eml", n);
        return path_ + name;
    }
    std::string message_id(int n) const { return "<pool-" + tag_ + "-" + std::to_string(n) + "@localhost>"; }

    // The message number of one of this batch's Message-IDs, or 0.
    int number_of(const std::string &id) const
    {
        std::string prefix = "<pool-" + tag_ + "-";
        if (id.rfind(prefix, 0) != 0)
            return 0;
        return std::atoi(id.c_str() + prefix.size());
    }

    // The numbers of this batch's messages among `ids`, each as often as
    // it occurs.
    std::multiset<int> numbers_in(const std::vector<std::string> &ids) const
    {
        std::multiset<int> numbers;
        for (const std::string &id : ids)
            if (int n = number_of(id); n > 0)
                numbers.insert(n);
        return numbers;
    }

    // bmicheck's result for each message of the batch it printed, by number.
    std::map<int, Result> results(const std::string &out) const
    {
        std::map<int, Result> found;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            for (int n = 1; n <= count_; n++) {
                std::string head = file(n) + ": ";
                if (line.rfind(head, 0) != 0)
                    continue;
                std::string rest = line.substr(head.size());
                Result result{rest.substr(0, rest.find(':')), ""};
                if (result.status == "failed")
                    result.text = rest.substr(rest.find(':') + 1);
                found[n] = result;
            }
        }
        return found;
    }

private:
    std::string tag_;
    int count_;
    std::string path_;
};

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = peer("PORT");
        stats_ = peer("STATS");
        a_pid_ = std::atoi(peer("A_PID").c_str());
        a_log_ = peer("A_LOG");
        b_log_ = peer("B_LOG");
        ASSERT_FALSE(port_.empty() || stats_.empty() || a_log_.empty() || b_log_.empty() || a_pid_ <= 1)
            << "the pool fixture's env is incomplete";
        options_ = dir_.write("pool.options", "HOST=127.0.0.1\nPORT=" + port_ + "\nTIMEOUT=60\n");
    }

    static std::string peer(const char *key) { return testing_support::peer_value("pool", key); }

    ToolRun run_batch(const Batch &batch) const
    {
        return tool_testing::run_program(
            BMICHECK_PATH, {"--options", options_, "--jobs", std::to_string(kJobs), batch.path()}, "", 120);
    }

    ServerStats server(const std::string &name) const { return read_server_stats(stats_, kBackend)[name]; }

    // True while spamd A's parent runs and is the spamd the fixture
    // started (its command line names A's log), so the test can never
    // signal a process that took over the pid.
    bool spamd_a_is_ours() const
    {
        std::ifstream in("/proc/" + std::to_string(a_pid_) + "/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return cmdline.find("spamd") != std::string::npos && cmdline.find(a_log_) != std::string::npos;
    }

    // spamd is its own process group (the fixture starts it with setsid):
    // KILL to the group ends the parent and every child at once, as a
    // crash or a power cut would, with no chance to finish a scan.
    void kill_spamd_a() const
    {
        ASSERT_TRUE(spamd_a_is_ours()) << "pid " << a_pid_ << " is not the pool's spamd A";
        ASSERT_EQ(getpgid(a_pid_), a_pid_) << "spamd A does not lead its own process group";
        ASSERT_EQ(killpg(a_pid_, SIGKILL), 0);
    }

    testing_support::TempDir dir_;
    std::string port_, stats_, a_log_, b_log_, options_;
    pid_t a_pid_ = 0;
};

TEST_F(Pool, CheckAndABatchGoThroughHaproxyToBothSpamd)
{
    ASSERT_TRUE(spamd_a_is_ours()) << "spamd A is gone: the mid-batch test ran first";

    ToolRun check = tool_testing::run_program(BMICHECK_PATH, {"--options", options_, "--check"}, "", 60);
    EXPECT_EQ(check.exit_status, 0) << "stdout:\n" << check.out << "stderr:\n" << check.err;

    Batch batch(dir_, "spread", 60);
    ToolRun run = run_batch(batch);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("bmicheck: 60 messages: 30 spam, 30 ham, 0 failed"), std::string::npos) << run.err;
    std::map<int, Result> results = batch.results(run.out);
    EXPECT_EQ(results.size(), 60u) << run.out;
    for (const auto &[n, result] : results)
        EXPECT_EQ(result.status, Batch::is_spam(n) ? "spam" : "ham") << batch.file(n) << " " << result.text;

    // Each message reached exactly one spamd, once, and both took a fair
    // share: leastconn with four connections at a time keeps both busy.
    std::multiset<int> on_a = batch.numbers_in(checked_message_ids(a_log_));
    std::multiset<int> on_b = batch.numbers_in(checked_message_ids(b_log_));
    EXPECT_EQ(on_a.size() + on_b.size(), 60u);
    EXPECT_GE(on_a.size(), 10u) << "spamd A took " << on_a.size() << " of 60";
    EXPECT_GE(on_b.size(), 10u) << "spamd B took " << on_b.size() << " of 60";
    std::set<int> distinct(on_a.begin(), on_a.end());
    distinct.insert(on_b.begin(), on_b.end());
    EXPECT_EQ(distinct.size(), 60u) << "a message was scanned twice";

    std::map<std::string, ServerStats> servers = read_server_stats(stats_, kBackend);
    EXPECT_EQ(servers["spamd1"].status, "UP");
    EXPECT_EQ(servers["spamd2"].status, "UP");
}

// The plug-in's own pool, with no balancer: HOST names both spamd.  The
// turn alternates over the two, so each takes half of the batch.
TEST_F(Pool, ThePluginsOwnPoolSpreadsABatchOverBothSpamd)
{
    ASSERT_TRUE(spamd_a_is_ours()) << "spamd A is gone: the mid-batch test ran first";
    const std::string options = dir_.write("list.options", "HOST=127.0.0.1:" + peer("A_PORT") +
                                                               ", 127.0.0.1:" + peer("B_PORT") + "\nTIMEOUT=60\n");
    Batch batch(dir_, "list", 40);
    const std::size_t a_start = log_mark(a_log_), b_start = log_mark(b_log_);
    ToolRun run = tool_testing::run_program(
        BMICHECK_PATH, {"--options", options, "--jobs", std::to_string(kJobs), batch.path()}, "", 120);
    ASSERT_FALSE(run.timed_out);
    EXPECT_NE(run.err.find("bmicheck: 40 messages: 20 spam, 20 ham, 0 failed"), std::string::npos) << run.err;
    const std::multiset<int> on_a = batch.numbers_in(checked_message_ids(a_log_, a_start));
    const std::multiset<int> on_b = batch.numbers_in(checked_message_ids(b_log_, b_start));
    EXPECT_EQ(on_a.size(), 20u);
    EXPECT_EQ(on_b.size(), 20u);
}

TEST_F(Pool, ASpamdKilledMidBatchLosesNoMessageAndTheRestGoToTheOther)
{
    constexpr int kCount = 240;
    constexpr int kTakenByABeforeTheKill = 20;
    Batch batch(dir_, "failover", kCount);
    std::size_t a_start = log_mark(a_log_), b_start = log_mark(b_log_);
    auto running = std::async(std::launch::async, [&] { return run_batch(batch); });

    // Kill spamd A once it has taken its share of the first messages.
    auto until = Clock::now() + std::chrono::seconds(30);
    while (batch.numbers_in(checked_message_ids(a_log_, a_start)).size() < kTakenByABeforeTheKill &&
           running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(batch.numbers_in(checked_message_ids(a_log_, a_start)).size(), std::size_t{kTakenByABeforeTheKill})
        << "spamd A did not take " << kTakenByABeforeTheKill << " messages in time";
    ServerStats a_before_kill = server("spamd1");
    auto killed_at = Clock::now();
    kill_spamd_a();

    // Wait for haproxy's checks to mark it down; from then on, and only
    // from then on, the test holds haproxy to sending nothing to it.
    until = Clock::now() + std::chrono::seconds(10);
    ServerStats a = server("spamd1");
    while (a.status.rfind("DOWN", 0) != 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a = server("spamd1");
    }
    ASSERT_EQ(a.status.rfind("DOWN", 0), 0u) << "haproxy did not mark spamd A down; status " << a.status;
    std::size_t b_after_down = log_mark(b_log_);
    long a_sessions_at_down = a.total_sessions;
    bool batch_ran_past_down = running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    std::printf("spamd A marked down %.2f s after the kill\n",
                std::chrono::duration<double>(Clock::now() - killed_at).count());

    ToolRun run = running.get();
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0) << run.err;
    ASSERT_TRUE(batch_ran_past_down) << "the batch ended before spamd A was marked down; make it longer";

    // Every message has its line: a verdict, or the plug-in's error for a
    // connection that died under it.  Only a connection that spamd A held
    // can fail: one open when the test read the stats just before the
    // kill, or one haproxy handed it since and did not move to B when the
    // connect was refused.
    std::map<int, Result> results = batch.results(run.out);
    ASSERT_EQ(results.size(), std::size_t{kCount}) << run.out;
    std::set<int> failed;
    for (const auto &[n, result] : results) {
        SCOPED_TRACE(batch.file(n));
        if (result.status == "failed") {
            failed.insert(n);
            EXPECT_TRUE(is_broken_connection_error(result.text)) << result.text;
        } else {
            EXPECT_EQ(result.status, Batch::is_spam(n) ? "spam" : "ham");
        }
    }
    ServerStats a_at_end = server("spamd1");
    long a_could_fail = a_before_kill.current_sessions + (a_at_end.total_sessions - a_before_kill.total_sessions) -
                        (a_at_end.redispatched - a_before_kill.redispatched);
    EXPECT_LE(static_cast<long>(failed.size()), a_could_fail);
    std::printf("%zu of %d messages failed when spamd A was killed (%ld connections it held; %ld moved to B)\n",
                failed.size(), kCount, a_could_fail, a_at_end.redispatched - a_before_kill.redispatched);
    EXPECT_NE(run.err.find("bmicheck: " + std::to_string(kCount) + " messages: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", " + std::to_string(failed.size()) + " failed in"), std::string::npos) << run.err;
    EXPECT_EQ(run.exit_status, failed.empty() ? 1 : 3);

    // After the mark, haproxy handed spamd A nothing, and every message
    // spamd B took got its verdict; B took all the rest of the batch.
    EXPECT_EQ(a_at_end.total_sessions, a_sessions_at_down);
    std::multiset<int> after_down = batch.numbers_in(checked_message_ids(b_log_, b_after_down));
    EXPECT_FALSE(after_down.empty());
    for (int n : after_down) {
        SCOPED_TRACE(batch.file(n));
        EXPECT_FALSE(failed.count(n)) << "spamd B took it, yet it failed";
    }
    // Each verdict came from exactly one spamd; a message that failed
    // reached spamd A (or only its listen queue) and was never sent again.
    std::multiset<int> on_a = batch.numbers_in(checked_message_ids(a_log_, a_start));
    std::multiset<int> on_b = batch.numbers_in(checked_message_ids(b_log_, b_start));
    for (int n = 1; n <= kCount; n++) {
        SCOPED_TRACE(batch.file(n));
        if (failed.count(n)) {
            EXPECT_LE(on_a.count(n), 1u);
            EXPECT_EQ(on_b.count(n), 0u);
        } else {
            EXPECT_EQ(on_a.count(n) + on_b.count(n), 1u);
        }
    }
}

// After the kill, through the plug-in's own pool: spamd A refuses every
// connect, so the messages fail over to B, and within HOST_RETRY only the
// messages already on their way when A was first found dead try it.
TEST_F(Pool, AfterTheKillThePluginsOwnPoolFailsOverToTheOther)
{
    ASSERT_FALSE(spamd_a_is_ours()) << "spamd A still runs: the mid-batch test did not run first";
    const std::string options = dir_.write("list.options", "HOST=127.0.0.1:" + peer("A_PORT") +
                                                               ", 127.0.0.1:" + peer("B_PORT") + "\nTIMEOUT=60\n");
    const std::string log = dir_.path() + "/failover.log";
    Batch batch(dir_, "after", 40);
    const std::size_t b_start = log_mark(b_log_);
    ToolRun run = tool_testing::run_program(
        BMICHECK_PATH, {"--options", options, "--jobs", std::to_string(kJobs), "--log", log, batch.path()}, "", 120);
    ASSERT_FALSE(run.timed_out);
    EXPECT_NE(run.err.find("bmicheck: 40 messages: 20 spam, 20 ham, 0 failed"), std::string::npos) << run.err;
    EXPECT_EQ(batch.numbers_in(checked_message_ids(b_log_, b_start)).size(), 40u);
    std::ifstream in(log);
    int failovers = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("Failing over from spamd server 127.0.0.1:" + peer("A_PORT") + ": connect failed") !=
            std::string::npos)
            failovers++;
    EXPECT_GE(failovers, 1);
    EXPECT_LE(failovers, kJobs) << "a daemon marked down was tried again within HOST_RETRY";
}

} // namespace
} // namespace pool_testing
