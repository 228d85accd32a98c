// The man pages against the programs: bmicheck(1) and bmimilter(8) list
// the options and exit statuses that their --help lists, no more and no
// fewer, and name the installed plug-in; mtacli-spamassassin.options(5)
// describes every key of the settings table and no other.  bmimilter is
// built only where libmilter is; its checks are skipped elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "cli_options.h"
#include "settings.h"
#include "tool_runner.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A page's source as plain text: comment lines dropped, \- as a hyphen,
// font changes (\fB, \fI, \fR, \fP) removed, so that names read as they
// do on the terminal.
std::string man_page_text(const std::string &name)
{
    std::istringstream source(read_file(std::string(MTACLI_CONFIGURED_MAN_DIR) + "/" + name));
    std::string text;
    for (std::string line; std::getline(source, line);) {
        if (line.starts_with(".\\\""))
            continue;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
                text += '-';
                ++i;
            } else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f' &&
                       std::string_view("BIRP").find(line[i + 2]) != std::string_view::npos) {
                i += 2;
            } else {
                text += line[i];
            }
        }
        text += '\n';
    }
    return text;
}

// From ".SH title" to the next section.
std::string section(const std::string &page, const std::string &title)
{
    std::size_t start = page.find(".SH " + title + "\n");
    if (start == std::string::npos)
        return {};
    std::size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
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

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Option names as a user types them: one or two dashes, then a letter, then
// letters and dashes, after a blank, a quote, a comma or a bracket (so
// "plug-in" is no option).
std::set<std::string> options_in(const std::string &text)
{
    std::set<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && std::string_view(" \t\n,[\"(").find(text[i - 1]) == std::string_view::npos))
            continue;
        std::size_t end = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
        if (end >= text.size() || !is_lower(text[end]))
            continue;
        while (end < text.size() && (is_lower(text[end]) || text[end] == '-'))
            ++end;
        found.insert(text.substr(i, end - i));
        i = end;
    }
    return found;
}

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

// The options of a page's SYNOPSIS and OPTIONS are those of `help`.
void expect_options_of_help(const std::string &help, const std::string &page_name, std::size_t at_least)
{
    const std::string page = man_page_text(page_name);
    ASSERT_FALSE(page.empty()) << page_name << " not found in " << MTACLI_CONFIGURED_MAN_DIR;
    std::set<std::string> in_help = options_in(help);
    std::set<std::string> in_page = options_in(section(page, "SYNOPSIS") + section(page, "OPTIONS"));
    EXPECT_GE(in_help.size(), at_least) << "the option pattern no longer reads the help text";
    for (const std::string &option : in_help)
        EXPECT_TRUE(in_page.count(option)) << option << " is in --help but not in " << page_name;
    for (const std::string &option : in_page)
        EXPECT_TRUE(in_help.count(option)) << option << " is in " << page_name << " but not in --help";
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

TEST(ToolManPages, BmicheckListsTheOptionsOfHelpAndNoOthers)
{
    expect_options_of_help(bmicheck::help_text("/some/plugin.so"), "bmicheck.1", 10);
}

TEST(ToolManPages, BmicheckListsTheExitStatusesOfHelp)
{
    expect_exit_statuses_of_help(bmicheck::help_text("/some/plugin.so"), "bmicheck.1", {"0", "1", "2", "3"});
}

TEST(ToolManPages, BmimilterListsTheOptionsOfHelpAndNoOthers)
{
    std::optional<std::string> help = bmimilter_help();
    if (!help)
        GTEST_SKIP() << "bmimilter is not built (no libmilter)";
    expect_options_of_help(*help, "bmimilter.8", 20);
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
