// deployment_check.cpp - the options review, then two messages that show
// whether the daemon answers and judges correctly.
#include "deployment_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "daemon_figures.h"
#include "host_list.h"
#include "message_check.h"
#include "mtahost.hpp"
#include "plugin_start.h"
#include "postfix_timeout.h"
#include "report.h"
#include "terminal_text.h"
#include "tls_report.h"

namespace bmicheck {
namespace {

// The Generic Test for Unsolicited Bulk Email: every SpamAssassin scores
// a message holding it far above any threshold.
constexpr const char *kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// The date is always in UTC, which is why "+0000" can be a fixed part of the format. For 0 it
// gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string rfc5322_date(long long now)
{
    std::time_t seconds = static_cast<std::time_t>(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

// Ends with the empty line that separates headers from body, so callers append the body directly.
// The Message-ID joins id and now, as in "gtube.1700000000@localhost"; the differing ids keep the
// two messages apart although they share one time.
std::string headers(long long now, const std::string &subject, const std::string &id)
{
    return "From: bmicheck <postmaster@localhost>\n"
           "To: postmaster@localhost\n"
           "Subject: " +
           subject +
           "\n"
           "Date: " +
           rfc5322_date(now) +
           "\n"
           "Message-ID: <" +
           id + "." + std::to_string(now) +
           "@localhost>\n"
           "MIME-Version: 1.0\n"
           "Content-Type: text/plain; charset=us-ascii\n"
           "\n";
}

// One test message with the verdict it should get; outcome is filled in once the message has been
// checked.
struct Probe {
    const char *label;
    bool want_spam;
    std::string message; // the raw text of a message file
    MessageOutcome outcome;
};

void print_probe(const Probe &probe)
{
    const MessageOutcome &outcome = probe.outcome;
    std::printf("  %-20s ", probe.label);
    // A failed outcome is handled first and returns, because the code below reads the first
    // verdict, which needs at least one to exist.
    if (outcome.outcome == Outcome::failed) {
        std::printf("no answer after %s: %s\n", milliseconds(outcome.latency).c_str(),
                    hostkit::terminal_safe(failure_text(outcome)).c_str());
        return;
    }
    bool spam = outcome.outcome == Outcome::spam;
    // The mark appears when the verdict differs from want_spam, in either direction: GTUBE passed
    // as ham or the plain message taken for spam.
    std::printf("%-4s in %s  %s%s\n", spam ? "spam" : "ham", milliseconds(outcome.latency).c_str(),
                hostkit::terminal_safe(outcome.verdicts.front().line).c_str(),
                spam == probe.want_spam ? "" : "  <- WRONG");
}

// The value of a setting as the review shows it.
std::string shown(const OptionsReview &review, std::string_view key)
{
    for (const EffectiveSetting &setting : review.settings)
        if (setting.spec->key == key)
            return setting.shown;
    // A key the review does not list gives an empty string.
    return {};
}

std::string daemon_description(const OptionsReview &review)
{
    std::string text = "spamd at " + shown(review, "HOST") + " port " + shown(review, "PORT");
    // shown() returns the display form, in which an empty value is a pair of quote characters, so
    // the comparison is with those and not with an empty string.
    if (std::string socks = shown(review, "SOCKS_HOST"); socks != "\"\"")
        text += " through the SOCKS server " + socks + " port " + shown(review, "SOCKS_PORT");
    return text;
}

} // namespace

// The body has the test string on a line of its own.
std::string gtube_message(long long now)
{
    return headers(now, "bmicheck test: GTUBE", "gtube") +
           "This message carries the GTUBE, the test string that every SpamAssassin\n"
           "scores as spam:\n"
           "\n" +
           kGtube + "\n";
}

std::string plain_message(long long now)
{
    return headers(now, "bmicheck test: a plain message", "plain") +
           "Hello,\n"
           "\n"
           "this is a plain note sent by bmicheck to see that the spam filter\n"
           "answers.  It should not be taken for spam.\n"
           "\n"
           "Regards,\n"
           "the mail administrator\n";
}

namespace {

// The options file's bytes; empty when it cannot be read again.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary options file, removed when it goes.
class TemporaryOptions {
public:
    // Success shows only in path(): it stays empty when the file cannot be created or written in
    // full, and callers must test it before use.
    explicit TemporaryOptions(const std::string &content)
    {
        char name[] = "/tmp/bmicheck-host-XXXXXX";
        // mkstemp creates and opens a new file under a unique name, and writes that name over the
        // X characters, so name must be a writable array.
        const int fd = mkstemp(name);
        if (fd < 0)
            return;
        // Closes the descriptor when the constructor ends; from then on only the path is kept.
        const mtahost::Descriptor owner(fd);
        // A short write counts as a failure and the file is removed at once, so no truncated
        // options file is ever handed on.
        if (write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()))
            path_ = name;
        else
            unlink(name);
    }
    ~TemporaryOptions()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    // Not copyable, since two owners would both remove the same file.
    TemporaryOptions(const TemporaryOptions &) = delete;
    TemporaryOptions &operator=(const TemporaryOptions &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Each daemon of a pool on its own: the options file as it is, with HOST
// set to that one entry (a later line wins), and GTUBE sent through it.
// False when one cannot be reached.
bool check_each_daemon(const CliOptions &cli, const hostkit::OptionsFile &options, const hostkit::PluginCalls &calls,
                       const std::string &host)
{
    mtacli::HostEntry entries[mtacli::kMostHostEntries];
    // The count is limited to the size of the array, so the loop below never reads past entries
    // even if the split reports more.
    const int count =
        std::min(mtacli::split_host_list(host, entries, mtacli::kMostHostEntries), mtacli::kMostHostEntries);
    // Read once, so each daemon is tried with the same settings apart from HOST.
    const std::string original = file_bytes(cli.options_path);
    const long long now = static_cast<long long>(std::time(nullptr));
    std::printf("Each daemon of the pool on its own:\n");
    bool all_reached = true;
    for (int i = 0; i < count; i++) {
        const std::string entry(entries[i].text);
        std::printf("  %-28s ", hostkit::terminal_safe(entry).c_str());
        // The leading line feed matters when the file does not end in one: without it "PORT=783"
        // would run into "HOST=". Declared before system, so the file is removed only after that
        // system is gone.
        const TemporaryOptions one(original + "\nHOST=" + entry + "\n");
        hostkit::PluginSystem system(calls, one.path(), "bmicheck");
        // An empty path means the temporary file could not be made. Either failure is noted and
        // the loop moves on, so one bad entry does not hide the state of the others.
        if (one.path().empty() || !system.started()) {
            std::printf("does not start: %s\n", hostkit::terminal_safe(system.failure()).c_str());
            all_reached = false;
            continue;
        }
        MessageChecker checker(calls, system.get(), {cli.client_ip, cli.from, cli.recipients}, options.field_prefix);
        const MessageOutcome outcome = checker.check(entry, to_wire(gtube_message(now), false));
        if (outcome.outcome == Outcome::failed) {
            std::printf("not reachable after %s: %s\n", milliseconds(outcome.latency).c_str(),
                        hostkit::terminal_safe(failure_text(outcome)).c_str());
            all_reached = false;
            continue;
        }
        // A wrong verdict is printed but leaves all_reached alone, since the result is about
        // reachability only.
        std::printf("reachable, GTUBE round trip %s (%s)\n", milliseconds(outcome.latency).c_str(),
                    outcome.outcome == Outcome::spam ? "spam" : "not spam <- WRONG");
    }
    return all_reached;
}

} // namespace

// Runs in stages: the review, the plug-in start, the two probes, the counters, then the judgement.
// A failed start or a wrong result returns early, so the TLS report and the daemon-by-daemon check
// run only after both probes came back right.
int run_deployment_check(const CliOptions &cli, const hostkit::OptionsFile &options)
{
    // Line by line, so the report and the debug log on standard error
    // keep their order when both go to one place.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Reviewed and printed before the plug-in starts, so the warnings are on screen even when the
    // start fails.
    OptionsReview review = review_options(options, local_milter_content_timeout());
    std::fputs(format_review(cli.options_path, review).c_str(), stdout);
    std::fputs("\n", stdout);

    // Lives until the function returns; the checker and the counters below use its calls and its
    // system.
    hostkit::PluginStart plugin(cli.log_path, cli.plugin_path, cli.options_path, "bmicheck");
    // A log failure goes to standard error, while a failed load or system start is printed as part
    // of the report. Each returns the status that PluginStart chose.
    switch (plugin.stage()) {
    case hostkit::PluginStart::Stage::log:
        std::fprintf(stderr, "bmicheck: %s\n", hostkit::terminal_safe(plugin.failure()).c_str());
        return plugin.exit_status();
    case hostkit::PluginStart::Stage::load:
        std::printf("The plug-in cannot be used: %s\n", hostkit::terminal_safe(plugin.failure()).c_str());
        return plugin.exit_status();
    case hostkit::PluginStart::Stage::system:
        std::printf("The plug-in %s does not start: %s\n", hostkit::terminal_safe(cli.plugin_path).c_str(),
                    hostkit::terminal_safe(plugin.failure()).c_str());
        return plugin.exit_status();
    case hostkit::PluginStart::Stage::started:
        break;
    }
    std::printf("Plug-in %s started; asking %s:\n", hostkit::terminal_safe(cli.plugin_path).c_str(),
                hostkit::terminal_safe(daemon_description(review)).c_str());

    MessageChecker checker(plugin.calls(), plugin.system(), {cli.client_ip, cli.from, cli.recipients},
                           options.field_prefix);
    long long now = static_cast<long long>(std::time(nullptr));
    // The order is fixed: the judgement below takes index 0 as GTUBE and index 1 as the plain
    // message.
    Probe probes[] = {{"GTUBE test message", true, gtube_message(now), {}},
                      {"plain test message", false, plain_message(now), {}}};
    for (Probe &probe : probes) {
        probe.outcome = checker.check(probe.label, to_wire(probe.message, false));
        print_probe(probe);
    }
    // Printed before the judgement, so the reasons for failed connects are shown even when no
    // probe was answered.
    report_daemon_figures(plugin.calls(), plugin.system());

    // Both probes must be answered; one failure is enough to end with kExitCheckFailed.
    bool answered = probes[0].outcome.outcome != Outcome::failed && probes[1].outcome.outcome != Outcome::failed;
    if (!answered) {
        std::printf("The deployment does not work: the daemon did not answer.\n");
        return kExitCheckFailed;
    }
    bool right = probes[0].outcome.outcome == Outcome::spam && probes[1].outcome.outcome == Outcome::ham;
    if (!right) {
        // Names one reason only: if both verdicts are wrong, the GTUBE one is reported.
        std::printf("The deployment does not work: the daemon answered, but %s.\n",
                    probes[0].outcome.outcome != Outcome::spam ? "GTUBE was not taken for spam"
                                                               : "the plain message was taken for spam");
        return kExitCheckFailed;
    }
    // The probes went over TLS already; this says with what.
    report_tls(options);
    const std::string host = options.text("HOST");
    const bool pool = mtacli::is_host_list(host);
    // A single host was already tested by the probes, so the separate check is skipped for it. For
    // a pool, the probes alone do not show that each entry can be reached.
    const bool every_daemon = !pool || check_each_daemon(cli, options, plugin.calls(), host);
    // An unreachable pool member or a review warning only adds words to this line; the status
    // stays kExitClean, because the deployment as a whole answered correctly.
    std::printf("The deployment works: the daemon answered, GTUBE is spam and the plain message is not%s%s.\n",
                every_daemon ? "" : ", though not every daemon of the pool can be reached",
                review.warnings.empty() ? "" : " (see the warnings above)");
    return kExitClean;
}

} // namespace bmicheck
