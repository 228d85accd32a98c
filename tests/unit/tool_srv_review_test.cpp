// bmicheck --check's review of an SRV entry: asked of the DNS the options
// file names, as the plug-in asks it, never taken for a host name that
// does not resolve.
#include <gtest/gtest.h>

#include <string>

#include "loopback_socket.h"
#include "options_file.h"
#include "options_review.h"
#include "test_support.h"

namespace {

TEST(ToolSrvReview, AServiceWithoutRecordsIsSaidToHaveNone)
{
    testing_support::TempDir dir;
    // Nothing listens there: the DNS gives no records.
    const std::string server = "127.0.0.1:" + std::to_string(testing_support::unused_loopback_port());
    const hostkit::OptionsFile file = hostkit::read_options_file(
        dir.write("srv.options", "HOST=_spamd._tcp.farm.test, 127.0.0.1:1783\nDNS_SERVER=" + server + "\n"));
    int srv_warnings = 0;
    for (const bmicheck::Finding &finding : bmicheck::review_options(file).warnings) {
        EXPECT_EQ(finding.text.find("does not resolve"), std::string::npos) << finding.text;
        if (finding.text.find("\"_spamd._tcp.farm.test\" has no SRV records the DNS gives") != std::string::npos)
            srv_warnings++;
    }
    EXPECT_EQ(srv_warnings, 1);
}

} // namespace
