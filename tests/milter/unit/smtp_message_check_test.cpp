// One SMTP message handed to the plug-in step by step as the milter gets
// it: first on a table of fake calls that writes down each call, so the
// calling order, the steps made up for and the stop after a failure show
// exactly; then on the real plug-in, loaded by path as bmimilter loads it,
// against a scripted spamd on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_notes.h"
#include "header_text.h"
#include "milter_log.h"
#include "mtahost.h"
#include "smtp_message_check.h"
#include "plugin_start.h"
#include "recording_plugin.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using bmimilter::CheckResult;
using bmimilter::MessageCheck;
using testing_support::RecordingPlugin;
using testing_support::ScriptedDaemon;
using testing_support::shown;

// Four members are compared with EXPECT, so one run shows each of them that differs. The `reach`
// and `daemons` members of CheckResult are left out here; the test of the daemon report further
// down looks at those. A row that cares about them has to check them itself.
void expect_result(const CheckResult &got, const CheckResult &want)
{
    EXPECT_EQ(got.checked, want.checked);
    EXPECT_EQ(got.verdict_line, want.verdict_line);
    EXPECT_EQ(got.destination_is_default, want.destination_is_default);
    EXPECT_EQ(got.failure, want.failure);
}

// The expected result of a check that went through. `failure` is not set and keeps its default, so
// expect_result() also fails when a verdict arrives together with a failure text.
CheckResult verdict(std::string line, bool is_default)
{
    CheckResult result;
    result.checked = true;
    result.verdict_line = std::move(line);
    result.destination_is_default = is_default;
    return result;
}

// The counterpart of verdict(). Just the text is set; `checked`, `verdict_line` and
// `destination_is_default` keep their defaults, so a failed check that still hands back part of a
// verdict does not match.
CheckResult failure(std::string text)
{
    CheckResult result;
    result.failure = std::move(text);
    return result;
}

// ---- a plug-in of fakes ----------------------------------------------------

// A whole message as the milter hands it over.
void whole_message(MessageCheck &check)
{
    // Two recipients, two fields and two body pieces, so that the recorded calls show one call per
    // piece and would reveal pieces that were joined, dropped or swapped. kWholeMessageCalls
    // spells out the same texts; a change here needs the same change there.
    check.add_recipient("<a@example.org>");
    check.add_recipient("<b@example.org>");
    check.add_header("Subject: x\r\n");
    check.add_header("To: a@example.org\r\n");
    check.end_headers();
    check.add_body("one\r\n");
    check.add_body("two\r\n");
}

// The calls of whole_message(), from the constructor's to the end.
const std::vector<std::string> kWholeMessageCalls = {
    "bmiInitMessage",
    "bmiProcessConnection 192.0.2.7",
    "bmiProcessFROM <anna@example.org>",
    "bmiAccumulateTO <a@example.org>",
    "bmiAccumulateTO <b@example.org>",
    "bmiEndTO",
    "bmiAccumulateHeaders Subject: x\\r\\n",
    "bmiAccumulateHeaders To: a@example.org\\r\\n",
    "bmiEndHeaders",
    "bmiAccumulateBody one\\r\\n",
    "bmiAccumulateBody two\\r\\n",
    "bmiEndBody",
    "bmiEndMessage",
    "bmiFreeMessage",
};

// kWholeMessageCalls up to and including `last`, then bmiFreeMessage.
std::vector<std::string> whole_message_calls_until(const std::string &last)
{
    std::vector<std::string> calls;
    for (const std::string &call : kWholeMessageCalls) {
        calls.push_back(call);
        if (call == last)
            break;
    }
    calls.push_back("bmiFreeMessage");
    return calls;
}

// A fake whose `call` answers `code`, every other call as usual.
std::function<void(RecordingPlugin &)> failing(const char *call, BmiError code)
{
    // The lambda keeps the pointer `call`, not a copy of the text, and runs later, inside the
    // test's loop. The name must therefore outlive the row; the string literals used in the table
    // do.
    return [call, code](RecordingPlugin &p) { p.fail(call, code); };
}

// One row of the fake table. `plugin` sets up the fake before the MessageCheck exists, `steps`
// plays the milter's callbacks, and `finish` says whether the end of the message comes. With
// `finish` false there is no result to look at, so `want` is ignored and the calls and the
// counters decide.
struct FakeCase {
    const char *name;
    std::function<void(RecordingPlugin &)> plugin; // how the fake answers
    std::function<void(MessageCheck &)> steps;
    bool finish; // false: the SMTP transaction is aborted
    std::vector<std::string> want_calls;
    CheckResult want;
};

// A row passes when the recorded calls equal `want_calls` in order and number, so an extra call
// fails it just as a lacking one does. A failed call shows by what is absent after it: nothing but
// bmiFreeMessage may follow.
TEST(MessageCheckCalls, EveryStepBecomesItsCallInTheHostsOrder)
{
    // Leaves the fake at its defaults, under which each call succeeds and the verdict is the one
    // in `spam` below. Rows that need another answer change the fake in their own lambda.
    const auto answers_normally = [](RecordingPlugin &) {};
    const CheckResult spam = verdict("Spam-Test: True ; 7.5 / 5.0", false);
    // A recorded call is its name, a blank and its argument, with CR and LF written out as \r and
    // \n. An entry that ends in a blank, such as "bmiAccumulateHeaders ", is thus a call with an
    // empty argument, while "bmiEndTO" has no argument to record. The codes in the failure texts
    // are the values of the BMI_E_ names: 22 for BMI_E_BAD_ARGUMENT, 12 for BMI_E_NO_MEMORY and -1
    // for BMI_E_EXCHANGE.
    const FakeCase cases[] = {
        {"a whole message makes every call once, in order", answers_normally, whole_message, true, kWholeMessageCalls,
         spam},
        {"a message whose verdict names the default destination",
         [](RecordingPlugin &p) {
             // Text and destination flag are changed together, since the result carries both: the
             // line must come through unchanged and BMI_TRUE must turn into
             // `destination_is_default`.
             p.verdict_line = "Spam-Test: False ; 0.1 / 5.0";
             p.destination_is_default = BMI_TRUE;
         },
         whole_message, true, kWholeMessageCalls, verdict("Spam-Test: False ; 0.1 / 5.0", true)},
        {"with no recipient, header or body, each is made up for",
         answers_normally,
         [](MessageCheck &) {},
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>", "bmiEndTO",
          "bmiAccumulateHeaders ", "bmiEndHeaders", "bmiAccumulateBody ", "bmiEndBody", "bmiEndMessage",
          "bmiFreeMessage"},
         spam},
        {"a header without its end gets bmiEndHeaders before the body",
         answers_normally,
         [](MessageCheck &c) {
             // end_headers() is left out on purpose. The first body piece has to close the header
             // by itself, so bmiEndHeaders is expected between the field and the body call, and
             // just once.
             c.add_header("Subject: x\r\n");
             c.add_body("one\r\n");
         },
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>", "bmiEndTO",
          "bmiAccumulateHeaders Subject: x\\r\\n", "bmiEndHeaders", "bmiAccumulateBody one\\r\\n", "bmiEndBody",
          "bmiEndMessage", "bmiFreeMessage"},
         spam},
        {"the end of a header with no field gets one empty field call, and no body one empty body call",
         answers_normally,
         [](MessageCheck &c) {
             // Here the end of the header is given but no field was. The empty
             // bmiAccumulateHeaders must come before bmiEndHeaders, so it is made up at
             // end_headers() and not put off until finish().
             c.add_recipient("a@example.org");
             c.end_headers();
         },
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>",
          "bmiAccumulateTO a@example.org", "bmiEndTO", "bmiAccumulateHeaders ", "bmiEndHeaders", "bmiAccumulateBody ",
          "bmiEndBody", "bmiEndMessage", "bmiFreeMessage"},
         spam},
        {"a body piece of no bytes counts as the body",
         answers_normally,
         [](MessageCheck &c) {
             // What counts is that add_body() was called, not how many bytes it brought. If the
             // check went by length, finish() would make up a second empty bmiAccumulateBody and
             // the list would be one entry longer.
             c.end_headers();
             c.add_body("");
         },
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>", "bmiEndTO",
          "bmiAccumulateHeaders ", "bmiEndHeaders", "bmiAccumulateBody ", "bmiEndBody", "bmiEndMessage",
          "bmiFreeMessage"},
         spam},
        {"steps that come too late are not handed over",
         answers_normally,
         [](MessageCheck &c) {
             // The order of the steps is what matters. The first header field closes the recipient
             // list with bmiEndTO, so the later recipient is dropped; the first body piece closes
             // the header, so the later field is dropped and end_headers() adds no second
             // bmiEndHeaders. A dropped step is no failure: the verdict still comes.
             c.add_header("Subject: x\r\n");
             c.add_recipient("late@example.org"); // after the header
             c.add_body("one\r\n");
             c.add_header("X-Late: 1\r\n"); // after the body began
             c.end_headers();
         },
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>", "bmiEndTO",
          "bmiAccumulateHeaders Subject: x\\r\\n", "bmiEndHeaders", "bmiAccumulateBody one\\r\\n", "bmiEndBody",
          "bmiEndMessage", "bmiFreeMessage"},
         spam},
        {"an aborted transaction frees the message without ending it",
         answers_normally,
         whole_message,
         false,
         whole_message_calls_until("bmiAccumulateBody two\\r\\n"),
         {}},
        {"a failed bmiProcessConnection stops every later call", failing("bmiProcessConnection", BMI_E_BAD_ARGUMENT),
         whole_message, true, whole_message_calls_until("bmiProcessConnection 192.0.2.7"),
         failure("bmiProcessConnection failed with code 22: it broke")},
        {"a failed bmiAccumulateTO stops at the first recipient", failing("bmiAccumulateTO", BMI_E_NO_MEMORY),
         whole_message, true, whole_message_calls_until("bmiAccumulateTO <a@example.org>"),
         failure("bmiAccumulateTO failed with code 12: it broke")},
        {"a made-up call that fails is reported like a given one",
         failing("bmiAccumulateHeaders", BMI_E_NO_MEMORY),
         [](MessageCheck &c) { c.add_body("one\r\n"); },
         true,
         {"bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM <anna@example.org>", "bmiEndTO",
          "bmiAccumulateHeaders ", "bmiFreeMessage"},
         failure("bmiAccumulateHeaders failed with code 12: it broke")},
        {"a failed bmiEndBody makes no bmiEndMessage", failing("bmiEndBody", BMI_E_EXCHANGE), whole_message, true,
         whole_message_calls_until("bmiEndBody"), failure("bmiEndBody failed with code -1: it broke")},
        {"a failed bmiEndMessage gives no verdict", failing("bmiEndMessage", BMI_E_EXCHANGE), whole_message, true,
         kWholeMessageCalls, failure("bmiEndMessage failed with code -1: it broke")},
        {"a failure the plug-in has no text for is named by call and code",
         [](RecordingPlugin &p) {
             // A failure text is made of the call, its code and, after a colon, the plug-in's own
             // text. With an empty text the colon must go too, so the result ends at "code -1".
             p.fail("bmiEndBody", BMI_E_EXCHANGE);
             p.error_text = "";
         },
         whole_message, true, whole_message_calls_until("bmiEndBody"), failure("bmiEndBody failed with code -1")},
        {"a failed bmiInitMessage makes no other call",
         [](RecordingPlugin &p) {
             // Without a context there is nothing to free, so bmiInitMessage stays the sole entry.
             // The text ends at the code although the fake has an error text: the rows for
             // bmiInitMessage expect no plug-in text, whether or not a context was handed out. The
             // next two rows take the remaining mixes: code 12 with a context, which must be
             // freed, and code 0 without one, which still counts as failed.
             p.fail("bmiInitMessage", BMI_E_NO_MEMORY);
             p.hands_out_message = false;
         },
         whole_message,
         true,
         {"bmiInitMessage"},
         failure("bmiInitMessage failed with code 12")},
        {"a bmiInitMessage that fails and still hands out a context has it freed",
         failing("bmiInitMessage", BMI_E_NO_MEMORY),
         whole_message,
         true,
         {"bmiInitMessage", "bmiFreeMessage"},
         failure("bmiInitMessage failed with code 12")},
        {"a bmiInitMessage that succeeds without a context counts as failed",
         [](RecordingPlugin &p) { p.hands_out_message = false; },
         whole_message,
         true,
         {"bmiInitMessage"},
         failure("bmiInitMessage failed with code 0")},
        {"a verdict that cannot be copied is a failure", [](RecordingPlugin &p) { p.verdict_line = std::nullopt; },
         whole_message, true, kWholeMessageCalls, failure("the plug-in gave no verdict")},
    };
    for (const FakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so that calls and counters start afresh. It is set up before
        // the MessageCheck below because the constructor already makes calls, bmiInitMessage first
        // among them; a failure set later would come too late for those.
        RecordingPlugin plugin;
        c.plugin(plugin);
        CheckResult got;
        {
            // The inner scope ends the MessageCheck before the calls are compared. In the aborted
            // row nobody calls finish(), so the bmiFreeMessage it expects can come from the
            // destructor alone. `got` is declared outside because it is read after the check is
            // gone.
            MessageCheck check(RecordingPlugin::table(), nullptr, "192.0.2.7", "<anna@example.org>");
            c.steps(check);
            if (c.finish)
                got = check.finish();
        }
        EXPECT_EQ(plugin.calls, c.want_calls);
        if (c.finish) {
            expect_result(got, c.want);
        }
        // Both counters are looked at after the scope has closed and in each row, failed and
        // aborted ones included. A value above zero means something handed out was not given back;
        // the call list alone would not show that for strings.
        EXPECT_EQ(plugin.messages_out, 0) << "every context handed out is freed once";
        EXPECT_EQ(plugin.strings_out, 0) << "every string handed out is freed";
    }
}

// ---- the real plug-in --------------------------------------------------------

// The plug-in loaded by path and started as bmimilter starts it, on an
// options file that points at a loopback port.
class LoadedPlugin {
public:
    // The options file is written while `start_` is being initialised, and what write() returns
    // goes straight into the start. That relies on the order in which the members are declared,
    // not on the order in this list. A start that fails does not throw here but shows in
    // started(), so callers test that before they use calls() or system().
    LoadedPlugin(uint16_t port, const std::vector<std::string> &more_options)
        : start_("", MTACLI_PLUGIN_PATH, directory_.write("spamassassin.options", options(port, more_options)),
                 "bmimilter")
    {
    }
    bool started() const { return start_.started(); }
    const std::string &failure() const { return start_.failure(); }
    // The reference points into `start_`, so a MessageCheck built on it has to end before this
    // object does. The tests see to that with an inner scope.
    const hostkit::PluginCalls &calls() const { return start_.calls(); }
    BmiSystem *system() const { return start_.system(); }

private:
    // The lines in `more` come after HOST and PORT, and the report test counts on a later line
    // winning over an earlier one: it passes the live daemon's port and then lets its own "PORT="
    // or "HOST=" line replace it. Putting `more` first would send those cases to the wrong port.
    static std::string options(uint16_t port, const std::vector<std::string> &more)
    {
        std::string text = "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\n";
        for (const std::string &line : more)
            text += line + "\n";
        return text;
    }

    testing_support::TempDir directory_; // first: the options file is written before the start
    // Destroyed before `directory_`, as members go in reverse order, so the temporary directory is
    // still there while the plug-in is being shut down.
    hostkit::PluginStart start_;
};

// The daemon calls its line "Spam:", but the verdict wanted from it reads "Spam-Test: True ; 7.5 /
// 5.0": the plug-in puts its own field name in front and keeps the rest. With FIELD in the options
// file that name changes.
const std::string kSpamAnswer = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n";

// A message with a folded field, handed over as the callbacks hand it:
// each field in its wire form, the body in two pieces.
void folded_message(MessageCheck &check)
{
    check.add_recipient("a@example.org");
    // The last argument tells whether the value brings its own leading blank. It is false here, so
    // one is supplied after the colon; the Subject below starts with a blank and passes true, so
    // none is added. Either way one blank is expected on the wire, and the bare "\n" of the fold
    // becomes "\r\n".
    check.add_header(bmimilter::header_wire_form("Received", "from relay.example\n\tby mx.example", false));
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow
    // it: "\x9fe" would be read as one character too large for a char.
    check.add_header(bmimilter::header_wire_form("Subject",
                                                 " Gr\xc3\xbc\xc3\x9f"
                                                 "e",
                                                 true));
    check.end_headers();
    check.add_body("line 1\r\n");
    check.add_body("line 2\r\n");
}
// The empty line between header and body is not among the steps of folded_message(), so it has to
// be put in on the way to the daemon. The recipient does not show up, since the rows that expect
// these bytes do not set ENVELOPE.
const std::string kFoldedMessageBytes = "Received: from relay.example\r\n\tby mx.example\r\n"
                                        "Subject: Gr\xc3\xbc\xc3\x9f"
                                        "e\r\n"
                                        "\r\n"
                                        "line 1\r\nline 2\r\n";

// One row against the real plug-in. An `answer` of nullopt and an empty Script are different
// cases: the first leads to a port without a listener, the second to a daemon that takes the
// request and closes without a reply. `want_sent` at nullopt means the request is not looked at.
struct RealCase {
    const char *name;
    std::vector<std::string> options;
    std::optional<ScriptedDaemon::Script> answer; // none: nothing listens on the port
    std::function<void(MessageCheck &)> steps;
    CheckResult want;
    std::optional<std::string> want_sent; // the request's content, or what it starts with
    bool sent_is_prefix = false;
};

TEST(MessageCheckPlugin, TheRealPluginSeesTheMessageAsGivenAndAnswersWithItsOwnTexts)
{
    const RealCase cases[] = {
        {"a spam answer gives the verdict; header pieces and body pieces arrive as given",
         {},
         ScriptedDaemon::Script{ScriptedDaemon::send(kSpamAnswer)},
         folded_message,
         verdict("Spam-Test: True ; 7.5 / 5.0", false),
         kFoldedMessageBytes},
        {"a ham answer names the default destination, under the FIELD of the options file",
         {"FIELD=X-Spam-Verdict"},
         ScriptedDaemon::Script{ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.1 / 5.0\r\n\r\n")},
         folded_message,
         verdict("X-Spam-Verdict: False ; 0.1 / 5.0", true),
         kFoldedMessageBytes},
        {"with no recipient, header or body the plug-in still checks the empty message",
         {},
         ScriptedDaemon::Script{ScriptedDaemon::send(kSpamAnswer)},
         [](MessageCheck &) {},
         verdict("Spam-Test: True ; 7.5 / 5.0", false),
         "\r\n"},
        {"the envelope reaches the plug-in: sender, each recipient and the client",
         {"ENVELOPE=1"},
         ScriptedDaemon::Script{ScriptedDaemon::send(kSpamAnswer)},
         [](MessageCheck &c) {
             // The recipients are given in angle brackets and the sender, in the loop below,
             // without; all three are expected in one pair of brackets. The comparison is by
             // prefix and stops after "by ", so what the plug-in writes from there on is left
             // open.
             c.add_recipient("<a@example.org>");
             c.add_recipient("<b@example.org>");
             c.add_header("Subject: x\r\n");
         },
         verdict("Spam-Test: True ; 7.5 / 5.0", false),
         "X-Envelope-From: <anna@example.org>\r\nX-Envelope-To: <a@example.org>\r\n"
         "X-Envelope-To: <b@example.org>\r\nReceived: from [192.0.2.7] ([192.0.2.7]) by ",
         true},
        {"a port nobody listens on fails bmiEndBody with the plug-in's text",
         {},
         std::nullopt,
         folded_message,
         failure("bmiEndBody failed with code -1: Error connecting to SpamAssassin server"),
         std::nullopt},
        {"garbage with no line end fails bmiEndMessage with the plug-in's text",
         {},
         ScriptedDaemon::Script{ScriptedDaemon::send("\x16\x03\x01\x02 no spamd here")},
         folded_message,
         failure("bmiEndMessage failed with code -1: Error reading SpamAssassin status line"),
         std::nullopt},
        {"a status line then garbage gives the result line's text",
         {},
         ScriptedDaemon::Script{ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n" + std::string(2000, 'x'))},
         folded_message,
         failure("bmiEndMessage failed with code -1: Error reading SpamAssassin result line"),
         std::nullopt},
        {"a daemon that closes without a word fails bmiEndMessage with the plug-in's text",
         {},
         ScriptedDaemon::Script{},
         folded_message,
         failure("bmiEndMessage failed with code -1: Error reading SpamAssassin status line"),
         std::nullopt},
    };
    for (const RealCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the daemon and the plug-in exist and again after the scope below has
        // destroyed both, so that a socket or file left open by either shows up in the row that
        // caused it.
        const int descriptors_before = testing_support::open_descriptor_count();
        {
            // The daemon reads the request before it plays the row's answer. For a row without an
            // answer it is started all the same, but the plug-in is pointed at an unused port
            // instead.
            ScriptedDaemon::Script script{ScriptedDaemon::read_request()};
            if (c.answer)
                script.insert(script.end(), c.answer->begin(), c.answer->end());
            ScriptedDaemon daemon(std::move(script));
            ASSERT_TRUE(daemon.listening());
            const uint16_t port = c.answer ? daemon.port() : testing_support::unused_loopback_port();
            LoadedPlugin plugin(port, c.options);
            ASSERT_TRUE(plugin.started()) << plugin.failure();

            CheckResult got;
            {
                // Uses the plug-in's call table and system, so it sits in a scope of its own that
                // ends before `plugin` is destroyed.
                MessageCheck check(plugin.calls(), plugin.system(), "192.0.2.7", "anna@example.org");
                c.steps(check);
                got = check.finish();
            }
            expect_result(got, c.want);
            if (c.want_sent) {
                // The request is read only after the daemon has finished serving; before that its
                // content might not be complete. ASSERT leaves the whole test if this fails, as
                // there would be nothing useful to compare.
                ASSERT_TRUE(daemon.wait_until_served());
                const std::string sent = daemon.request().content;
                if (c.sent_is_prefix) {
                    EXPECT_TRUE(sent.starts_with(*c.want_sent)) << "sent " << shown(sent);
                } else {
                    EXPECT_EQ(shown(sent), shown(*c.want_sent));
                }
            }
        }
        EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before) << "a descriptor was left open";
    }
}

// What the report says of the daemons, from the plug-in's own debug lines
// as bmimilter reads them: which one answered, and for a failed connect
// which were tried and why they failed, where the options file lets the
// plug-in say it.  `{live}` and `{dead}` stand for a daemon's port and one
// nothing listens on.
TEST(MessageCheckPlugin, TheReportNamesTheDaemonThatAnsweredOrThoseTriedWithTheirReason)
{
    // `single` marks a case whose one daemon is known from the options file. That address is
    // handed to report_daemons() as a fallback, which is why a lone HOST can be named at DEBUG=0
    // while a list that fails over at DEBUG=0 leaves `want_answered` empty.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool single; // HOST is not a list: bmimilter knows its daemon from the file
        bmimilter::DaemonReach want_reach;
        std::string want_answered;
        std::string want_tried;
    };
    const Case cases[] = {
        {"a single HOST that answers, at DEBUG=0",
         {"PORT={live}"},
         true,
         bmimilter::DaemonReach::connected,
         "127.0.0.1:{live}",
         ""},
        {"a single HOST that refuses, at DEBUG=1, with the system's reason",
         {"PORT={dead}", "DEBUG=1"},
         true,
         bmimilter::DaemonReach::connect_failed,
         "",
         "127.0.0.1:{dead} (Connection refused)"},
        {"a single HOST that refuses, at DEBUG=0: the plug-in gives no reason",
         {"PORT={dead}"},
         true,
         bmimilter::DaemonReach::connect_failed,
         "",
         "127.0.0.1:{dead}"},
        {"a list that fails over, at DEBUG=1: the one that answered",
         {"HOST=127.0.0.1:{dead}, 127.0.0.1:{live}", "DEBUG=1"},
         false,
         bmimilter::DaemonReach::connected,
         "127.0.0.1:{live}",
         ""},
        {"a list that fails over, at DEBUG=0: the plug-in does not say which answered",
         {"HOST=127.0.0.1:{dead}, 127.0.0.1:{live}"},
         false,
         bmimilter::DaemonReach::connected,
         "",
         ""},
        {"a list where none answers, at DEBUG=0: each tried, with its reason",
         {"HOST=127.0.0.1:{dead}, [::1]:{dead}"},
         false,
         bmimilter::DaemonReach::connect_failed,
         "",
         "127.0.0.1:{dead} (Connection refused), [::1]:{dead} (Connection refused)"},
    };
    // Has to come before the first check, because the daemons in the result are gathered from the
    // debug lines this starts to watch. The sink is taken off again after the loop.
    bmimilter::watch_debug_log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(kSpamAnswer)});
        ASSERT_TRUE(daemon.listening());
        const std::string live = std::to_string(daemon.port());
        const std::string dead = std::to_string(testing_support::unused_loopback_port());
        // Puts the real ports in for the marks, which are known only once the daemon runs. The
        // search starts over after each replacement until the mark is gone, so a text with two
        // marks, like the list where none answers, gets both filled. It ends because a port is
        // digits and cannot bring a new mark.
        const auto filled = [&](std::string text) {
            for (const auto &[mark, port] : {std::pair{"{live}", live}, std::pair{"{dead}", dead}})
                for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                    text.replace(at, std::strlen(mark), port);
            return text;
        };
        std::vector<std::string> options;
        for (const std::string &line : c.options)
            options.push_back(filled(line));
        // The live port given here is just the default; the case's own PORT or HOST line follows
        // it in the options file and takes its place, also where the dead port is wanted.
        LoadedPlugin plugin(daemon.port(), options);
        ASSERT_TRUE(plugin.started()) << plugin.failure();
        CheckResult got;
        {
            MessageCheck check(plugin.calls(), plugin.system(), "192.0.2.7", "anna@example.org");
            folded_message(check);
            got = check.finish();
        }
        EXPECT_EQ(got.reach, c.want_reach) << got.failure;
        // Looks at the options before they are filled in, so the PORT line must be the first
        // option of a `single` case. Anything but "PORT={live}" in that place is taken as the dead
        // port. For a list the address stays empty.
        const std::string single =
            c.single ? filled(c.options.front() == "PORT={live}" ? "127.0.0.1:{live}" : "127.0.0.1:{dead}") : "";
        const bmimilter::DaemonReport report =
            bmimilter::report_daemons(got.daemons, got.reach == bmimilter::DaemonReach::connected, single);
        EXPECT_EQ(report.answered, filled(c.want_answered));
        EXPECT_EQ(report.tried, filled(c.want_tried));
    }
    debug_set_sink(nullptr, nullptr);
}

} // namespace
