// bmicheck --check against Postfix's milter_content_timeout: its time
// values, postconf asked with a bound on how long it may take and only
// where Postfix has a main.cf, and the review's warning when the plug-in
// may take longer than Postfix waits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "loopback_socket.h"
#include "options_file.h"
#include "options_review.h"
#include "postfix_timeout.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using bmicheck::ask_milter_content_timeout;
using bmicheck::postfix_seconds;

// A value is digits with at most one unit letter, and without a letter it counts as seconds. The
// line end that postconf prints is allowed after it, but a blank before it is not. For example,
// "1w" is 7 * 86400 = 604800.
TEST(ToolPostfixTimeout, PostfixTimeValuesAreReadWithTheirUnitsAndAnythingElseIsNone)
{
    // The last two rows overflow in different places. Twenty nines do not fit in 64 bits at all,
    // while 9223372036854775807 just fits and overflows only when multiplied by the seconds of a
    // week.
    const struct {
        const char *text;
        std::optional<int64_t> want;
    } cases[] = {
        {"300s\n", 300},
        {"300", 300},
        {"5m", 300},
        {"2h", 7200},
        {"1d", 86400},
        {"1w", 604800},
        {"0s", 0},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"5x", std::nullopt},
        {"5ms", std::nullopt},
        {"-5s", std::nullopt},
        {" 5s", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775807w", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(postfix_seconds(c.text), c.want) << '"' << c.text << '"';
}

// Shell scripts stand in for postconf. An answer counts only if the program also exits with 0, so
// "fails" gives none although it prints 300s first. Of the two that hang, one says nothing and the
// other answers and closes its output; the wait must therefore cover the program's exit and not
// just the end of its output. Both use exec, so that the sleeper is the very process that was
// started.
TEST(ToolPostfixTimeout, PostconfIsAskedForMilterContentTimeoutAndAnyFailureGivesNone)
{
    testing_support::TempDir dir;
    // The mode is set here and not by dir.write, which the not_executable case below relies on.
    auto script = [&](const std::string &name, const std::string &body) {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    };
    // The first script fails unless it is called with exactly "-h milter_content_timeout", which
    // pins the arguments. The last one never stops printing, so the call must not wait for the end
    // of its output.
    const struct {
        const char *name;
        std::string body;
        std::optional<int64_t> want;
    } cases[] = {
        {"answers", "[ \"$*\" = \"-h milter_content_timeout\" ] || exit 1; echo 300s", 300},
        {"answers_in_minutes", "echo 2m", 120},
        {"fails", "echo 300s; echo 'postconf: fatal: no main.cf' >&2; exit 1", std::nullopt},
        {"prints_no_time", "echo 'unknown parameter'", std::nullopt},
        {"prints_too_much", "yes 300s", std::nullopt},
    };
    // The case's name is also the script's file name, hence the underscores.
    for (const auto &c : cases)
        EXPECT_EQ(ask_milter_content_timeout(script(c.name, c.body)), c.want) << c.name;
    // One that hangs is killed when its wait is over.
    for (const char *hangs : {"exec sleep 30", "echo 300s; exec >&-; exec sleep 30"})
        EXPECT_EQ(ask_milter_content_timeout(script("hangs", hangs), std::chrono::milliseconds(300)), std::nullopt)
            << hangs;
    EXPECT_EQ(ask_milter_content_timeout(dir.path() + "/missing"), std::nullopt);
    EXPECT_EQ(ask_milter_content_timeout(dir.write("not_executable", "echo 300s\n")), std::nullopt);
}

TEST(ToolPostfixTimeout, TheReviewWarnsWhenOneMessageMayTakeLongerThanPostfixWaits)
{
    testing_support::TempDir dir;
    const struct {
        const char *name;
        std::string options;
        std::optional<int64_t> postfix_wait;
        std::string want; // a fragment of the one warning, or empty for none
    } cases[] = {
        {"defaults", "", 300,
         "line 0: TIMEOUT=3600 and CONNECT_TIMEOUT=3600 let one message take up to 7200 s, but Postfix waits 300 s "
         "for a milter's answer (milter_content_timeout)"},
        {"a long TIMEOUT", "TIMEOUT=290\nCONNECT_TIMEOUT=20\n", 300, "line 2: TIMEOUT=290 and CONNECT_TIMEOUT=20"},
        {"exactly what Postfix waits", "TIMEOUT=295\nCONNECT_TIMEOUT=5\n", 300, ""},
        {"a milter's time-outs", "TIMEOUT=60\nCONNECT_TIMEOUT=5\n", 300, ""},
        {"no bound", "TIMEOUT=0\nCONNECT_TIMEOUT=5\n", 300, "line 2: TIMEOUT sets no bound, but Postfix waits 300 s"},
        {"no connect bound", "TIMEOUT=60\nCONNECT_TIMEOUT=-1\n", 300, "line 3: CONNECT_TIMEOUT sets no bound"},
        {"no Postfix", "", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        const hostkit::OptionsFile file =
            hostkit::read_options_file(dir.write("review.options", "HOST=127.0.0.1\n" + c.options));
        const bmicheck::OptionsReview review = bmicheck::review_options(file, c.postfix_wait);
        // Only findings with "milter" in their text are gathered, so that other advice on these
        // short files does not count. One that names bmimilter would match as well; none of the
        // rows sets ENVELOPE.
        std::string postfix_warnings;
        for (const bmicheck::Finding &finding : review.warnings)
            if (finding.text.find("milter") != std::string::npos)
                postfix_warnings += "line " + std::to_string(finding.line) + ": " + finding.text + "\n";
        // An empty fragment would be found at 0 in any text, so the case without a warning is
        // compared exactly. Otherwise the match must be at the very start, which checks the line
        // number too.
        if (c.want.empty())
            EXPECT_EQ(postfix_warnings, "") << c.name;
        else
            EXPECT_EQ(postfix_warnings.find(c.want), 0u) << c.name << ": " << postfix_warnings;
        // Each gathered finding ends in one newline, so this counts them and catches a second
        // warning after the expected one.
        EXPECT_EQ(std::count(postfix_warnings.begin(), postfix_warnings.end(), '\n'), c.want.empty() ? 0 : 1) << c.name;
    }
}

// Sets an environment variable for bmicheck runs of one test, and puts
// back what was there.
class EnvironmentValue {
public:
    // The name is kept as a pointer and must outlive the object; the callers pass literals. The
    // value is copied by setenv and may be a temporary.
    EnvironmentValue(const char *name, const std::string &value) : name_(name)
    {
        // Copied before setenv runs, as the pointer from getenv may not hold after the variable
        // changes.
        if (const char *old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was unset is removed again rather than left empty, which programs can tell
    // apart.
    ~EnvironmentValue()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would put the old value back a second time, perhaps over a later change.
    EnvironmentValue(const EnvironmentValue &) = delete;
    EnvironmentValue &operator=(const EnvironmentValue &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(ToolPostfixTimeout, PostconfIsAskedOnlyWherePostfixHasAMainCf)
{
    // A Postfix installed but not set up has no main.cf: postconf fails
    // there after a second's sleep, so bmicheck must not ask it.
    testing_support::TempDir dir;
    const std::string asked = dir.path() + "/asked";
    const std::string postconf =
        dir.write("postconf", "#!/bin/sh\ntouch " + asked + "\n[ -f \"$MAIL_CONFIG/main.cf\" ] || exit 1\necho 20s\n");
    chmod(postconf.c_str(), 0755);
    const EnvironmentValue path("PATH", dir.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
    const std::string options =
        dir.write("check.options", "HOST=127.0.0.1\nPORT=" + std::to_string(testing_support::unused_loopback_port()) +
                                       "\nTIMEOUT=60\nCONNECT_TIMEOUT=5\n");
    const std::string postfix_warning = "line 3: TIMEOUT=60 and CONNECT_TIMEOUT=5 let one message take up to 65 s, "
                                        "but Postfix waits 20 s for a milter's answer";
    const struct {
        const char *name;
        bool main_cf;
        bool want_asked;
    } cases[] = {
        {"no main.cf: postconf is not asked and nothing is said of Postfix", false, false},
        {"a main.cf: postconf is asked and its time-out compared", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no main.cf is left over from another one.
        testing_support::TempDir config;
        if (c.main_cf)
            config.write("main.cf", "milter_content_timeout = 20s\n");
        // Declared after config, so the variable is put back before the directory it names is
        // removed.
        const EnvironmentValue mail_config("MAIL_CONFIG", config.path());
        // A mark left by an earlier case would pass for a call in this one.
        std::remove(asked.c_str());
        const tool_testing::ToolRun run = tool_testing::run_bmicheck({"--options", options, "--check"});
        EXPECT_EQ(access(asked.c_str(), F_OK) == 0, c.want_asked);
        EXPECT_EQ(tool_testing::occurrences(run.out, postfix_warning), c.want_asked ? 1 : 0) << run.out;
        EXPECT_EQ(run.exit_status, 3) << "no daemon listens: " << run.out << run.err;
    }
}

TEST(ToolOptionsReview, EnvelopeOnIsNamedAsWhatBmimilterRefuses)
{
    testing_support::TempDir dir;
    const struct {
        const char *name;
        const char *options;
        std::string want; // the warnings that mention bmimilter, with their lines
    } cases[] = {
        {"off by default", "", ""},
        {"off", "ENVELOPE=0\n", ""},
        {"on", "ENVELOPE=1\n",
         "line 2: ENVELOPE=1: bmimilter refuses to start on this file, as it gives spamd the envelope itself; set "
         "ENVELOPE=0 where bmimilter uses it\n"},
        {"any nonzero value is on, and the last line wins", "ENVELOPE=0\nENVELOPE=7\n",
         "line 3: ENVELOPE=7: bmimilter refuses to start on this file, as it gives spamd the envelope itself; set "
         "ENVELOPE=0 where bmimilter uses it\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const hostkit::OptionsFile file =
            hostkit::read_options_file(dir.write("envelope.options", std::string("HOST=127.0.0.1\n") + c.options));
        // All matching findings are joined and compared whole, so a second warning, such as one
        // for the overridden line, would fail the case.
        std::string got;
        for (const bmicheck::Finding &finding : bmicheck::review_options(file).warnings)
            if (finding.text.find("bmimilter") != std::string::npos)
                got += "line " + std::to_string(finding.line) + ": " + finding.text + "\n";
        EXPECT_EQ(got, c.want);
    }
}

} // namespace
