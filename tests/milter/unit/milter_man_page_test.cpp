// bmimilter(8) against the option rows that bmimilter parses and lists in
// --help: its SYNOPSIS and OPTIONS name every option and no other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "man_page_text.h"
#include "milter_options.h"

namespace {

TEST(MilterManPage, ListsTheOptionRowsAndNoOthers)
{
    const std::set<std::string> options =
        test_support::option_names(bmimilter::milter_option_rows("/usr/lib/mtacli/libmtacli_spamassassin.so"));
    EXPECT_GE(options.size(), 20u);
    test_support::expect_page_lists_options(std::string(MTACLI_CONFIGURED_MAN_DIR) + "/bmimilter.8", options);
}

} // namespace
