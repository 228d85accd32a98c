// bmicheck --learn on a table of fake calls: the calling order up to the
// body and then bmiTellMessage, what spamd said becoming learned or
// already known, a Message-ID sent once a run, the user the message is
// learnt for (--user, else its first recipient's mapped user), and a
// plug-in older than bmiTellMessage; the Message-ID as
// it is found in a header.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_id.h"
#include "message_learn.h"
#include "recording_plugin.h"
#include "report.h"
#include "run_messages.h"

namespace {

using bmicheck::Outcome;
using testing_support::RecordingPlugin;

// Runs MessageLearner on call tables made of fakes and checks the calls, the outcomes and the
// printed texts. A job goes through learn_job, which makes a message, feeds it the envelope,
// header and body, sends the TELL and frees it; the batch test does the same through run_messages
// on one and on four threads. The fakes in the tables are plain functions without captures, so
// they report through variables at file scope, which each test resets before it uses them. The
// last test calls message_id directly on header text.
bmicheck::MessageJob job_of(std::string name, std::string text)
{
    auto storage = std::make_shared<const std::string>(std::move(text));
    bmicheck::MessageJob job;
    job.name = std::move(name);
    // The job holds a share of the text, so the string that bytes is set from lives as long as the
    // job, also while jobs are moved into the batch and between threads.
    job.storage = storage;
    job.bytes = *storage;
    return job;
}

// One recipient, so the expected call lists have exactly one bmiAccumulateTO.
const hostkit::Envelope kEnvelope{"192.0.2.7", "anna@example.org", {"a@example.org"}};

// A plug-in that may be called from many threads at once: every call
// succeeds, and the TELLs are counted.
std::atomic<int> tells_made{0};
// Only its address is used, as the message that every bmiInitMessage hands out. It is no real
// BmiMessage, so none of the fakes may read through the pointer; sharing it between threads is
// harmless for the same reason.
char fake_message;

const hostkit::PluginCalls &counting_calls()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays good. Initialisation of a local static is guarded by the language, even with several
    // threads.
    static const hostkit::PluginCalls calls = [] {
        hostkit::PluginCalls t;
        // The lambdas capture nothing, which is what lets them stand in the table as plain
        // function pointers.
        t.bmiInitMessage = [](BmiSystem *, BmiMessage **made) -> BmiError {
            *made = reinterpret_cast<BmiMessage *>(&fake_message);
            return 0;
        };
        t.bmiProcessConnection = [](const char *, BmiMessage *) -> BmiError { return 0; };
        t.bmiProcessFROM = [](const char *, BmiMessage *) -> BmiError { return 0; };
        t.bmiAccumulateTO = [](const char *, const BmiOptin *, BmiMessage *) -> BmiError { return 0; };
        t.bmiEndTO = [](BmiMessage *) -> BmiError { return 0; };
        t.bmiAccumulateHeaders = [](const char *, unsigned, BmiMessage *) -> BmiError { return 0; };
        t.bmiEndHeaders = [](BmiMessage *) -> BmiError { return 0; };
        t.bmiAccumulateBody = [](const char *, unsigned, BmiMessage *) -> BmiError { return 0; };
        t.bmiTellMessage = [](BmiMessage *, BmiTellClass, const char *, BmiBool *changed) -> BmiError {
            // Atomic, because with four jobs several threads can be in this call at the same time.
            tells_made++;
            *changed = BMI_TRUE;
            // With changed set to true, each TELL that gets here is counted as learned; a known
            // outcome in the batch test can therefore come only from the Message-ID check.
            return 0;
        };
        t.bmiFreeMessage = [](BmiMessage *) -> BmiError { return 0; };
        return t;
    }();
    return calls;
}

TEST(ToolLearn, TellsEachMessageAfterItsBodyAndSaysWhatSpamdMadeOfIt)
{
    struct Case {
        const char *name;
        // Adjusts the row's new fake before the learner runs; an empty function leaves it
        // succeeding.
        std::function<void(RecordingPlugin &)> plugin;
        BmiTellClass what;
        // Without a value, the recorded TELL ends in the blank after the class, with no user
        // behind it.
        std::optional<std::string> user;
        std::string want_tell; // the last call before bmiFreeMessage
        Outcome want_outcome;
        std::string want_failure;
    } cases[] = {
        {"a change is learned", [](RecordingPlugin &) {}, BMI_TELL_SPAM, "alice", "bmiTellMessage spam alice",
         Outcome::learned, ""},
        {"no change is already known", [](RecordingPlugin &p) { p.tell_changed = BMI_FALSE; }, BMI_TELL_HAM, "alice",
         "bmiTellMessage ham alice", Outcome::known, ""},
        {"without --user the plug-in is given no user", [](RecordingPlugin &) {}, BMI_TELL_FORGET, std::nullopt,
         "bmiTellMessage forget ", Outcome::learned, ""},
        {"a refusal fails with the plug-in's text",
         [](RecordingPlugin &p) {
             // BMI_E_EXCHANGE is -1, which the unsigned BmiError holds as 4294967295; the failure
             // text gives both forms.
             p.fail("bmiTellMessage spam", BMI_E_EXCHANGE);
             p.error_text = "SpamAssassin refused the TELL request: SPAMD/1.0 69 Service Unavailable";
         },
         BMI_TELL_SPAM, "alice", "bmiTellMessage spam alice", Outcome::failed,
         "bmiTellMessage returned 4294967295 (-1): SpamAssassin refused the TELL request: SPAMD/1.0 69 Service "
         "Unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, as the whole list of calls is compared and must not hold those
        // of the row before.
        RecordingPlugin plugin;
        c.plugin(plugin);
        const bmicheck::MessageLearner learner(RecordingPlugin::table_with_tell(), nullptr, kEnvelope, c.what,
                                               {c.user});
        const bmicheck::MessageOutcome outcome =
            learner.learn_job(job_of("m", "Subject: a\nMessage-ID: <1@x>\n\nbody\n"));
        // The job's text has bare LF line ends, but the plug-in must get CR LF, and the blank line
        // between header and body goes into neither. bmiEndBody is not in the list: the TELL takes
        // its place. bmiFreeMessage comes last even in the row where the TELL is refused.
        const std::vector<std::string> want = {"bmiInitMessage",
                                               "bmiProcessConnection 192.0.2.7",
                                               "bmiProcessFROM anna@example.org",
                                               "bmiAccumulateTO a@example.org",
                                               "bmiEndTO",
                                               "bmiAccumulateHeaders Subject: a\\r\\nMessage-ID: <1@x>\\r\\n",
                                               "bmiEndHeaders",
                                               "bmiAccumulateBody body\\r\\n",
                                               c.want_tell,
                                               "bmiFreeMessage"};
        EXPECT_EQ(plugin.calls, want);
        EXPECT_EQ(outcome.outcome, c.want_outcome);
        // failure_text is asked only for a failed outcome; the other rows compare two empty
        // strings.
        EXPECT_EQ(outcome.outcome == Outcome::failed ? bmicheck::failure_text(outcome) : "", c.want_failure);
    }
}

// What the fake mapping was asked and answers: the first recipient's
// user, or a code that means no mapping.
std::vector<std::string> mapped_recipients;
// Set by each row before its run, and returned by fake_map whatever it has written to the buffer.
BmiError map_answer = BMI_OK;

// Answers u- and the recipient, so b@x becomes u-b@x. With a failing code it still writes a name,
// so a learner that read the buffer without looking at the code would send that name and fail the
// row.
BmiError fake_map(const BmiSystem *, const char *recipient, char *user, unsigned size)
{
    // Noted before the answer is chosen, so a call that fails is still seen to have been made.
    mapped_recipients.emplace_back(recipient);
    const std::string name = map_answer == BMI_E_NOT_SUPPORTED ? "username" : "u-" + std::string(recipient);
    // Success with an empty name is the mapping to no user. snprintf cuts a long name to the
    // buffer's size and ends it with a null.
    std::snprintf(user, size, "%s", map_answer == BMI_OK && std::string(recipient) == "nobody@x" ? "" : name.c_str());
    return map_answer;
}

TEST(ToolLearn, WithoutUserTheFirstRecipientsMappedUserLearns)
{
    // want_asked lists the recipients the mapping was asked about. It never holds more than the
    // first: c@x in the first row must not appear. The blanks and brackets there must reach the
    // mapping untouched, which gives the odd user in that row's TELL.
    struct Case {
        const char *name;
        std::optional<std::string> user; // --user
        bool has_map_call;
        BmiError map_answer;
        std::vector<std::string> recipients;
        std::string want_tell;
        std::vector<std::string> want_asked;
    } cases[] = {
        {"the first recipient as bmiAccumulateTO gets it, for the plug-in to read alike",
         std::nullopt,
         true,
         BMI_OK,
         {" < b@x > ", "c@x"},
         "bmiTellMessage spam u- < b@x > ",
         {" < b@x > "}},
        {"--user wins, and nothing is asked", "alice", true, BMI_OK, {"b@x"}, "bmiTellMessage spam alice", {}},
        {"a plug-in that does not map leaves USERNAME to the plug-in",
         std::nullopt,
         true,
         BMI_E_NOT_SUPPORTED,
         {"b@x"},
         "bmiTellMessage spam ",
         {"b@x"}},
        {"a mapping to no user sends none",
         std::nullopt,
         true,
         BMI_OK,
         {"nobody@x"},
         "bmiTellMessage spam ",
         {"nobody@x"}},
        {"a call that fails sends no user",
         std::nullopt,
         true,
         BMI_E_BAD_ARGUMENT,
         {"b@x"},
         "bmiTellMessage spam ",
         {"b@x"}},
        {"a plug-in without the call", std::nullopt, false, BMI_OK, {"b@x"}, "bmiTellMessage spam ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlugin plugin;
        // A copy, so setting or emptying the mapping call below changes this row's table only.
        hostkit::PluginCalls calls = RecordingPlugin::table_with_tell();
        calls.bmiMapRecipientUser = c.has_map_call ? fake_map : nullptr;
        // The list is shared by all rows and would otherwise still hold the recipients of the one
        // before.
        mapped_recipients.clear();
        map_answer = c.map_answer;
        const hostkit::Envelope envelope{"192.0.2.7", "anna@example.org", c.recipients};
        const bmicheck::MessageLearner learner(calls, nullptr, envelope, BMI_TELL_SPAM, {c.user});
        const bmicheck::MessageOutcome outcome = learner.learn_job(job_of("m", "Subject: a\n\nbody\n"));
        // Learned in every row: a mapping that is absent, refuses or fails must not stop the
        // message from being sent.
        EXPECT_EQ(outcome.outcome, Outcome::learned) << bmicheck::failure_text(outcome);
        // Guards the next line, where size() - 2 would wrap round on a shorter list.
        ASSERT_GE(plugin.calls.size(), 2u);
        // The last call is bmiFreeMessage, so the TELL is the one before it.
        EXPECT_EQ(plugin.calls[plugin.calls.size() - 2], c.want_tell);
        EXPECT_EQ(mapped_recipients, c.want_asked);
    }
}

TEST(ToolLearn, AMessageIdGoesOnceARunWhateverTheJobsAndItsCase)
{
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " jobs");
        // Set back for each run, since the count is compared exactly.
        tells_made = 0;
        // A new learner for each run: it is what remembers the Message-IDs already sent, so
        // keeping it would turn the second run's messages into known ones.
        const bmicheck::MessageLearner learner(counting_calls(), nullptr, kEnvelope, BMI_TELL_SPAM, {"alice"});
        std::vector<bmicheck::MessageJob> jobs = {
            job_of("first", "Message-ID: <same@x>\n\none\n"),
            job_of("other", "Message-ID: <other@x>\n\ntwo\n"),
            job_of("again", "message-id:\n  <same@x>\n\nthree\n"), // folded, another case: the same ID
            job_of("no id", "Subject: none\n\nfour\n"),
            job_of("no id either", "Subject: none\n\nfour\n"), // without an ID nothing is taken for the same
        };
        // Filled in input order, whatever the number of threads; the indices 0 and 2 below, for
        // first and again, depend on that.
        std::vector<bmicheck::MessageOutcome> outcomes;
        // Must come before run_messages, because jobs is moved into that call and its size could
        // not be relied on afterwards.
        bmicheck::ProgressLine progress(false, jobs.size(), bmicheck::ProgressLine::Counts::learning);
        const bmicheck::BatchResult result = bmicheck::run_messages(
            std::move(jobs), threads, [&](const bmicheck::MessageJob &job) { return learner.learn_job(job); },
            [&](const bmicheck::MessageOutcome &outcome) { outcomes.push_back(outcome); }, progress);
        ASSERT_EQ(outcomes.size(), 5u);
        // Five jobs and one repeated ID make four TELLs; the two messages without an ID are both
        // sent, though their texts are the same.
        EXPECT_EQ(tells_made, 4);
        EXPECT_EQ(result.tally.learned, 4u);
        EXPECT_EQ(result.tally.known, 1u);
        // On one thread the first in input order goes; on more, whichever
        // reaches its Message-ID first, and the other names it.
        const bmicheck::MessageOutcome &sent = outcomes[0].outcome == Outcome::known ? outcomes[2] : outcomes[0];
        const bmicheck::MessageOutcome &skipped = outcomes[0].outcome == Outcome::known ? outcomes[0] : outcomes[2];
        if (threads == 1) {
            EXPECT_EQ(skipped.name, "again");
        }
        EXPECT_EQ(sent.outcome, Outcome::learned);
        EXPECT_EQ(skipped.outcome, Outcome::known);
        EXPECT_EQ(skipped.duplicate_of, sent.name);
        // The duplicate is recognised before any call of the plug-in, so no message is made for
        // it.
        EXPECT_FALSE(skipped.reached_plugin);
        EXPECT_EQ(bmicheck::format_text(skipped),
                  skipped.name + ": already known (the Message-ID of " + sent.name + ", sent once)\n");
        // The rate is messages over the time given: 5 in 2 seconds is 2.5. The duplicate counts as
        // a message here, although nothing was sent for it.
        EXPECT_EQ(bmicheck::format_learn_summary(result.tally, std::chrono::seconds(2)),
                  "5 messages: 4 learned, 1 already known, 0 failed in 2.00 s (2.5 messages/s)");
    }
}

TEST(ToolLearn, APluginWithoutTheCallFailsEachMessageAndSaysSo)
{
    RecordingPlugin plugin;
    // The table without the TELL call, and options without a user.
    const bmicheck::MessageLearner learner(RecordingPlugin::table(), nullptr, kEnvelope, BMI_TELL_SPAM, {});
    const bmicheck::MessageOutcome outcome = learner.learn_job(job_of("m", "Subject: a\n\nbody\n"));
    EXPECT_EQ(outcome.outcome, Outcome::failed);
    EXPECT_EQ(bmicheck::failure_text(outcome), "bmiTellMessage returned 1: it broke");
    // The message had already been made, so it must still be freed when the TELL cannot be sent.
    EXPECT_EQ(plugin.calls.back(), "bmiFreeMessage");
    // Every message the fake handed out has come back.
    EXPECT_EQ(plugin.messages_out, 0);
}

TEST(ToolLearn, FindsTheMessageIdOfAHeader)
{
    // The ID is wanted with its angle brackets and without the blanks or line ends around it, and
    // an empty string means none. A blank field has to give that as well: taken as an ID, it would
    // make all messages with a blank one look like copies of the first.
    struct Case {
        const char *name;
        std::string header;
        std::string want;
    } cases[] = {
        {"CR LF lines", "Subject: a\r\nMessage-ID: <a@x>\r\n", "<a@x>"},
        {"LF lines, other case, no blank", "message-id:<b@x>\n", "<b@x>"},
        {"folded over two lines", "Message-Id:\r\n\t<c@x>\r\nSubject: s\r\n", "<c@x>"},
        {"the first of two", "Message-ID: <d@x>\r\nMessage-ID: <e@x>\r\n", "<d@x>"},
        {"a field that only starts the same", "Message-IDs: <f@x>\r\n", ""},
        {"a folded line of another field", "Subject: a\r\n Message-ID: <g@x>\r\n", ""},
        {"an empty one", "Message-ID:   \r\n", ""},
        {"none", "Subject: a\r\n", ""},
        {"no line end at all", "Message-ID: <h@x>", "<h@x>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmicheck::message_id(c.header), c.want);
    }
}

} // namespace
