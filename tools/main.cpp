// main.cpp - bmicheck: runs mail messages through a spam-filter plug-in of
// the bmi interface as a mail server would, and prints the verdicts.
// See cli_options.cpp for the command line and its exit statuses.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "deployment_check.h"
#include "message_check.h"
#include "message_learn.h"
#include "message_source.h"
#include "options_review.h"
#include "plugin_loader.h"
#include "plugin_start.h"
#include "progress_line.h"
#include "report.h"
#include "run_messages.h"
#include "terminal_text.h"

namespace {

using namespace bmicheck;

// A start-up that fails ends bmicheck with the kit's statuses, which its
// own table of exit statuses names.
static_assert(kExitUsage == hostkit::kExitStartUsage && kExitCheckFailed == hostkit::kExitStartFailed);

int fail(int status, const std::string &text)
{
    std::fprintf(stderr, "bmicheck: %s\n", hostkit::terminal_safe(text).c_str());
    return status;
}

// Each outcome on standard output as it comes, the progress line wiped
// first when both share the terminal.
std::function<void(const MessageOutcome &)> printer(const CliOptions &cli, ProgressLine &progress)
{
    const bool shared_terminal = isatty(STDOUT_FILENO) == 1;
    return [&cli, &progress, shared_terminal](const MessageOutcome &outcome) {
        if (shared_terminal)
            progress.clear();
        std::string text = cli.json ? format_json(outcome) : format_text(outcome);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

int check_messages(const CliOptions &cli, const hostkit::OptionsFile &options)
{
    hostkit::PluginStart plugin(cli.log_path, cli.plugin_path, cli.options_path, "bmicheck");
    if (!plugin.started())
        return fail(plugin.exit_status(), plugin.failure());
    std::vector<MessageJob> jobs = collect_jobs(cli.inputs);

    MessageChecker checker(plugin.calls(), plugin.system(), {cli.client_ip, cli.from, cli.recipients},
                           options.field_prefix, options.text("USERNAME"));
    ProgressLine progress(isatty(STDERR_FILENO) == 1, jobs.size());
    const auto emit = printer(cli, progress);
    BatchResult result = run_messages(std::move(jobs), cli.jobs, checker, emit, progress);
    std::fprintf(stderr, "bmicheck: %s\n",
                 format_summary(result.tally, result.elapsed, summarise_latencies(result.latencies)).c_str());
    if (result.tally.failed > 0)
        return kExitCheckFailed;
    return result.tally.spam > 0 ? kExitSpam : kExitClean;
}

// --learn: every message taught to spamd, with a summary of what spamd
// made of them.
int learn_messages(const CliOptions &cli)
{
    hostkit::PluginStart plugin(cli.log_path, cli.plugin_path, cli.options_path, "bmicheck");
    if (!plugin.started())
        return fail(plugin.exit_status(), plugin.failure());
    if (plugin.calls().bmiTellMessage == nullptr)
        return fail(kExitUsage, "the plug-in " + cli.plugin_path +
                                    " cannot learn: it has no bmiTellMessage call (it is older than this bmicheck)");
    std::vector<MessageJob> jobs = collect_jobs(cli.inputs);
    MessageLearner learner(plugin.calls(), plugin.system(), {cli.client_ip, cli.from, cli.recipients}, *cli.learn,
                           {cli.user});
    ProgressLine progress(isatty(STDERR_FILENO) == 1, jobs.size(), ProgressLine::Counts::learning);
    const auto emit = printer(cli, progress);
    const JobRunner learn = [&learner](const MessageJob &job) { return learner.learn_job(job); };
    BatchResult result = run_messages(std::move(jobs), cli.jobs, learn, emit, progress);
    std::fprintf(stderr, "bmicheck: %s\n", format_learn_summary(result.tally, result.elapsed).c_str());
    return result.tally.failed > 0 ? kExitCheckFailed : kExitClean;
}

int run(const std::vector<std::string> &arguments)
{
    const std::string default_plugin = hostkit::default_plugin_path();
    ParsedCommandLine parsed = parse_command_line(arguments, default_plugin);
    if (!parsed.error.empty())
        return fail(kExitUsage, parsed.error + " (bmicheck --help shows the usage)");
    const CliOptions &cli = parsed.options;
    if (cli.help) {
        std::fputs(help_text(default_plugin).c_str(), stdout);
        return kExitClean;
    }
    hostkit::OptionsFile options = hostkit::read_options_file(cli.options_path);
    if (!options.open_error.empty())
        return fail(kExitUsage, "cannot read the options file " + cli.options_path + ": " + options.open_error);
    if (cli.check)
        return run_deployment_check(cli, options);
    return cli.learn ? learn_messages(cli) : check_messages(cli, options);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &error) {
        // Out of memory or a thread that cannot start: say so, do not abort.
        std::fprintf(stderr, "bmicheck: %s\n", error.what());
        return kExitCheckFailed;
    }
}
