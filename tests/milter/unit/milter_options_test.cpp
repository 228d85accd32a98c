// bmimilter's command line: every option in each of its forms, the
// defaults, every mistake with the line that names it, and a help text
// that lists exactly what the parser takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "milter_options.h"

namespace {

using bmimilter::ErrorPolicy;
using bmimilter::MilterOptions;
using bmimilter::parse_milter_command_line;
using bmimilter::SpamAction;

// Handed to the parser as an argument in each test, so the expected plug-in path does not depend
// on how the build was configured.
const std::string kDefaultPlugin = "/usr/lib/mtacli/libmtacli_spamassassin.so";
// The shortest command line that parses. defaults() repeats these two values, so a change here has
// to be made there as well.
const std::vector<std::string> kRequired = {"--options", "/etc/mail/sa.options", "--socket", "inet:8890@127.0.0.1"};

// The extra arguments come after the required ones. As the last use of an option wins, a row can
// pass another --socket and override the one in kRequired without leaving it out.
std::vector<std::string> required_and(std::vector<std::string> more)
{
    std::vector<std::string> arguments = kRequired;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The options a command line of only the required ones gives.
MilterOptions defaults()
{
    // Starts from the initial values of MilterOptions and sets only what the required command line
    // supplies. These are therefore the parser's results for kRequired, not a second list of
    // defaults.
    MilterOptions want;
    want.options_path = "/etc/mail/sa.options";
    want.socket_spec = "inet:8890@127.0.0.1";
    want.plugin_path = kDefaultPlugin;
    return want;
}

// Compares field by field so that a failure names the setting. A field added to MilterOptions has
// to be added here too, or a wrong value in it goes unnoticed.
void expect_same(const MilterOptions &got, const MilterOptions &want)
{
    EXPECT_EQ(got.options_path, want.options_path);
    EXPECT_EQ(got.socket_spec, want.socket_spec);
    EXPECT_EQ(got.plugin_path, want.plugin_path);
    EXPECT_EQ(got.log_path, want.log_path);
    EXPECT_EQ(got.pid_file, want.pid_file);
    // The names are printed as well, since the bare values of an enum say little in a failure.
    EXPECT_EQ(got.on_spam, want.on_spam) << "got " << bmimilter::spam_action_name(got.on_spam) << ", want "
                                         << bmimilter::spam_action_name(want.on_spam);
    EXPECT_EQ(got.on_error, want.on_error) << "got " << bmimilter::error_policy_name(got.on_error) << ", want "
                                           << bmimilter::error_policy_name(want.on_error);
    EXPECT_EQ(got.foreground, want.foreground);
    EXPECT_EQ(got.stop_wait_seconds, want.stop_wait_seconds);
    EXPECT_EQ(got.metrics_address, want.metrics_address);
    EXPECT_EQ(got.metrics_token_file, want.metrics_token_file);
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(got.action_score, want.action_score);
    EXPECT_EQ(got.skip.authenticated, want.skip.authenticated);
    // Only the presence of a network list is compared, not its content, so a row needs to supply
    // just some parsed list.
    EXPECT_EQ(got.skip.networks.has_value(), want.skip.networks.has_value());
    EXPECT_EQ(got.skip.larger_than, want.skip.larger_than);
    EXPECT_EQ(got.spam_headers, want.spam_headers);
    EXPECT_EQ(got.subject_tag, want.subject_tag);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.group, want.group);
    EXPECT_EQ(got.socket_group, want.socket_group);
    EXPECT_EQ(got.socket_mode, want.socket_mode);
    EXPECT_EQ(got.allow_root, want.allow_root);
    EXPECT_EQ(got.defer_other_users, want.defer_other_users);
}

// A row states the arguments and its difference from the defaults. Every other field is thereby
// checked to be untouched, which catches an option that also changes a neighbour.
struct GoodCase {
    const char *name;
    std::vector<std::string> arguments;
    std::function<void(MilterOptions &)> change; // what differs from defaults()
};

// Every option in every form the parser takes; the help-text test below
// collects its option names from this table.
const std::vector<GoodCase> &good_cases()
{
    // Built at the first call and shared from then on. The parser test and the help test both read
    // it, so a row added here widens both.
    static const std::vector<GoodCase> cases = {
        {"the required options alone leave every other at its default", kRequired, [](MilterOptions &) {}},
        {"short -o and -s", {"-o", "/etc/mail/sa.options", "-s", "inet:8890@127.0.0.1"}, [](MilterOptions &) {}},
        {"--options=FILE and --socket=SPEC",
         {"--options=/etc/mail/sa.options", "--socket=inet:8890@127.0.0.1"},
         [](MilterOptions &) {}},
        {"only the first '=' splits: the value keeps the rest",
         {"--options=/etc/a=b", "--socket", "local:/run/x=y.sock"},
         [](MilterOptions &o) {
             // Of "--options=/etc/a=b" the name ends at the first '=' and "/etc/a=b" is left as
             // the value. The socket path also holds an '=', but it arrives as an argument of its
             // own.
             o.options_path = "/etc/a=b";
             o.socket_spec = "local:/run/x=y.sock";
         }},
        {"--socket inet6:PORT@ADDRESS", required_and({"--socket", "inet6:8890@::1"}),
         [](MilterOptions &o) { o.socket_spec = "inet6:8890@::1"; }},
        {"--socket local:/path", required_and({"--socket", "local:/run/bmimilter/milter.sock"}),
         [](MilterOptions &o) { o.socket_spec = "local:/run/bmimilter/milter.sock"; }},
        {"--socket unix:/path", required_and({"--socket=unix:/run/milter.sock"}),
         [](MilterOptions &o) { o.socket_spec = "unix:/run/milter.sock"; }},
        {"--socket inet:PORT with no address (all of them)", required_and({"--socket", "inet:8890"}),
         [](MilterOptions &o) { o.socket_spec = "inet:8890"; }},
        {"--socket with the lowest and the highest port",
         required_and({"--socket", "inet:1@127.0.0.1", "--socket=inet:65535@127.0.0.1"}),
         [](MilterOptions &o) { o.socket_spec = "inet:65535@127.0.0.1"; }},
        {"--socket with a service name for the port", required_and({"--socket", "inet:milter@localhost"}),
         [](MilterOptions &o) { o.socket_spec = "inet:milter@localhost"; }},
        {"--plugin PATH", required_and({"--plugin", "/opt/p.so"}),
         [](MilterOptions &o) { o.plugin_path = "/opt/p.so"; }},
        {"--plugin=PATH", required_and({"--plugin=/opt/p.so"}), [](MilterOptions &o) { o.plugin_path = "/opt/p.so"; }},
        {"--log FILE", required_and({"--log", "/var/log/sa.log"}),
         [](MilterOptions &o) { o.log_path = "/var/log/sa.log"; }},
        {"--log=FILE", required_and({"--log=/var/log/sa.log"}),
         [](MilterOptions &o) { o.log_path = "/var/log/sa.log"; }},
        {"--pid-file FILE", required_and({"--pid-file", "/run/bmimilter.pid"}),
         [](MilterOptions &o) { o.pid_file = "/run/bmimilter.pid"; }},
        {"--pid-file=FILE", required_and({"--pid-file=/run/bmimilter.pid"}),
         [](MilterOptions &o) { o.pid_file = "/run/bmimilter.pid"; }},
        {"--on-spam tag", required_and({"--on-spam", "tag"}), [](MilterOptions &o) { o.on_spam = SpamAction::tag; }},
        {"--on-spam quarantine", required_and({"--on-spam", "quarantine"}),
         [](MilterOptions &o) { o.on_spam = SpamAction::quarantine; }},
        {"--on-spam=reject", required_and({"--on-spam=reject"}),
         [](MilterOptions &o) { o.on_spam = SpamAction::reject; }},
        {"--on-spam=discard", required_and({"--on-spam=discard"}),
         [](MilterOptions &o) { o.on_spam = SpamAction::discard; }},
        {"the last --on-spam wins", required_and({"--on-spam", "reject", "--on-spam", "tag"}),
         [](MilterOptions &o) { o.on_spam = SpamAction::tag; }},
        {"--on-error accept", required_and({"--on-error", "accept"}),
         [](MilterOptions &o) { o.on_error = ErrorPolicy::accept; }},
        {"--on-error=tempfail", required_and({"--on-error=tempfail"}),
         [](MilterOptions &o) { o.on_error = ErrorPolicy::tempfail; }},
        {"-f", required_and({"-f"}), [](MilterOptions &o) { o.foreground = true; }},
        {"--foreground", required_and({"--foreground"}), [](MilterOptions &o) { o.foreground = true; }},
        {"--stop-wait 0 does not wait", required_and({"--stop-wait", "0"}),
         [](MilterOptions &o) { o.stop_wait_seconds = 0; }},
        {"--stop-wait=86400, the longest", required_and({"--stop-wait=86400"}),
         [](MilterOptions &o) { o.stop_wait_seconds = 86400; }},
        {"--metrics with a port alone, and a token file",
         required_and({"--metrics", "9357", "--metrics-token-file", "/etc/bmimilter/token"}),
         [](MilterOptions &o) {
             // The address is kept as it was typed, so the bare port stays "9357" here and is not
             // turned into a full address in the options.
             o.metrics_address = "9357";
             o.metrics_token_file = "/etc/bmimilter/token";
         }},
        {"--metrics with every address written out", required_and({"--metrics=[::]:9357"}),
         [](MilterOptions &o) { o.metrics_address = "[::]:9357"; }},
        {"options may come in any order",
         {"--on-error", "tempfail", "-s", "local:/run/m.sock", "-f", "-o", "/etc/o"},
         [](MilterOptions &o) {
             // This row does not build on kRequired, so the socket and the options file are its
             // own and have to be set here too.
             o.on_error = ErrorPolicy::tempfail;
             o.socket_spec = "local:/run/m.sock";
             o.foreground = true;
             o.options_path = "/etc/o";
         }},
        {"--help needs no other option",
         {"--help"},
         [](MilterOptions &o) {
             // Drops the values that defaults() filled in, because this command line has neither
             // required option. It shows that --help lifts the demand for them.
             o = MilterOptions{};
             o.help = true;
         }},
        {"-h beside the others", required_and({"-h"}), [](MilterOptions &o) { o.help = true; }},
        {"--action-score SCORE", required_and({"--action-score", "15"}),
         [](MilterOptions &o) { o.action_score = 15.0; }},
        {"--action-score=SCORE with a fraction", required_and({"--action-score=7.5"}),
         [](MilterOptions &o) { o.action_score = 7.5; }},
        {"--skip-authenticated", required_and({"--skip-authenticated"}),
         [](MilterOptions &o) { o.skip.authenticated = true; }},
        {"--skip-networks LIST", required_and({"--skip-networks", "10.0.0.0/8,2001:db8::/32"}),
         [](MilterOptions &o) {
             // The argument lists two networks and this parses just one of them, which is enough
             // because expect_same looks only at whether a list is there.
             std::string error;
             o.skip.networks = bmimilter::ClientNetworks::parse("10.0.0.0/8", &error);
         }},
        {"--skip-larger-than BYTES", required_and({"--skip-larger-than=500000"}),
         [](MilterOptions &o) { o.skip.larger_than = 500000; }},
        {"--spam-headers", required_and({"--spam-headers"}), [](MilterOptions &o) { o.spam_headers = true; }},
        {"--subject-tag TEXT", required_and({"--subject-tag", "[SPAM]"}),
         [](MilterOptions &o) { o.subject_tag = "[SPAM]"; }},
        {"--user USER and --group=GROUP", required_and({"--user", "bmimilter", "--group=mail"}),
         [](MilterOptions &o) {
             // One option takes its value as the next argument and the other after '=', so the row
             // covers both forms at once.
             o.user = "bmimilter";
             o.group = "mail";
         }},
        {"--allow-root", required_and({"--allow-root"}), [](MilterOptions &o) { o.allow_root = true; }},
        {"--defer-other-users", required_and({"--defer-other-users"}),
         [](MilterOptions &o) { o.defer_other_users = true; }},
        {"--socket-mode and --socket-group on a local socket",
         required_and({"--socket", "local:/run/m.sock", "--socket-mode", "0660", "--socket-group=postfix"}),
         [](MilterOptions &o) {
             // The mode needs a local socket, so the row replaces the TCP one of kRequired. "0660"
             // is read as octal, like the literal in the next line: it is 432 in decimal.
             o.socket_spec = "local:/run/m.sock";
             o.socket_mode = 0660;
             o.socket_group = "postfix";
         }},
        {"--socket-mode=MODE without the leading 0, and 0 itself",
         required_and({"--socket", "unix:/run/m.sock", "--socket-mode=660", "--socket-mode=0"}),
         [](MilterOptions &o) {
             // Both spellings have to parse, and the last one stays. The first, 660 without a
             // leading 0, is thus checked only for being accepted, while the 0 is checked as a
             // value.
             o.socket_spec = "unix:/run/m.sock";
             o.socket_mode = 0;
         }},
        {"--socket-mode 0777, the widest", required_and({"--socket", "local:/run/m.sock", "--socket-mode", "0777"}),
         [](MilterOptions &o) {
             // The upper end of the range: all nine permission bits set. The table of mistakes
             // below has 4660, which lies above it.
             o.socket_spec = "local:/run/m.sock";
             o.socket_mode = 0777;
         }},
    };
    return cases;
}

// Parses each row and compares the outcome with the defaults after the row's own change. An empty
// error is the parser's sign of success.
TEST(MilterCommandLine, EveryOptionInEachFormGivesItsSetting)
{
    for (const GoodCase &c : good_cases()) {
        SCOPED_TRACE(c.name);
        const bmimilter::ParsedMilterCommandLine got = parse_milter_command_line(c.arguments, kDefaultPlugin);
        EXPECT_EQ(got.error, "");
        // A fresh copy for each row, so a change made by one does not carry over into the next.
        MilterOptions want = defaults();
        c.change(want);
        // With --help only the flag is compared: the command line may lack the required options,
        // and their fields then have no agreed content.
        if (want.help) {
            EXPECT_TRUE(got.options.help); // the rest is not used then
        } else {
            expect_same(got.options, want);
        }
    }
}

// Writes the default values out as literals. The table above cannot notice a changed default,
// because its expected values start from the same MilterOptions the parser uses.
TEST(MilterCommandLine, TheDefaultsAreTagAcceptAndAFiveMinuteStop)
{
    const MilterOptions got = parse_milter_command_line(kRequired, kDefaultPlugin).options;
    EXPECT_EQ(got.on_spam, SpamAction::tag);
    EXPECT_EQ(got.on_error, ErrorPolicy::accept);
    // 300 seconds are the five minutes in the name of the test.
    EXPECT_EQ(got.stop_wait_seconds, 300);
    EXPECT_EQ(got.plugin_path, kDefaultPlugin);
    EXPECT_FALSE(got.foreground);
    EXPECT_EQ(got.log_path, "");
    EXPECT_EQ(got.pid_file, "");
}

// A daemon works in "/", and libmilter removes a local socket by its
// path when it stops: relative paths are made whole where bmimilter starts.
TEST(MilterCommandLine, RelativePidFileAndLocalSocketBecomeAbsolute)
{
    // The expected paths are built from the directory the test runs in, so it passes wherever it
    // is started.
    const std::string here = std::filesystem::current_path().string();
    // Started in /tmp, "unix:run/m.sock" has to become "unix:/tmp/run/m.sock": the scheme stays in
    // front and only the path behind it is completed. The pid file has no scheme and simply gets
    // the directory.
    const MilterOptions got =
        parse_milter_command_line({"--options", "o", "--socket", "unix:run/m.sock", "--pid-file", "m.pid"},
                                  kDefaultPlugin)
            .options;
    EXPECT_EQ(got.socket_spec, "unix:" + here + "/run/m.sock");
    EXPECT_EQ(got.pid_file, here + "/m.pid");
    // The other spelling of a local socket gets the same treatment and keeps its own scheme, so
    // "local:" is not rewritten to "unix:".
    EXPECT_EQ(parse_milter_command_line(required_and({"--socket", "local:m.sock"}), kDefaultPlugin).options.socket_spec,
              "local:" + here + "/m.sock");
}

// The whole message is compared, so a change of wording in the parser has to be made here as well.
// A row fails too if a second complaint is added to the line.
TEST(MilterCommandLine, EachMistakeIsOneLineThatNamesTheOption)
{
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string want;
    };
    // These beginnings are shared by many rows, which add the rejected value in double quotes,
    // just as it was typed.
    const std::string socket_forms = "--socket takes inet:PORT@ADDRESS, inet6:PORT@ADDRESS or local:/path, not ";
    // 86400 seconds are 24 hours of 3600 seconds. The good rows take exactly that number and a row
    // below refuses 86401, so the limit is pinned from both sides.
    const std::string stop_wait_range = "--stop-wait takes a whole number of seconds from 0 to 86400, not ";
    // The rows with this text fail for different reasons: 0668 has a digit that is not octal, 4660
    // is octal but above 0777, and a sign, letters or nothing at all are no number.
    const std::string socket_mode_range = "--socket-mode takes an octal mode from 0 to 0777, such as 0660, not ";
    // kRequired has a TCP socket, so adding just one of the two options to it is enough to bring
    // this message.
    const std::string local_only = "--socket-mode and --socket-group are for a local socket (local:/path) only";
    // Most rows hold a single mistake on top of a valid command line. Where there are several, the
    // order matters: "-o" with an empty value is reported before the missing --socket, and a bad
    // --on-spam before the unknown option after it.
    const Case cases[] = {
        {"nothing at all", {}, "--options FILE is required"},
        {"no --options", {"--socket", "inet:8890@127.0.0.1"}, "--options FILE is required"},
        {"no --socket", {"--options", "/etc/o"}, "--socket SPEC is required (inet:PORT@127.0.0.1 or local:/path)"},
        {"an unknown long option", required_and({"--bogus"}), "unknown option --bogus (see --help)"},
        {"an unknown long option is named without its value", required_and({"--bogus=1"}),
         "unknown option --bogus (see --help)"},
        {"an unknown short option", required_and({"-x"}), "unknown option -x (see --help)"},
        {"a short option is not split at '='", required_and({"-o=/etc/o"}), "unknown option -o=/etc/o (see --help)"},
        {"a lone dash", required_and({"-"}), "unknown option - (see --help)"},
        {"options are matched exactly, case included", required_and({"--Socket", "inet:1@127.0.0.1"}),
         "unknown option --Socket (see --help)"},
        {"an argument that is no option", required_and({"message.eml"}),
         "bmimilter takes no arguments but options, not \"message.eml\""},
        {"an empty --options=",
         {"--options=", "--socket", "inet:8890@127.0.0.1"},
         "--options needs a value that is not empty"},
        {"an empty --socket value",
         {"--options", "/etc/o", "--socket", ""},
         "--socket needs a value that is not empty"},
        {"an empty --plugin=", required_and({"--plugin="}), "--plugin needs a value that is not empty"},
        {"an empty --log=", required_and({"--log="}), "--log needs a value that is not empty"},
        {"an empty -o value", {"-o", ""}, "-o needs a value that is not empty"},
        {"--foreground takes no value", required_and({"--foreground=yes"}), "--foreground takes no value"},
        {"--help takes no value", {"--help=1"}, "--help takes no value"},
        {"--on-spam with an unknown action", required_and({"--on-spam", "bounce"}),
         "--on-spam takes tag, quarantine, reject or discard, not \"bounce\""},
        {"--on-spam is matched exactly, case included", required_and({"--on-spam=Reject"}),
         "--on-spam takes tag, quarantine, reject or discard, not \"Reject\""},
        {"an empty --on-spam=", required_and({"--on-spam="}),
         "--on-spam takes tag, quarantine, reject or discard, not \"\""},
        {"--on-error with a spam action", required_and({"--on-error", "reject"}),
         "--on-error takes accept or tempfail, not \"reject\""},
        {"--on-error with an unknown policy", required_and({"--on-error=bounce"}),
         "--on-error takes accept or tempfail, not \"bounce\""},
        {"inet: without port", required_and({"--socket", "inet:"}), socket_forms + "\"inet:\""},
        {"inet6: without port", required_and({"--socket", "inet6:"}), socket_forms + "\"inet6:\""},
        {"local: with an empty path", required_and({"--socket", "local:"}), socket_forms + "\"local:\""},
        {"unix: with an empty path", required_and({"--socket", "unix:"}), socket_forms + "\"unix:\""},
        {"an unknown scheme", required_and({"--socket", "tcp:8890@127.0.0.1"}),
         socket_forms + "\"tcp:8890@127.0.0.1\""},
        {"a scheme in capitals", required_and({"--socket", "INET:8890@127.0.0.1"}),
         socket_forms + "\"INET:8890@127.0.0.1\""},
        {"a bare path, which libmilter would take for a local socket", required_and({"--socket", "/run/m.sock"}),
         socket_forms + "\"/run/m.sock\""},
        {"a port past 65535, which libmilter would cut to 16 bits", required_and({"--socket", "inet:99999@127.0.0.1"}),
         socket_forms + "\"inet:99999@127.0.0.1\""},
        {"port 0, which would listen on a port of the kernel's choice", required_and({"--socket", "inet:0@127.0.0.1"}),
         socket_forms + "\"inet:0@127.0.0.1\""},
        {"an inet6 port past 65535", required_and({"--socket", "inet6:65536@::1"}),
         socket_forms + "\"inet6:65536@::1\""},
        {"an empty port before the address", required_and({"--socket", "inet:@127.0.0.1"}),
         socket_forms + "\"inet:@127.0.0.1\""},
        {"a port with trailing garbage, which libmilter would read as its digits",
         required_and({"--socket", "inet:8890x@127.0.0.1"}), socket_forms + "\"inet:8890x@127.0.0.1\""},
        {"a negative --stop-wait", required_and({"--stop-wait", "-1"}), stop_wait_range + "\"-1\""},
        {"a --stop-wait past a day", required_and({"--stop-wait=86401"}), stop_wait_range + "\"86401\""},
        {"a --stop-wait past int", required_and({"--stop-wait=99999999999"}), stop_wait_range + "\"99999999999\""},
        {"a --stop-wait with a unit", required_and({"--stop-wait", "5s"}), stop_wait_range + "\"5s\""},
        {"a --stop-wait with a plus sign", required_and({"--stop-wait", "+5"}), stop_wait_range + "\"+5\""},
        {"a --stop-wait with a leading blank", required_and({"--stop-wait", " 5"}), stop_wait_range + "\" 5\""},
        {"a fractional --stop-wait", required_and({"--stop-wait=1.5"}), stop_wait_range + "\"1.5\""},
        {"an empty --stop-wait=", required_and({"--stop-wait="}), stop_wait_range + "\"\""},
        {"a --metrics port past 65535", required_and({"--metrics", "65536"}),
         "--metrics: \"65536\" is not a port from 1 to 65535"},
        {"a --metrics port of 0", required_and({"--metrics", "127.0.0.1:0"}),
         "--metrics: \"0\" is not a port from 1 to 65535"},
        {"a --metrics host name, which could resolve elsewhere later", required_and({"--metrics", "localhost:9357"}),
         "--metrics: \"localhost\" is not an IPv4 address (a name is not taken; write [ADDRESS] for IPv6)"},
        {"a --metrics IPv6 address without brackets", required_and({"--metrics", "::1:9357"}),
         "--metrics: \"::1\" is not an IPv4 address (a name is not taken; write [ADDRESS] for IPv6)"},
        {"a --metrics bracket left open", required_and({"--metrics", "[::1:9357"}),
         "--metrics: \"[::1:9357\" is not [ADDRESS]:PORT"},
        {"a --metrics IPv6 address that is none", required_and({"--metrics", "[fe80::zz]:9357"}),
         "--metrics: \"fe80::zz\" is not an IPv6 address"},
        {"an empty --metrics-token-file", required_and({"--metrics-token-file="}),
         "--metrics-token-file needs a value that is not empty"},
        {"a negative --action-score", required_and({"--action-score", "-1"}),
         "--action-score takes a score of at least 0, such as 15 or 7.5, not \"-1\""},
        {"a --action-score that is no number", required_and({"--action-score=high"}),
         "--action-score takes a score of at least 0, such as 15 or 7.5, not \"high\""},
        {"a negative --skip-larger-than", required_and({"--skip-larger-than", "-1"}),
         "--skip-larger-than takes a whole number of bytes above 0, not \"-1\""},
        {"a --skip-larger-than with a unit", required_and({"--skip-larger-than", "10M"}),
         "--skip-larger-than takes a whole number of bytes above 0, not \"10M\""},
        {"a --skip-networks that does not parse", required_and({"--skip-networks", "10.0.0.0/8,example.org"}),
         "--skip-networks: \"example.org\" is no IPv4 or IPv6 address or network"},
        {"a --subject-tag with a line break", required_and({"--subject-tag", "[SPAM]\r\nBcc: x@example.org"}),
         "--subject-tag must not hold a line break"},
        {"an empty --subject-tag=", required_and({"--subject-tag="}), "--subject-tag needs a value that is not empty"},
        {"--spam-headers takes no value", required_and({"--spam-headers=yes"}), "--spam-headers takes no value"},
        {"--skip-authenticated takes no value", required_and({"--skip-authenticated=1"}),
         "--skip-authenticated takes no value"},
        {"--socket-mode that is not octal", required_and({"--socket", "local:/m", "--socket-mode", "0668"}),
         socket_mode_range + "\"0668\""},
        {"--socket-mode with set-id bits, which mean nothing on a socket",
         required_and({"--socket", "local:/m", "--socket-mode=4660"}), socket_mode_range + "\"4660\""},
        {"--socket-mode written as rw-rw----", required_and({"--socket", "local:/m", "--socket-mode=rw-rw----"}),
         socket_mode_range + "\"rw-rw----\""},
        {"--socket-mode with a sign", required_and({"--socket", "local:/m", "--socket-mode=+660"}),
         socket_mode_range + "\"+660\""},
        {"an empty --socket-mode=", required_and({"--socket", "local:/m", "--socket-mode="}),
         socket_mode_range + "\"\""},
        {"--socket-mode on a TCP socket", required_and({"--socket-mode", "0660"}), local_only},
        {"--socket-group on a TCP socket", required_and({"--socket-group", "postfix"}), local_only},
        {"an empty --user=", required_and({"--user="}), "--user needs a value that is not empty"},
        {"an empty --group value", required_and({"--group", ""}), "--group needs a value that is not empty"},
        {"--allow-root takes no value", required_and({"--allow-root=yes"}), "--allow-root takes no value"},
        {"--defer-other-users takes no value", required_and({"--defer-other-users=1"}),
         "--defer-other-users takes no value"},
        {"the first mistake is the one reported", required_and({"--on-spam=x", "--bogus"}),
         "--on-spam takes tag, quarantine, reject or discard, not \"x\""},
        {"a mistake after --help is still reported", {"--help", "--bogus"}, "unknown option --bogus (see --help)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the error is compared; what the options hold after a mistake is left open.
        EXPECT_EQ(parse_milter_command_line(c.arguments, kDefaultPlugin).error, c.want);
    }
}

// required_and() puts the option at the very end, so nothing is left for it to take as a value.
// The rest of the line is valid, which leaves this as the only mistake.
TEST(MilterCommandLine, EveryOptionThatTakesAValueSaysSoWhenTheLineEndsFirst)
{
    // Short and long forms are listed apart because the message has to repeat the one that was
    // typed: "-o needs a value" for -o, and not the long name.
    for (const char *option : {"-o", "--options", "-s", "--socket", "--plugin", "--log", "--pid-file", "--on-spam",
                               "--on-error", "--stop-wait", "--action-score", "--skip-networks", "--skip-larger-than",
                               "--subject-tag", "--user", "--group", "--socket-mode", "--socket-group"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(parse_milter_command_line(required_and({option}), kDefaultPlugin).error,
                  std::string(option) + " needs a value");
    }
}

// The option names of an argument list: each argument that starts with a
// dash, without an inline value.
std::set<std::string> option_names(const std::vector<std::string> &arguments)
{
    // A set, because many rows repeat the same option and the help test compares names, not how
    // often they occur.
    std::set<std::string> names;
    // A value that begins with a dash would be taken for an option here, so the rows of
    // good_cases() have to do without such values. Without an '=', find gives npos and substr
    // keeps the whole argument: "--log=/var/log/sa.log" and "--log" both give "--log".
    for (const std::string &argument : arguments)
        if (argument.starts_with("-"))
            names.insert(argument.substr(0, argument.find('=')));
    return names;
}

// Goes both ways: each name found in the help is tried on the parser, and each name used in
// good_cases() is looked up in the help. A new option therefore needs a line in the help and a row
// in the table.
TEST(MilterHelpText, NamesEveryOptionTheParserTakesAndNoOther)
{
    const std::string help = bmimilter::milter_help_text(kDefaultPlugin);

    std::set<std::string> in_help;
    // An option counts only at the start or after a blank or a comma, so the inner dashes of
    // --skip-networks do not give a second name, "-networks". The name ends at the first character
    // that is neither a small letter nor a dash, which cuts off an '=' and what follows.
    const std::regex option_pattern(R"((^|[ ,])(--?[a-z][a-z-]*))");
    // The second group is the name alone, while the whole match would include the blank or comma
    // in front of it.
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option_pattern); it != std::sregex_iterator(); ++it)
        in_help.insert((*it)[2]);
    // Every option the help names is one the parser takes.
    for (const std::string &option : in_help) {
        SCOPED_TRACE(option);
        // The word after the option serves as its value if it takes one. For many options "tag" is
        // a wrong value or a stray argument, and that is fine: the only error that matters is the
        // one for a name the parser does not know.
        const std::string error = parse_milter_command_line(required_and({option, "tag"}), kDefaultPlugin).error;
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
    }
    // Every option the parser took above is one the help names.
    std::set<std::string> parsed;
    // Takes the names from the rows that the first test parses without an error, so each of them
    // is known to be accepted.
    for (const GoodCase &c : good_cases())
        for (const std::string &name : option_names(c.arguments))
            parsed.insert(name);
    // Goes name by name so that a failure says which option the help lacks, before the two sets
    // are compared as a whole.
    for (const std::string &option : parsed) {
        SCOPED_TRACE(option);
        EXPECT_TRUE(in_help.count(option)) << "the help does not name " << option;
    }
    // Also catches the remaining case: an option that is in the help and known to the parser but
    // has no row in good_cases().
    EXPECT_EQ(in_help, parsed);
    // The path comes from the argument of milter_help_text, so the help has to show the default it
    // was given and not one of its own.
    EXPECT_NE(help.find("(default " + kDefaultPlugin + ")"), std::string::npos) << help;
}

} // namespace
