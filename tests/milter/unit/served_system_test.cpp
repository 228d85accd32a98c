// A new system from the options file as it is now: what bmimilter reads
// of the file with it, and each reason a file does not start, in its text;
// the slot hands out the system swapped in, while a message that holds the
// one before keeps it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "plugin_start.h"
#include "served_system.h"
#include "test_support.h"

namespace {

using bmimilter::ServedSystem;

// The plug-in loaded by path and started as bmimilter starts it.
std::shared_ptr<const ServedSystem> first_system(const std::string &options_path)
{
    auto served = std::make_shared<ServedSystem>();
    std::string error;
    // The fields come first, so a file they refuse returns null before the plug-in is loaded at
    // all.
    if (!bmimilter::read_served_fields(options_path, served.get(), &error))
        return nullptr;
    hostkit::PluginStart start("", MTACLI_PLUGIN_PATH, options_path, "bmimilter");
    if (!start.started())
        return nullptr;
    // start is a local that ends with this function, so the plug-in and the system it started are
    // handed to served before the return.
    served->plugin = start.shared_plugin();
    served->session = start.take_system();
    return served;
}

// The name of the user the test runs as, as the milter names it.
std::string acting_user()
{
    // The effective user is the one the kernel checks when a file is opened. A uid without a
    // passwd entry, as in some containers, gives its number instead, such as "1000".
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

TEST(ServedSystem, ARestartReadsTheFileAsItIsNowOrSaysWhyItDoesNotStart)
{
    testing_support::TempDir directory;
    // Neither FIELD nor USE_CHECK is set, so the checks on running below show the defaults that
    // the first case then changes.
    const std::string path = directory.write("spamassassin.options", "HOST=127.0.0.1\nPORT=1\n");
    const std::shared_ptr<const ServedSystem> running = first_system(path);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->header_name, "Spam-Test");
    EXPECT_FALSE(running->rules_asked);

    struct Case {
        const char *name;
        const char *file; // null: the file is gone
        const char *header_name;
        // Empty means the file must start, and the loop picks its checks by that. The last case
        // builds its text from path and user at run time, hence a std::string.
        std::string error; // what the text starts with when the file does not start
    };
    const Case cases[] = {
        {"a new FIELD and USE_CHECK=0", "HOST=127.0.0.1\nPORT=1\nFIELD=X-Reloaded\nUSE_CHECK=0\n", "X-Reloaded", ""},
        {"no HOST", "PORT=1\n", "", "bmiInitSystem failed with code"},
        {"a FIELD that is no header name", "HOST=127.0.0.1\nFIELD=two words\n", "", "FIELD \"two words"},
        {"the file gone", nullptr, "",
         "cannot read the options file " + path + ": No such file or directory (read as user " + acting_user() + ")"},
    };
    // Each case restarts from the same running system, not from the case before it, so a refusal
    // leaves nothing behind for the next one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file != nullptr)
            directory.write("spamassassin.options", c.file);
        else
            std::remove(path.c_str());
        std::string error;
        const std::shared_ptr<const ServedSystem> next = bmimilter::restart_served_system(*running, path, &error);
        if (c.error.empty()) {
            ASSERT_TRUE(next) << error;
            EXPECT_EQ(next->header_name, c.header_name);
            EXPECT_EQ(next->field_prefix, std::string(c.header_name) + ": ");
            EXPECT_TRUE(next->rules_asked);
            // running is still held here, so its system cannot have been freed and its address
            // handed out again: a different value means a second system.
            EXPECT_NE(next->system(), running->system());
        } else {
            EXPECT_FALSE(next);
            // rfind with position 0 matches only at the start, so the code number that follows
            // "failed with code" is left open.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

TEST(ServedSystem, ASingleHostIsNamedAsThePluginConnectsToItAndAListIsNot)
{
    testing_support::TempDir directory;
    struct Case {
        const char *name;
        const char *file;
        const char *want;
    };
    // The wrapped port is 66319 - 65536 = 783. The last two cases expect an empty name: a comma or
    // a port inside HOST makes it a list, even with one entry.
    const Case cases[] = {
        {"an address and PORT", "HOST=192.0.2.7\nPORT=7830\n", "192.0.2.7:7830"},
        {"no PORT takes the default", "HOST=192.0.2.7\n", "192.0.2.7:783"},
        {"brackets go, as the plug-in blanks them", "HOST=[192.0.2.7]\nPORT=1\n", "192.0.2.7:1"},
        {"a name stays a name", "HOST=spamd.example\n", "spamd.example:783"},
        {"a PORT past 65535 is its low 16 bits, as the plug-in uses it", "HOST=192.0.2.7\nPORT=66319\n",
         "192.0.2.7:783"},
        {"a list names its daemons itself", "HOST=192.0.2.7, 192.0.2.8\n", ""},
        {"an entry with a port is a list", "HOST=192.0.2.7:783\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.write("spamassassin.options", c.file);
        // A fresh object for each case, so a name left from an earlier one cannot pass for this
        // one's. Only the fields are read; no plug-in is started.
        ServedSystem served;
        std::string error;
        ASSERT_TRUE(bmimilter::read_served_fields(path, &served, &error)) << error;
        EXPECT_EQ(served.single_daemon, c.want);
    }
}

TEST(SystemSlot, ASwapHandsOutTheNewSystemWhileAHolderKeepsTheOld)
{
    bmimilter::SystemSlot slot;
    EXPECT_FALSE(slot.current()) << "empty before the start and after the stop";
    auto old_system = std::make_shared<ServedSystem>();
    slot.replace(old_system);
    std::shared_ptr<const ServedSystem> held = slot.current();
    // A weak_ptr sees the system without owning it, so it can tell when the last owner lets go.
    std::weak_ptr<const ServedSystem> watch = old_system;
    // Without this reset the test's own pointer would keep the old system alive, and the last
    // expired() check would fail. From here the slot and held are its owners, and after the swap
    // held alone.
    old_system.reset();
    slot.replace(std::make_shared<ServedSystem>());
    EXPECT_NE(slot.current(), held);
    EXPECT_FALSE(watch.expired()) << "a message in flight still holds the system it started on";
    held.reset();
    EXPECT_TRUE(watch.expired()) << "the last holder frees it";
    slot.replace(nullptr);
    EXPECT_FALSE(slot.current());
}

} // namespace
