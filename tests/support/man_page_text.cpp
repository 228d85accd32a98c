// man_page_text.cpp - reading a man page's source as plain text.
#include "man_page_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace test_support {
namespace {

// Compares plain ASCII ranges, independent of the locale. Capitals and digits are not included, so
// options_in does not pick up names such as "-K" or "-4".
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

} // namespace

std::string man_page_text(const std::string &path)
{
    // A file that cannot be opened ends as an empty text, which expect_page_lists_options tests
    // for.
    std::ifstream in(path);
    std::ostringstream whole;
    whole << in.rdbuf();
    std::istringstream source(whole.str());
    std::string text;
    for (std::string line; std::getline(source, line);) {
        if (line.starts_with(".\\\""))
            continue;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // For example, "\fB\-\-help\fR" becomes "--help": each font change skips three
            // characters and each "\-" leaves one hyphen. Other escapes pass through unchanged.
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

std::string man_page_section(const std::string &page, const std::string &title)
{
    // The title must be unquoted and fill the rest of the heading line, so "OPTION" does not match
    // ".SH OPTIONS".
    std::size_t start = page.find(".SH " + title + "\n");
    if (start == std::string::npos)
        return {};
    std::size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> options_in(const std::string &text)
{
    std::set<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && std::string_view(" \t\n,[\"(").find(text[i - 1]) == std::string_view::npos))
            continue;
        // Start of the name's letters, after one or two dashes. In "[--max-size=5]" the name then
        // runs up to the "=", giving "--max-size"; a lone "-" or "--" is dropped by the next test.
        std::size_t end = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
        if (end >= text.size() || !is_lower(text[end]))
            continue;
        while (end < text.size() && (is_lower(text[end]) || text[end] == '-'))
            ++end;
        found.insert(text.substr(i, end - i));
        // The loop's own step then passes over the character that ended the name. It is no dash,
        // so no option is lost: in "-a,-b" the scan resumes at the second dash and still sees the
        // comma before it.
        i = end;
    }
    return found;
}

void expect_page_lists_options(const std::string &page_path, const std::set<std::string> &options)
{
    const std::string page = man_page_text(page_path);
    // Returns from this function at once, so a missing page gives one failure instead of one for
    // each option.
    ASSERT_FALSE(page.empty()) << page_path << " not found";
    const std::set<std::string> in_page =
        options_in(man_page_section(page, "SYNOPSIS") + man_page_section(page, "OPTIONS"));
    for (const std::string &option : options)
        EXPECT_TRUE(in_page.count(option)) << option << " is an option but not in " << page_path;
    for (const std::string &option : in_page)
        EXPECT_TRUE(options.count(option)) << option << " is in " << page_path << " but no option";
}

} // namespace test_support
