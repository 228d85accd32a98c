// man_page_text.h - a man page's source read as the terminal shows it, for
// the tests that hold a page to the program it describes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "option_rows.h"

namespace test_support {

// The page's source at `path` as plain text: comment lines dropped, \- as
// a hyphen, font changes (\fB, \fI, \fR, \fP) removed, so that names read
// as they do on the terminal.
std::string man_page_text(const std::string &path);

// From ".SH title" to the next section; empty when there is none.
std::string man_page_section(const std::string &page, const std::string &title);

// Option names as a user types them: one or two dashes, then a letter, then
// letters and dashes, after a blank, a quote, a comma or a bracket (so
// "plug-in" is no option).
std::set<std::string> options_in(const std::string &text);

// Every name of every row.
template <typename Options> std::set<std::string> option_names(const std::vector<hostkit::OptionRow<Options>> &rows)
{
    std::set<std::string> names;
    for (const hostkit::OptionRow<Options> &row : rows) {
        names.insert(row.long_name);
        if (*row.short_name != '\0')
            names.insert(row.short_name);
    }
    return names;
}

// The options of the SYNOPSIS and OPTIONS of the page at `page_path` are
// `options` (a program's option_names), no more and no fewer.
void expect_page_lists_options(const std::string &page_path, const std::set<std::string> &options);

} // namespace test_support
