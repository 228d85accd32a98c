// bmicheck --check's TLS lines: what a daemon's TLS shows, and when its
// certificate's expiry is worth a warning.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "tls_report.h"

namespace {

// Builds a TLS description with a fixed protocol, cipher and subject and a chosen expiry, then
// compares the warning and the report line made from it with exact expected texts. The times are
// passed in as fixed numbers, so the results do not depend on the clock.
zel_tls_description description_until(int64_t not_after)
{
    zel_tls_description description{};
    std::strcpy(description.protocol, "TLSv1.3");
    std::strcpy(description.cipher, "TLS_AES_128_GCM_SHA256");
    std::strcpy(description.subject, "CN=spamd.example.org");
    description.not_after = not_after;
    return description;
}

TEST(ToolTlsReport, ACertificateThatExpiresWithinThirtyDaysIsWarnedOf)
{
    const std::time_t now = 1798000000; // 2026-12-23 04:26:40 UTC
    struct Case {
        const char *name;
        int64_t seconds_left;
        std::string want; // empty: no warning
    };
    // The limit is inclusive: 30 * 86400 = 2592000 seconds left still warns, one second more does
    // not. Part days are dropped, so 3 * 3600 = 10800 seconds left reads as 0 days, and an expiry
    // before now changes the wording to "expired on".
    const Case cases[] = {
        {"a year left", 365 * 86400LL, ""},
        {"just over thirty days left", 30 * 86400LL + 1, ""},
        {"exactly thirty days left", 30 * 86400LL,
         "  warning: the certificate of 192.0.2.7:783 expires in 30 days, on 2027-01-22 04:26 UTC"},
        {"a few hours left", 3 * 3600LL,
         "  warning: the certificate of 192.0.2.7:783 expires in 0 days, on 2026-12-23 07:26 UTC"},
        {"expired yesterday", -86400LL, "  warning: the certificate of 192.0.2.7:783 expired on 2026-12-22 04:26 UTC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmicheck::expiry_warning("192.0.2.7:783", description_until(now + c.seconds_left), now), c.want);
    }
}

TEST(ToolTlsReport, TheLineNamesVersionCipherSubjectAndExpiry)
{
    EXPECT_EQ(bmicheck::tls_line("192.0.2.7:783", description_until(1798000000)),
              "  192.0.2.7:783            TLSv1.3, TLS_AES_128_GCM_SHA256, certificate CN=spamd.example.org, valid "
              "until 2026-12-23 04:26 UTC");
}

} // namespace
