// The man pages against the programs: bmicheck(1) lists bmicheck's option
// rows, bmicheck(1) and bmimilter(8) the exit statuses that their --help
// lists, no more and no fewer, and both name the installed plug-in
// (bmimilter's option rows are held to its page in tests/milter); mtacli-spamassassin.options(5)
// describes every key of the settings table and no other.  bmimilter is
// built only where libmilter is; its checks are skipped elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "cli_options.h"
#include "man_page_text.h"
#include "settings.h"
#include "tool_runner.h"

namespace {

using test_support::options_in;

// The configured page `name`, as plain text.
std::string man_page_text(const std::string &name)
{
    return test_support::man_page_text(std::string(MTACLI_CONFIGURED_MAN_DIR) + "/" + name);
}

std::string section(const std::string &page, const std::string &title)
{
    return test_support::man_page_section(page, title);
}

// What `pick` finds in each line of `text`.
std::set<std::string> from_lines(const std::string &text,
                                 const std::function<std::optional<std::string>(std::string_view)> &pick)
{
    std::set<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::optional<std::string> item = pick(line))
            found.insert(*item);
    return found;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of `line` after `prefix`, when `suffix` follows it.
std::optional<std::string> number_after(std::string_view line, std::string_view prefix, std::string_view suffix)
{
    if (!line.starts_with(prefix))
        return std::nullopt;
    line.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits]))
        ++digits;
    if (digits == 0 || line.substr(digits, suffix.size()) != suffix)
        return std::nullopt;
    if (suffix.empty() && digits != line.size())
        return std::nullopt;
    return std::string(line.substr(0, digits));
}

// The statuses of the help's "Exit status:" list ("  N  meaning") and of
// the page's EXIT STATUS items (".B N"): the same, and these.
void expect_exit_statuses_of_help(const std::string &help, const std::string &page_name,
                                  const std::set<std::string> &want)
{
    std::size_t statuses = help.find("Exit status:");
    ASSERT_NE(statuses, std::string::npos);
    std::set<std::string> in_help =
        from_lines(help.substr(statuses), [](std::string_view line) { return number_after(line, "  ", "  "); });
    std::set<std::string> in_page = from_lines(section(man_page_text(page_name), "EXIT STATUS"),
                                               [](std::string_view line) { return number_after(line, ".B ", ""); });
    EXPECT_EQ(in_page, in_help) << page_name << " against --help";
    EXPECT_EQ(in_help, want) << "--help";
    EXPECT_EQ(in_page, want) << page_name;
}

// What the built bmimilter prints for --help, or none where it is not
// built (no libmilter).  It sits beside bmicheck.
std::optional<std::string> bmimilter_help()
{
    const std::string program = (std::filesystem::path(BMICHECK_PATH).parent_path() / "bmimilter").string();
    std::error_code error;
    if (!std::filesystem::is_regular_file(program, error))
        return std::nullopt;
    tool_testing::ToolRun run = tool_testing::run_program(program, {"--help"}, "", 60);
    EXPECT_EQ(run.exit_status, 0) << program << " --help: " << run.err;
    return run.out;
}

// --help lists the option rows and names no other option; the page lists
// the same rows.
TEST(ToolManPages, BmicheckListsTheOptionsOfHelpAndNoOthers)
{
    const std::set<std::string> options = test_support::option_names(bmicheck::option_rows("/some/plugin.so"));
    EXPECT_GE(options.size(), 10u);
    EXPECT_EQ(options_in(bmicheck::help_text("/some/plugin.so")), options);
    test_support::expect_page_lists_options(std::string(MTACLI_CONFIGURED_MAN_DIR) + "/bmicheck.1", options);
}

TEST(ToolManPages, BmicheckListsTheExitStatusesOfHelp)
{
    expect_exit_statuses_of_help(bmicheck::help_text("/some/plugin.so"), "bmicheck.1", {"0", "1", "2", "3"});
}

TEST(ToolManPages, BmimilterListsTheExitStatusesOfHelp)
{
    // 1 is a stop that left messages unfinished after --stop-wait.
    std::optional<std::string> help = bmimilter_help();
    if (!help)
        GTEST_SKIP() << "bmimilter is not built (no libmilter)";
    expect_exit_statuses_of_help(*help, "bmimilter.8", {"0", "1", "2", "3"});
}

TEST(ToolManPages, BmicheckNamesTheInstalledPluginAsItsDefault)
{
    const std::string files = section(man_page_text("bmicheck.1"), "FILES");
    EXPECT_NE(files.find(std::string(".I ") + MTACLI_INSTALLED_PLUGIN + "\nThe default plug-in."), std::string::npos)
        << files;
}

TEST(ToolManPages, BmimilterNamesTheInstalledPluginAsItsDefault)
{
    if (!bmimilter_help())
        GTEST_SKIP() << "bmimilter is not built (no libmilter)";
    const std::string files = section(man_page_text("bmimilter.8"), "FILES");
    EXPECT_NE(files.find(std::string(".I ") + MTACLI_INSTALLED_PLUGIN + "\nThe default plug-in."), std::string::npos)
        << files;
}

TEST(ToolManPages, TheOptionsPageDescribesEveryKeyAndNoOther)
{
    const std::string keys = section(man_page_text("mtacli-spamassassin.options.5"), "KEYS");
    ASSERT_FALSE(keys.empty());
    // Each key is an item of its own: ".BI KEY= value".
    std::set<std::string> in_page = from_lines(keys, [](std::string_view line) -> std::optional<std::string> {
        if (!line.starts_with(".BI "))
            return std::nullopt;
        line.remove_prefix(4);
        std::size_t end = line.find("= ");
        if (end == std::string_view::npos || end == 0 ||
            line.substr(0, end).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string_view::npos)
            return std::nullopt;
        return std::string(line.substr(0, end));
    });
    std::set<std::string> in_table;
    for (const mtacli::SettingSpec &setting : mtacli::kSettings)
        in_table.emplace(setting.key);
    EXPECT_EQ(in_page, in_table);
}

} // namespace
