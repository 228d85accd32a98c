// Where bmicheck finds its plug-in without --plugin: relative to its own
// path, the installed place first, then the build tree's.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "plugin_loader.h"

namespace {

using hostkit::find_default_plugin;

TEST(ToolDefaultPlugin, TheFirstPlaceThatExistsWinsRelativeToTheProgram)
{
    const std::vector<std::string> places = {"../lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so",
                                             "../lib/libmtacli_spamassassin.so"};
    struct Case {
        const char *name;
        std::string executable;
        std::set<std::string> present;
        std::string want;
    };
    const Case cases[] = {
        {"an installed tree finds its own plug-in",
         "/usr/bin/bmicheck",
         {"/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
         "/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
        {"another prefix finds the plug-in under that prefix, not under /usr",
         "/opt/mail/bin/bmicheck",
         {"/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so",
          "/opt/mail/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
         "/opt/mail/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
        {"a build tree finds the plug-in built beside the tool",
         "/src/build/bin/bmicheck",
         {"/src/build/lib/libmtacli_spamassassin.so"},
         "/src/build/lib/libmtacli_spamassassin.so"},
        {"the installed place wins over a stray build-tree file",
         "/usr/bin/bmicheck",
         {"/usr/lib/libmtacli_spamassassin.so", "/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
         "/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
        {"with neither present the installed place is named, for the loader's complaint",
         "/usr/bin/bmicheck",
         {},
         "/usr/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
        {"dot segments in the program's path are normalised away",
         "/opt/./mail/sbin/../bin/bmicheck",
         {"/opt/mail/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
         "/opt/mail/lib/x86_64-linux-gnu/mtacli/libmtacli_spamassassin.so"},
        {"an unknown program path gives the fallback",
         "",
         {"/usr/lib/libmtacli_spamassassin.so"},
         "/fallback/libmtacli_spamassassin.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto exists = [&](const std::string &path) {
            asked.push_back(path);
            return c.present.count(path) > 0;
        };
        EXPECT_EQ(find_default_plugin(c.executable, places, exists, "/fallback/libmtacli_spamassassin.so"), c.want);
        for (const std::string &path : asked)
            EXPECT_TRUE(path.starts_with('/')) << "asked about a path that is not absolute: " << path;
    }
}

TEST(ToolDefaultPlugin, TheRunningTestFindsThePluginOfItsOwnBuildTree)
{
    // The test program runs from the build tree's bin directory, beside the
    // tool, so the look-up must land on the plug-in this build made.
    // Compared as files: /proc/self/exe has symbolic links resolved, the
    // build's own path may not.
    std::string found = hostkit::default_plugin_path();
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(found, MTACLI_PLUGIN_PATH, error))
        << "found " << found << ", want " << MTACLI_PLUGIN_PATH << (error ? ": " + error.message() : "");
}

TEST(ToolDefaultPlugin, TheInstalledPlaceIsTheOneTheInstallRulesUse)
{
    // With nothing on disk, a program at the installed bin directory names
    // where `cmake --install` puts the plug-in, and the man page says so.
    std::string found = find_default_plugin(
        std::string(MTACLI_INSTALL_FULL_BINDIR) + "/bmicheck", hostkit::default_plugin_places(),
        [](const std::string &) { return false; }, "");
    EXPECT_EQ(found, std::string(MTACLI_INSTALLED_PLUGIN));
}

} // namespace

// bmiTellMessage came later: a plug-in without it still loads, with the
// call's place in the table empty, and this build's plug-in fills it.
TEST(PluginLoader, APluginOlderThanBmiTellMessageStillLoads)
{
    struct Case {
        const char *name;
        std::string path;
        bool want_tell;
    } cases[] = {
        {"this build's plug-in", MTACLI_PLUGIN_PATH, true},
        {"the plug-in without the call", MTACLI_PLUGIN_WITHOUT_TELL_PATH, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::unique_ptr<hostkit::Plugin> plugin = hostkit::Plugin::load(c.path, &error);
        ASSERT_NE(plugin, nullptr) << error;
        EXPECT_NE(plugin->calls().bmiEndMessage, nullptr);
        EXPECT_EQ(plugin->calls().bmiTellMessage != nullptr, c.want_tell);
    }
}
