// The man pages against the program: bmicheck(1) lists the options and
// exit statuses that --help lists, no more and no fewer, and names the
// installed plug-in; mtacli-spamassassin.options(5) describes every key
// of the settings table and no other.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli_options.h"
#include "settings.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A page's source as plain text: comment lines dropped, \- as a hyphen,
// font changes removed, so that names read as they do on the terminal.
std::string man_page_text(const std::string &name)
{
    std::istringstream source(read_file(std::string(MTACLI_CONFIGURED_MAN_DIR) + "/" + name));
    std::string text;
    for (std::string line; std::getline(source, line);) {
        if (line.starts_with(".\\\""))
            continue;
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
        text += line + "\n";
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

std::set<std::string> matches(const std::string &text, const std::regex &pattern)
{
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

// Option names as a user types them: a dash or two, then a letter, after a
// blank, a quote, a comma or a bracket (so "plug-in" is no option).
const std::regex kOption(R"((?:^|[\s,\["(])(--?[a-z][a-z-]*))");

TEST(ToolManPages, BmicheckListsTheOptionsOfHelpAndNoOthers)
{
    const std::string help = bmicheck::help_text("/some/plugin.so");
    const std::string page = man_page_text("bmicheck.1");
    ASSERT_FALSE(page.empty()) << "bmicheck.1 not found in " << MTACLI_CONFIGURED_MAN_DIR;
    std::set<std::string> in_help = matches(help, kOption);
    std::set<std::string> in_page = matches(section(page, "SYNOPSIS") + section(page, "OPTIONS"), kOption);
    EXPECT_GE(in_help.size(), 10u) << "the option pattern no longer reads the help text";
    for (const std::string &option : in_help)
        EXPECT_TRUE(in_page.count(option)) << option << " is in --help but not in bmicheck(1)";
    for (const std::string &option : in_page)
        EXPECT_TRUE(in_help.count(option)) << option << " is in bmicheck(1) but not in --help";
}

TEST(ToolManPages, BmicheckListsTheExitStatusesOfHelp)
{
    const std::string help = bmicheck::help_text("/some/plugin.so");
    std::size_t statuses = help.find("Exit status:");
    ASSERT_NE(statuses, std::string::npos);
    std::set<std::string> in_help =
        matches(help.substr(statuses), std::regex(R"((?:^|\n)  ([0-9]+)  )"));
    std::set<std::string> in_page =
        matches(section(man_page_text("bmicheck.1"), "EXIT STATUS"), std::regex(R"(\n\.B ([0-9]+)\n)"));
    EXPECT_EQ(in_page, in_help);
    EXPECT_EQ(in_help, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(ToolManPages, BmicheckNamesTheInstalledPluginAsItsDefault)
{
    const std::string files = section(man_page_text("bmicheck.1"), "FILES");
    EXPECT_NE(files.find(std::string(".I ") + MTACLI_INSTALLED_PLUGIN + "\nThe default plug-in."),
              std::string::npos)
        << files;
}

TEST(ToolManPages, TheOptionsPageDescribesEveryKeyAndNoOther)
{
    const std::string keys = section(man_page_text("mtacli-spamassassin.options.5"), "KEYS");
    ASSERT_FALSE(keys.empty());
    std::set<std::string> in_page = matches(keys, std::regex(R"(\n\.BI ([A-Z_]+)= )"));
    std::set<std::string> in_table;
    for (const mtacli::SettingSpec &setting : mtacli::kSettings)
        in_table.emplace(setting.key);
    EXPECT_EQ(in_page, in_table);
}

} // namespace
