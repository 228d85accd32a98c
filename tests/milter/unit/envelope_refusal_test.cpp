// bmimilter refuses the plug-in's ENVELOPE=1, read as the plug-in reads
// the setting, and says why.
#include <gtest/gtest.h>

#include <string>

#include "envelope_refusal.h"
#include "options_file.h"
#include "test_support.h"

namespace {

// Each case's options text is written to a temporary file, parsed by read_options_file and handed
// to envelope_refusal, so the parser's rules on key case, repeated lines and bad numbers are
// tested along with the refusal. An empty optional lets the options through, and a filled one
// holds the text to show.
TEST(EnvelopeRefusal, OnlyAnEnvelopeSwitchedOnIsRefused)
{
    struct Case {
        const char *name;
        std::string file;
        bool refused;
    };
    const Case cases[] = {
        {"no ENVELOPE line", "HOST=127.0.0.1\n", false},
        {"ENVELOPE=0", "HOST=127.0.0.1\nENVELOPE=0\n", false},
        {"ENVELOPE=1", "HOST=127.0.0.1\nENVELOPE=1\n", true},
        {"keys match in any case", "host=127.0.0.1\nenvelope=1\n", true},
        {"any nonzero number is on, as for the plug-in", "HOST=127.0.0.1\nENVELOPE=-3\n", true},
        {"the later line wins", "ENVELOPE=1\nENVELOPE=0\n", false},
        {"a value that is no number leaves the default, off", "ENVELOPE=yes\n", false},
    };
    testing_support::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hostkit::OptionsFile file = hostkit::read_options_file(dir.write("envelope.options", c.file));
        // Stops the test here, since a file that was not read could pass the cases that expect no
        // refusal.
        ASSERT_TRUE(file.open_error.empty()) << file.open_error;
        const std::optional<std::string> refusal = bmimilter::envelope_refusal(file);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->find("set ENVELOPE=0 for bmimilter"), std::string::npos) << *refusal;
        }
    }
}

} // namespace
