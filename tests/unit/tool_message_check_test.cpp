// bmicheck's own check of one message, on a table of fake calls that
// writes down each call: the header and the body in 64 KiB pieces, the
// verdict read and judged, and the first failure reported by call, code and
// the plug-in's text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_check.h"
#include "recording_plugin.h"
#include "report.h"

namespace {

using bmicheck::Outcome;
using testing_support::RecordingPlugin;

struct Case {
    const char *name;
    std::function<void(RecordingPlugin &)> plugin; // how the fake answers
    std::vector<std::string> want_calls;           // after the envelope's
    Outcome want_outcome;
    std::string want_failure; // failure_text, for a failed outcome
};

TEST(ToolMessageCheck, AMessageGoesInPiecesOf64KiBAndItsFirstFailureIsReportedWithThePluginsText)
{
    // A header field of 70,000 bytes, and a body of exactly one piece.
    const std::string header = "X-Long: " + std::string(70000 - 10, 'h') + "\r\n";
    const std::string raw = header + "\r\n" + std::string(hostkit::kChunkBytes, 'b');
    const std::vector<std::string> pieces = {"bmiAccumulateHeaders <65536 bytes>", "bmiAccumulateHeaders <4464 bytes>",
                                             "bmiEndHeaders", "bmiAccumulateBody <65536 bytes>"};
    auto then = [&](std::vector<std::string> more) {
        std::vector<std::string> calls = pieces;
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    const Case cases[] = {
        {"a spam verdict after every call", [](RecordingPlugin &) {},
         then({"bmiEndBody", "bmiEndMessage", "bmiFreeMessage"}), Outcome::spam, ""},
        {"a ham verdict", [](RecordingPlugin &p) { p.verdict_line = "Spam-Test: False ; 0.1 / 5.0"; },
         then({"bmiEndBody", "bmiEndMessage", "bmiFreeMessage"}), Outcome::ham, ""},
        {"a failed bmiEndBody ends the message", [](RecordingPlugin &p) { p.fail("bmiEndBody", BMI_E_EXCHANGE); },
         then({"bmiEndBody", "bmiFreeMessage"}), Outcome::failed, "bmiEndBody returned 4294967295 (-1): it broke"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlugin plugin;
        c.plugin(plugin);
        const bmicheck::MessageChecker checker(RecordingPlugin::table(), nullptr,
                                               {"192.0.2.7", "anna@example.org", {"a@example.org"}}, "Spam-Test: ");
        const bmicheck::MessageOutcome outcome = checker.check("long", bmicheck::to_wire(raw, false));

        std::vector<std::string> want = {"bmiInitMessage", "bmiProcessConnection 192.0.2.7",
                                         "bmiProcessFROM anna@example.org", "bmiAccumulateTO a@example.org",
                                         "bmiEndTO"};
        want.insert(want.end(), c.want_calls.begin(), c.want_calls.end());
        EXPECT_EQ(plugin.calls, want);
        EXPECT_EQ(outcome.outcome, c.want_outcome);
        if (c.want_outcome == Outcome::failed) {
            EXPECT_EQ(bmicheck::failure_text(outcome), c.want_failure);
        }
        EXPECT_EQ(plugin.messages_out, 0);
        EXPECT_EQ(plugin.strings_out, 0);
    }
}

} // namespace
