// Real mail that no one here wrote (60 messages of the public SpamAssassin
// corpus, scripts/corpus-sample.py), sent with swaks through the private
// Postfix and bmimilter as outside clients, a third of them IPv6 ones
// (XCLIENT names each client's address, name and HELO): the score spamd gives a message through the
// milter against the score the same spamd gives the message as Postfix
// delivered it.  The two agree when they differ by 0.05 at most; for each
// message that disagrees the test prints the rules that fired on one side
// only.  bmimilter refuses ENVELOPE=1, whose lines would stand in front of
// its own; the trace lines it gives spamd are compared with the delivered
// ones line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivered_mail.h"
#include "header_text.h"
#include "milter_process.h"
#include "scripted_daemon.h"
#include "test_support.h"
#include "tool_runner.h"

namespace postfix_testing {
namespace {

using Clock = std::chrono::steady_clock;
using tool_testing::ToolRun;
using Rules = std::set<std::string>;

constexpr int kMessages = 60;
constexpr int kSenders = 4;
constexpr double kSameScore = 0.05;
constexpr int kDeliveryWait = 180;
constexpr int kAgreeing = kMessages * 95 / 100;

// An outside SMTP client as XCLIENT names it to Postfix: an IPv6 address
// with its "IPV6:" tag.
struct Client {
    std::string address, name, helo;
};

// Whether the Postfix peer takes IPv6 clients (its kernel has IPv6).
bool postfix_takes_ipv6() { return testing_support::peer_value("postfix", "IPV6") == "yes"; }

struct Sample {
    std::string file; // the corpus file's name
    std::string text;
    std::string sender;
    std::string message_id;
    Client client;
};

// What spamd said of one side: its score and the rules that fired.
struct Judgement {
    bool known = false;
    double score = 0;
    Rules rules;
};

struct Outcome {
    std::string queue_id;
    std::string problem; // why a side is unknown
    Judgement through_milter, delivered;
};

std::string peer(const char *name, const char *key) { return testing_support::peer_value(name, key); }

std::string trimmed(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return "";
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

// The value of the first field named `name` (any case), its folds kept,
// blanks around it removed; empty when there is none.
std::string first_value(const std::string &text, const std::string &name)
{
    const std::vector<std::string> values = field_values(text, name);
    return values.empty() ? "" : trimmed(values.front());
}

// The first field named `name` as it stands, folds kept, each line ended
// by LF, and the time of day masked: the text the trace lines must agree on.
std::string trace_text(const std::string &text, const std::string &name)
{
    std::string field;
    for (const std::string &candidate : header_fields(text))
        if (const std::size_t colon = candidate.find(':');
            colon != std::string::npos && bmimilter::same_header_name(candidate.substr(0, colon), name)) {
            field = candidate + "\n";
            break;
        }
    // hh:mm:ss
    for (std::size_t at = 0; at + 8 <= field.size(); at++)
        if (std::isdigit(static_cast<unsigned char>(field[at])) && field[at + 2] == ':' && field[at + 5] == ':')
            field.replace(at, 8, "hh:mm:ss");
    return field;
}

// The address inside angle brackets, or the whole text when it has none.
std::string bracketed_address(const std::string &value)
{
    const std::size_t open = value.rfind('<');
    const std::size_t close = value.find('>', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos)
        return value.substr(open + 1, close - open - 1);
    return trimmed(value);
}

Rules rule_set(std::string_view list)
{
    Rules rules;
    std::string name;
    std::istringstream names{std::string(list)};
    while (std::getline(names, name, ','))
        if (!trimmed(name).empty())
            rules.insert(trimmed(name));
    return rules;
}

// "True ; 7.5 / 5.0 ; A,B" (the verdict header's value, or the text after
// "Spam:" with the rules passed apart): the score and the rules.
Judgement judgement_of(const std::string &result, std::string_view rules)
{
    Judgement judged;
    const std::size_t semicolon = result.find(';');
    if (semicolon == std::string::npos)
        return judged;
    char *end = nullptr;
    const std::string rest = result.substr(semicolon + 1);
    judged.score = std::strtod(rest.c_str(), &end);
    judged.known = end != rest.c_str();
    const std::size_t second = result.find(';', semicolon + 1);
    judged.rules = rule_set(second != std::string::npos ? std::string_view(result).substr(second + 1) : rules);
    return judged;
}

// The kinds of outside client a mail server meets, over IPv4 and, when
// Postfix takes it, IPv6: a name that resolves both ways, none at all, one
// that is not known for now, and a HELO that is an address literal; the
// addresses stay within the documentation networks (RFC 5737, RFC 3849)
// for any n.
Client client_for(int n, bool ipv6)
{
    const std::string host = std::to_string(n % 100 + 1), literal = "[192.0.2." + std::to_string(n % 100 + 101) + "]";
    switch (n % (ipv6 ? 6 : 4)) {
    case 4:
        return {"IPV6:2001:db8::" + host, "v6-" + host + ".outside.example", "v6-" + host + ".outside.example"};
    case 5:
        return {"IPV6:2001:db8:1::" + host, "[UNAVAILABLE]", "[IPv6:2001:db8:1::" + host + "]"};
    case 0:
        return {"192.0.2." + host, "mail" + host + ".example.org", "mail" + host + ".example.org"};
    case 1:
        return {"198.51.100." + host, "[UNAVAILABLE]", "relay" + host + ".example.net"};
    case 2:
        return {"203.0.113." + host, "[TEMPUNAVAIL]", "outbound.example.com"};
    default:
        return {literal.substr(1, literal.size() - 2), "smtp" + host + ".example.com", literal};
    }
}

std::vector<Sample> corpus_samples(const std::string &dir, std::string *skip_reason)
{
    ToolRun fetched = tool_testing::run_program(
        "/usr/bin/python3",
        {std::string(MTACLI_SOURCE_DIR) + "/scripts/corpus-sample.py", dir, std::to_string(kMessages)}, "", 900);
    std::vector<Sample> samples;
    if (fetched.exit_status == 77) {
        *skip_reason = trimmed(fetched.err);
        return samples;
    }
    EXPECT_EQ(fetched.exit_status, 0) << fetched.out << fetched.err;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path &file : files) {
        Sample sample;
        sample.file = file.filename();
        sample.text = file_text(file);
        // The envelope sender the message had, or its author.
        std::string sender = bracketed_address(first_value(sample.text, "Return-Path"));
        if (sender.find('@') == std::string::npos)
            sender = bracketed_address(first_value(sample.text, "From"));
        sample.sender = sender.find('@') != std::string::npos ? sender : "sender@example.net";
        sample.message_id = first_value(sample.text, "Message-ID");
        sample.client = client_for(static_cast<int>(samples.size()), postfix_takes_ipv6());
        samples.push_back(std::move(sample));
    }
    return samples;
}

class CorpusFidelity : public ::testing::Test {
protected:
    void SetUp() override
    {
        smtp_port_ = peer("postfix", "SMTP_PORT");
        milter_port_ = peer("postfix", "MILTER_PORT");
        maildir_ = peer("postfix", "MAILDIR_BASE") + "/someone";
        spamd_port_ = peer("spamd", "PORT");
        spamd_log_ = peer("spamd", "LOG");
        ASSERT_FALSE(smtp_port_.empty() || milter_port_.empty() || spamd_port_.empty())
            << "the postfix or spamd fixture's env is incomplete";
    }

    // bmimilter with the plug-in on `port` and `options_lines` in its
    // options file.
    std::unique_ptr<MilterProcess> start_milter(const std::string &port, const std::string &options_lines)
    {
        const std::string options = dir_.write("fidelity.options", "HOST=127.0.0.1\nPORT=" + port +
                                                                       "\nTIMEOUT=60\nUSE_CHECK=0\n" + options_lines);
        auto milter = std::make_unique<MilterProcess>(std::vector<std::string>{"--options", options, "--socket",
                                                                               "inet:" + milter_port_ + "@127.0.0.1",
                                                                               "--plugin", MTACLI_PLUGIN_PATH},
                                                      dir_.path() + "/bmimilter.log");
        EXPECT_TRUE(milter->listening()) << milter->log();
        return milter;
    }

    // Sends one sample; the queue id Postfix gave it, or empty with the
    // dialogue in *problem.
    std::string send(const Sample &sample, std::string *problem,
                     const std::string &recipients = "someone@test.example") const
    {
        const Client &client = sample.client;
        // swaks greets again after XCLIENT, with its --helo: both name the
        // client's HELO.
        ToolRun sent = tool_testing::run_program(
            "/usr/bin/swaks",
            {"--server", "127.0.0.1:" + smtp_port_, "--xclient",
             "ADDR=" + client.address + " NAME=" + client.name + " HELO=" + client.helo, "--helo", client.helo,
             "--from", sample.sender, "--to", recipients, "--timeout", "120", "--data", "-"},
            sample.text, 180);
        const std::size_t at = sent.out.find("queued as ");
        if (at == std::string::npos) {
            *problem = "not queued: " + sent.out + sent.err;
            return "";
        }
        const std::size_t start = at + 10;
        std::size_t end = start;
        while (end < sent.out.size() && std::isalnum(static_cast<unsigned char>(sent.out[end])))
            end++;
        return sent.out.substr(start, end - start);
    }

    // Delivered files by the queue id of their first Received line.
    std::map<std::string, std::string> delivered_by_queue_id() const
    {
        std::map<std::string, std::string> by_id;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(maildir_ + "/new", error)) {
            std::string text = file_text(entry.path());
            const std::string received = first_value(text, "Received");
            const std::size_t id = received.find(" id ");
            if (id == std::string::npos)
                continue;
            std::istringstream words(received.substr(id + 4));
            std::string queue_id;
            words >> queue_id;
            if (!queue_id.empty() && queue_id.back() == ';')
                queue_id.pop_back();
            by_id[queue_id] = std::move(text);
        }
        return by_id;
    }

    // The delivered files once every one of `queue_ids` (empty ones aside)
    // has arrived, or as they are after kDeliveryWait.
    std::map<std::string, std::string> delivered_all(const std::vector<std::string> &queue_ids) const
    {
        for (const auto deadline = Clock::now() + std::chrono::seconds(kDeliveryWait);;) {
            std::map<std::string, std::string> delivered = delivered_by_queue_id();
            const bool all_there = std::all_of(queue_ids.begin(), queue_ids.end(), [&](const std::string &id) {
                return id.empty() || delivered.count(id) > 0;
            });
            if (all_there || Clock::now() >= deadline)
                return delivered;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // spamd's rules for each Message-ID it logged a result for after
    // `offset` bytes of its log: its result lines list them all, where the
    // verdict header holds as many as fit.
    std::map<std::string, Rules> logged_rules(std::size_t offset) const
    {
        std::map<std::string, Rules> by_id;
        const std::string log = file_text(spamd_log_);
        std::istringstream lines(offset < log.size() ? log.substr(offset) : "");
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t result = line.find("spamd: result: ");
            const std::size_t mid = line.find(",mid=");
            if (result == std::string::npos || mid == std::string::npos)
                continue;
            const std::size_t dash = line.find(" - ", result);
            const std::size_t scantime = line.find(" scantime=", result);
            const std::size_t mid_end = line.find(",autolearn=", mid);
            if (dash == std::string::npos || scantime == std::string::npos || dash > scantime)
                continue;
            by_id[line.substr(mid + 5, mid_end == std::string::npos ? std::string::npos : mid_end - mid - 5)] =
                rule_set(std::string_view(line).substr(dash + 3, scantime - dash - 3));
        }
        return by_id;
    }

    // spamd's judgement of a delivered message, asked directly.
    Judgement judge_delivered(const std::string &text) const
    {
        const std::string file = dir_.write("delivered.eml", text);
        ToolRun asked = tool_testing::run_program(
            "/usr/bin/python3",
            {std::string(MTACLI_SOURCE_DIR) + "/scripts/spamc-probe.py", "request", spamd_port_, "SYMBOLS", file}, "",
            120);
        const std::size_t spam = asked.out.find("Spam: ");
        const std::size_t blank = asked.out.find("\r\n\r\n");
        if (asked.exit_status != 0 || spam == std::string::npos || blank == std::string::npos)
            return {};
        const std::size_t line_end = asked.out.find("\r\n", spam);
        return judgement_of(asked.out.substr(spam + 6, line_end - spam - 6), asked.out.substr(blank + 4));
    }

    // Every sample through bmimilter and then, as delivered, straight to
    // spamd.
    std::vector<Outcome> measure(const std::vector<Sample> &samples)
    {
        std::vector<Outcome> outcomes(samples.size());
        auto milter = start_milter(spamd_port_, "");
        const std::size_t log_offset = file_text(spamd_log_).size();
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; s++)
            senders.emplace_back([&, s] {
                for (std::size_t n = static_cast<std::size_t>(s); n < samples.size(); n += kSenders)
                    outcomes[n].queue_id = send(samples[n], &outcomes[n].problem);
            });
        for (std::thread &sender : senders)
            sender.join();

        std::vector<std::string> queue_ids;
        for (const Outcome &outcome : outcomes)
            queue_ids.push_back(outcome.queue_id);
        const std::map<std::string, std::string> delivered = delivered_all(queue_ids);
        EXPECT_EQ(milter->stop(), 0) << milter->log();
        const std::map<std::string, Rules> milter_rules = logged_rules(log_offset);

        for (std::size_t n = 0; n < samples.size(); n++) {
            Outcome &outcome = outcomes[n];
            if (outcome.queue_id.empty())
                continue;
            const auto found = delivered.find(outcome.queue_id);
            if (found == delivered.end()) {
                outcome.problem = "queue id " + outcome.queue_id + " was never delivered";
                continue;
            }
            const std::string &text = found->second;
            outcome.through_milter = judgement_of(first_value(text, "Spam-Test"), "");
            if (const auto rules = milter_rules.find(samples[n].message_id); rules != milter_rules.end())
                outcome.through_milter.rules = rules->second;
            outcome.delivered = judge_delivered(text);
            if (!outcome.through_milter.known)
                outcome.problem = "no verdict header with a score";
            else if (!outcome.delivered.known)
                outcome.problem = "spamd gave the delivered message no score";
        }
        return outcomes;
    }

    // The number of samples whose two scores agree; the others are printed
    // with the rules that fired on one side only.
    static int agreement(const std::vector<Sample> &samples, const std::vector<Outcome> &outcomes,
                         const std::string &setting)
    {
        int agree = 0;
        std::ostringstream report;
        for (std::size_t n = 0; n < samples.size(); n++) {
            const Outcome &o = outcomes[n];
            if (!o.problem.empty()) {
                report << "  " << samples[n].file << ": " << o.problem << "\n";
                continue;
            }
            if (std::fabs(o.through_milter.score - o.delivered.score) <= kSameScore) {
                agree++;
                continue;
            }
            std::vector<std::string> only_milter, only_delivered;
            std::set_difference(o.through_milter.rules.begin(), o.through_milter.rules.end(), o.delivered.rules.begin(),
                                o.delivered.rules.end(), std::back_inserter(only_milter));
            std::set_difference(o.delivered.rules.begin(), o.delivered.rules.end(), o.through_milter.rules.begin(),
                                o.through_milter.rules.end(), std::back_inserter(only_delivered));
            report << "  " << samples[n].file << ": through bmimilter " << o.through_milter.score << ", delivered "
                   << o.delivered.score << "; only through bmimilter:";
            for (const std::string &rule : only_milter)
                report << " " << rule;
            report << "; only delivered:";
            for (const std::string &rule : only_delivered)
                report << " " << rule;
            report << "\n";
        }
        std::cout << "fidelity with " << setting << ": " << agree << " of " << samples.size() << " scores agree within "
                  << kSameScore << "\n"
                  << report.str() << std::flush;
        return agree;
    }

    testing_support::TempDir dir_;
    std::string smtp_port_, milter_port_, maildir_, spamd_port_, spamd_log_;
};

TEST_F(CorpusFidelity, ScoresThroughTheMilterMatchTheDeliveredMessage)
{
    std::string skip_reason;
    const std::vector<Sample> samples = corpus_samples(dir_.path() + "/corpus", &skip_reason);
    if (!skip_reason.empty())
        GTEST_SKIP() << skip_reason;
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kMessages));
    if (!postfix_takes_ipv6())
        std::cout << "this kernel has no IPv6: every client is an IPv4 one\n";
    const std::vector<Outcome> outcomes = measure(samples);
    EXPECT_GE(agreement(samples, outcomes, "IPv4 and IPv6 clients"), kAgreeing)
        << "fewer than 95% of the scores through bmimilter are the delivered message's";
}

// Return-Path and Received as spamd got them from bmimilter (a scripted
// daemon records the request) and as Postfix delivered them: the same text,
// the time of day aside, for each kind of client and for two recipients.
TEST_F(CorpusFidelity, TheTraceLinesSpamdIsGivenAreTheOnesDelivered)
{
    const bool ipv6 = postfix_takes_ipv6();
    const int case_count = ipv6 ? 7 : 5;
    const std::string verdict = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\n";
    testing_support::ScriptedDaemon daemon(
        {testing_support::ScriptedDaemon::read_request(), testing_support::ScriptedDaemon::send(verdict)},
        {case_count, std::chrono::seconds(300), std::chrono::seconds(30)});
    ASSERT_TRUE(daemon.listening());
    auto milter = start_milter(std::to_string(daemon.port()), "");
    std::vector<std::string> queue_ids;
    for (int n = 0; n < case_count; n++) {
        Sample sample;
        sample.file = "case " + std::to_string(n);
        sample.sender = "author" + std::to_string(n) + "@example.org";
        sample.text = "From: author@example.org\nTo: someone@test.example\nSubject: trace " + std::to_string(n) +
                      "\nMessage-ID: <trace-" + std::to_string(n) + "@example.org>\n\nHello.\n";
        sample.client = client_for(n, ipv6);
        std::string problem;
        // The last goes to two recipients: Postfix's line then names none.
        queue_ids.push_back(
            send(sample, &problem,
                 n == case_count - 1 ? "someone@test.example,sender@test.example" : "someone@test.example"));
        ASSERT_FALSE(queue_ids.back().empty()) << problem;
        ASSERT_TRUE(daemon.wait_until_served(n + 1, std::chrono::seconds(60))) << milter->log();
    }
    const std::map<std::string, std::string> delivered = delivered_all(queue_ids);
    for (int n = 0; n < case_count; n++) {
        SCOPED_TRACE("case " + std::to_string(n) + ", queue id " + queue_ids[n]);
        const auto found = delivered.find(queue_ids[n]);
        ASSERT_NE(found, delivered.end()) << "never delivered";
        const std::string given = daemon.request(static_cast<std::size_t>(n)).content;
        EXPECT_EQ(trace_text(given, "Return-Path"), trace_text(found->second, "Return-Path")) << given;
        EXPECT_EQ(trace_text(given, "Received"), trace_text(found->second, "Received")) << given;
        EXPECT_EQ(tool_testing::occurrences(given, "Received: "), 1) << "not one Received line: " << given;
    }
}

// ENVELOPE=1 would put the plug-in's envelope lines in front of bmimilter's.
TEST_F(CorpusFidelity, EnvelopeOneIsRefusedAtStartWithTheReason)
{
    MilterProcess milter({"--options",
                          dir_.write("envelope.options", "HOST=127.0.0.1\nPORT=" + spamd_port_ + "\nENVELOPE=1\n"),
                          "--socket", "inet:" + milter_port_ + "@127.0.0.1", "--plugin", MTACLI_PLUGIN_PATH},
                         dir_.path() + "/envelope.log");
    EXPECT_FALSE(milter.listening());
    EXPECT_EQ(milter.stop(), 2);
    EXPECT_NE(milter.log().find("bmimilter: error: ENVELOPE=1 in the options file: bmimilter gives spamd the "
                                "envelope itself"),
              std::string::npos)
        << milter.log();
}

} // namespace
} // namespace postfix_testing
