// The command-line host's output: JSON escaping, the per-message lines
// and the percentiles of its summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_options.h"
#include "latency_stats.h"
#include "report.h"

namespace {

using namespace std::chrono_literals;
using bmicheck::Duration;

TEST(ToolJsonEscape, EveryByteComesOutAsValidJson)
{
    struct Case {
        const char *name;
        std::string input;
        std::string want;
    };
    // Bytes that are not valid UTF-8 turn into one U+FFFD (ef bf bd) a byte, not one a sequence:
    // the cut "\xe2\x82" gives two, and the surrogate's three bytes give three. The row with a
    // zero byte passes the length 3, as std::string would otherwise stop at the zero and lose it.
    const Case cases[] = {
        {"plain text is unchanged", "Spam-Test: True ; 7.5 / 5.0", "Spam-Test: True ; 7.5 / 5.0"},
        {"quote and backslash are escaped", "a\"b\\c", "a\\\"b\\\\c"},
        {"common control characters get their short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {"other control characters become \\u escapes", std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
        {"DEL is escaped too, so no control byte reaches a terminal", "\x7f", "\\u007f"},
        {"valid UTF-8 passes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xa7", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xa7"},
        {"a stray Latin-1 byte becomes U+FFFD", "caf\xe9", "caf\xef\xbf\xbd"},
        {"a cut sequence at the end becomes U+FFFD", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
        {"an overlong form is refused", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a UTF-16 surrogate is refused", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"an empty text stays empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = c.input; // exact size, no terminator read
        EXPECT_EQ(bmicheck::json_escape(std::string_view(input.data(), input.size())), c.want);
    }
}

// The outcomes are filled in by hand, so the two formatters are checked without a plug-in or a
// daemon. Both forms of an outcome are compared whole, down to the final line end.
TEST(ToolReport, OutcomesPrintAsTextAndAsOneJsonLine)
{
    bmicheck::MessageOutcome spam;
    spam.name = "box.mbox#2";
    spam.outcome = bmicheck::Outcome::spam;
    // The inner braces hold the verdict's text, its destination, whether that is the default, the
    // recipients and the user. A destination of nullopt is a null one, not an empty one: the text
    // form shows (null) and JSON shows null.
    spam.verdicts.push_back(
        {{"Spam-Test: True ; 1000.0 / 5.0", std::nullopt, BMI_FALSE, {"b@x", "a@x"}, std::nullopt}, true});
    // 12500 microseconds come out as 12.500, since JSON gives milliseconds with three decimals.
    // The text form shows no latency.
    spam.latency = 12500us;

    bmicheck::MessageOutcome failed;
    failed.name = "m\"1.eml";
    // A call that returned an error fills call, code and error in the JSON. No verdict exists
    // then, so the spam member is left out rather than set to false.
    failed.failure = {"bmiEndBody", 111, "Error connecting to SpamAssassin server"};
    failed.latency = 1ms;

    bmicheck::MessageOutcome unreadable;
    unreadable.name = "gone.eml";
    // This field is for an input that never reached a call: the JSON has an error but neither call
    // nor code, and the untouched latency prints as 0.000.
    unreadable.problem = "cannot open: No such file or directory";

    // A file name and texts from a plug-in that carry line ends and a
    // terminal escape.
    bmicheck::MessageOutcome hostile;
    hostile.name = "a\nb.eml: ham\x1b[2J";
    hostile.outcome = bmicheck::Outcome::ham;
    hostile.verdicts.push_back(
        {{"X: False\r\nX: True", std::string("De\x7f"), BMI_TRUE, {"r\n@x"}, std::nullopt}, true});

    // One verdict a spamd user: each verdict shows its user.
    bmicheck::MessageOutcome users;
    users.name = "users.eml";
    users.outcome = bmicheck::Outcome::spam;
    users.shows_users = true;
    // The first verdict's fields stand in the JSON object itself and later ones go into
    // more_verdicts. The status is set apart from the verdicts: it is spam here although the first
    // verdict says False.
    users.verdicts.push_back({{"S: False", std::string("Default"), BMI_TRUE, {"a@x"}, std::string("alice")}, false});
    // An empty user is not a missing one: it prints as (none: no User line) in text and as "" in
    // JSON. The outcomes above hold nullopt and do not set shows_users, and theirs is left out.
    users.verdicts.push_back({{"S: True", std::nullopt, BMI_FALSE, {"c@y", "b@y"}, std::string("")}, true});

    struct Case {
        const char *name;
        // The table holds references, so the outcomes must outlive it. They do, as locals of the
        // same test declared before it.
        const bmicheck::MessageOutcome &outcome;
        std::string want_text;
        std::string want_json;
    };
    const Case cases[] = {
        {"a spam verdict with a null destination", spam,
         "box.mbox#2: spam\n"
         "    verdict      Spam-Test: True ; 1000.0 / 5.0\n"
         "    destination  (null)\n"
         "    default      no\n"
         "    recipients   b@x, a@x\n",
         "{\"name\":\"box.mbox#2\",\"status\":\"spam\",\"spam\":true,\"verdict\":\"Spam-Test: True ; 1000.0 / "
         "5.0\",\"destination\":null,\"default\":false,\"recipients\":[\"b@x\",\"a@x\"],\"latency_ms\":12.500}\n"},
        {"a failed call names the call, its code and its text", failed,
         "m\"1.eml: failed: bmiEndBody returned 111: Error connecting to SpamAssassin server\n",
         "{\"name\":\"m\\\"1.eml\",\"status\":\"failed\",\"call\":\"bmiEndBody\",\"code\":111,\"error\":\"Error "
         "connecting to SpamAssassin server\",\"latency_ms\":1.000}\n"},
        {"an input that was never sent says why", unreadable,
         "gone.eml: failed: cannot open: No such file or directory\n",
         "{\"name\":\"gone.eml\",\"status\":\"failed\",\"error\":\"cannot open: No such file or "
         "directory\",\"latency_ms\":0.000}\n"},
        {"control bytes from outside are printed escaped", hostile,
         "a\\nb.eml: ham\\x1b[2J: ham\n"
         "    verdict      X: False\\r\\nX: True\n"
         "    destination  De\\x7f\n"
         "    default      yes\n"
         "    recipients   r\\n@x\n",
         "{\"name\":\"a\\nb.eml: ham\\u001b[2J\",\"status\":\"ham\",\"spam\":false,\"verdict\":\"X: "
         "False\\r\\nX: True\",\"destination\":\"De\\u007f\",\"default\":true,\"recipients\":[\"r\\n@x\"],"
         "\"latency_ms\":0.000}\n"},
        {"verdicts of several users name each user", users,
         "users.eml: spam\n"
         "    user         alice\n"
         "    verdict      S: False\n"
         "    destination  Default\n"
         "    default      yes\n"
         "    recipients   a@x\n"
         "    user         (none: no User line)\n"
         "    verdict      S: True\n"
         "    destination  (null)\n"
         "    default      no\n"
         "    recipients   c@y, b@y\n",
         "{\"name\":\"users.eml\",\"status\":\"spam\",\"spam\":true,\"user\":\"alice\",\"verdict\":\"S: "
         "False\",\"destination\":\"Default\",\"default\":true,\"recipients\":[\"a@x\"],\"more_verdicts\":[{"
         "\"user\":\"\",\"verdict\":\"S: True\",\"destination\":null,\"default\":false,\"recipients\":[\"c@y\","
         "\"b@y\"]}],\"latency_ms\":0.000}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmicheck::format_text(c.outcome), c.want_text);
        EXPECT_EQ(bmicheck::format_json(c.outcome), c.want_json);
    }
}

// The rank is the percentage of the count, rounded up and counted from 1: 95% of 20 is 19, the
// 19th value, while 95% of 19 is 18.05, hence the 19th and last. 50% of 4 is 2, so an even count
// takes the lower middle without averaging.
TEST(ToolLatency, PercentilesUseTheNearestRank)
{
    auto ms = [](std::initializer_list<int> values) {
        std::vector<Duration> out;
        for (int v : values)
            out.push_back(std::chrono::milliseconds(v));
        return out;
    };
    struct Case {
        const char *name;
        std::vector<Duration> sorted;
        int percent;
        Duration want;
    };
    std::vector<Duration> twenty;
    for (int i = 1; i <= 20; i++)
        twenty.push_back(std::chrono::milliseconds(i));
    const Case cases[] = {
        {"no values give zero", {}, 50, Duration{}},
        {"one value is every percentile", ms({7}), 95, 7ms},
        {"the median of an odd count is the middle", ms({1, 2, 3}), 50, 2ms},
        {"the median of an even count is the lower middle", ms({1, 2, 3, 4}), 50, 2ms},
        {"95th of 20 is the 19th, not the maximum", twenty, 95, 19ms},
        {"95th of 19 is the maximum", ms({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 95,
         19ms},
        {"100th is the maximum", ms({1, 5, 9}), 100, 9ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmicheck::percentile(c.sorted, c.percent).count(), c.want.count());
    }
    // These values are out of order, unlike the rows above, so the summary has to do the sorting.
    // In order, 10, 20 and 30 give rank 2 for the median (1.5 rounded up) and rank 3 for the 95th
    // (2.85 rounded up).
    bmicheck::LatencySummary summary = bmicheck::summarise_latencies(ms({30, 10, 20}));
    EXPECT_EQ(summary.median, 20ms);
    EXPECT_EQ(summary.p95, 30ms);
    EXPECT_EQ(summary.max, 30ms);
}

TEST(ToolCommandLine, OptionsAndMistakes)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string want_error; // fragment; empty: accepted
    };
    // Whether an empty value is allowed depends on the option: --from accepts one, while --options
    // and --user refuse it. A number must be valid as a whole, so 4x is an error and is not read
    // as 4.
    const Case cases[] = {
        {"options file and a message", {"--options", "o", "m.eml"}, ""},
        {"values after '='", {"--options=o", "--jobs=8", "--to=a@x", "m"}, ""},
        {"--check needs no message", {"-o", "o", "--check"}, ""},
        {"an empty --from is the null sender", {"-o", "o", "--from", "", "m"}, ""},
        {"no options file", {"m.eml"}, "--options FILE is required"},
        {"no message", {"-o", "o"}, "no message to check"},
        {"messages with --check", {"-o", "o", "--check", "m"}, "give no message files"},
        {"an unknown option", {"-o", "o", "--jbos", "2", "m"}, "unknown option --jbos"},
        {"a missing value", {"-o", "o", "m", "--jobs"}, "--jobs needs a value"},
        {"jobs of zero", {"-o", "o", "-j", "0", "m"}, "--jobs takes a whole number"},
        {"jobs that are not a number", {"-o", "o", "-j", "4x", "m"}, "--jobs takes a whole number"},
        {"too many jobs", {"-o", "o", "-j", "100000", "m"}, "--jobs takes a whole number"},
        {"a flag with a value", {"-o", "o", "--json=yes", "m"}, "--json takes no value"},
        {"an empty options path", {"--options=", "m"}, "needs a value that is not empty"},
        {"--learn with each class and a user", {"-o", "o", "--learn", "forget", "--user", "alice", "m"}, ""},
        {"--learn of another word", {"-o", "o", "--learn", "junk", "m"}, "--learn takes spam, ham or forget"},
        {"--user alone", {"-o", "o", "--user", "alice", "m"}, "give --learn too"},
        {"an empty --user", {"-o", "o", "--learn", "ham", "--user=", "m"}, "--user needs"},
        {"--learn with --check", {"-o", "o", "--learn", "spam", "--check"}, "do not go together"},
        {"--learn without a message", {"-o", "o", "--learn", "spam"}, "no message to check"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bmicheck::ParsedCommandLine got = bmicheck::parse_command_line(c.args, "/default.so");
        // An empty fragment would be found in any text, so find alone would pass a row whose
        // arguments were wrongly refused. Accepted rows therefore compare the error itself.
        if (c.want_error.empty())
            EXPECT_EQ(got.error, "");
        else
            EXPECT_NE(got.error.find(c.want_error), std::string::npos) << "got: " << got.error;
    }

    // After "--" nothing is taken as an option, so --odd-name becomes an input, and "-" is one
    // too. Repeated --to values add up in the order given.
    bmicheck::ParsedCommandLine full = bmicheck::parse_command_line(
        {"-o", "o", "--to", "a@x", "--to", "b@x", "-j", "8", "--json", "--", "--odd-name", "-"}, "/default.so");
    ASSERT_EQ(full.error, "");
    EXPECT_EQ(full.options.plugin_path, "/default.so");
    EXPECT_EQ(full.options.recipients, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(full.options.jobs, 8);
    EXPECT_TRUE(full.options.json);
    EXPECT_EQ(full.options.inputs, (std::vector<std::string>{"--odd-name", "-"}));
    EXPECT_EQ(full.options.client_ip, "127.0.0.1");

    // The default recipient is replaced, not added to: the list above has a@x and b@x but no
    // postmaster. learn and user stay unset, so a plain check can be told from a request to learn.
    bmicheck::ParsedCommandLine defaults = bmicheck::parse_command_line({"-o", "o", "m"}, "/default.so");
    EXPECT_EQ(defaults.options.recipients, (std::vector<std::string>{"postmaster@localhost"}));
    EXPECT_FALSE(defaults.options.learn.has_value());
    EXPECT_FALSE(defaults.options.user.has_value());

    for (const auto &[word, what] :
         {std::pair{"spam", BMI_TELL_SPAM}, std::pair{"ham", BMI_TELL_HAM}, std::pair{"forget", BMI_TELL_FORGET}}) {
        SCOPED_TRACE(word);
        bmicheck::ParsedCommandLine learn =
            bmicheck::parse_command_line({"-o", "o", "--learn", word, "--user", "bob", "m"}, "/default.so");
        ASSERT_EQ(learn.error, "");
        // learn is an optional, and an unset one equals no value, so this comparison also proves
        // that it was set.
        EXPECT_EQ(learn.options.learn, what);
        EXPECT_EQ(learn.options.user, "bob");
    }
}

} // namespace
